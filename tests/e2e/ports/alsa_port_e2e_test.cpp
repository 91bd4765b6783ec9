// The ALSA raw MIDI port through the real binary: emulated sound cards
// (umockdev, emu::AlsaBed) listed with /L, found by hw: names and by card
// or port name, reset at start-up, drained at the close, opened one way
// only, and refused while another program holds them. Receiving and
// sending over ALSA run in the receive and send suites, on both port kinds.
#include "e2e_support.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace e2e;
using emu::AlsaBed;
using emu::AlsaCardSpec;
using emu::AlsaPortSpec;

// Runs the real binary against emulated sound cards and compares its screen text, exit status and
// transferred bytes, along with the activity counters the bed keeps for each port. The
// parameterized tests build a bed from card descriptions and pass its environment to the program,
// while the others use a Session that holds the program and its instrument together. In the
// interactive tests the menu is awaited before a command is typed, so that its key does not land
// in a running transfer. Making an output stuck before or after a send decides whether the send or
// the close has to wait for it.
const std::string kListHeader = "Dir   Port        Card: port name\n";
const std::string kListFooter = "A serial port or pseudo-terminal is given by its path, as in /D/dev/ttyUSB0.\n";

// Two cards with two ports each, as a user with two interfaces has them.
std::vector<AlsaCardSpec> twoCards() {
  // The first string of a card is the id that a name such as hw:MS22,1 uses, the second the name
  // shown by /L. A port's place in its list is its device number, so "UM-ONE MIDI 2" is hw:0,1,0.
  // Ports given by name alone work both ways. The open and refused-name cases rely on this order.
  return {{"UMONE", "UM-ONE", {{"UM-ONE MIDI 1"}, {"UM-ONE MIDI 2"}}},
          {"MS22", "MidiSport 2x2", {{"MidiSport 2x2 Port A"}, {"MidiSport 2x2 Port B"}}}};
}

// The environment is what leads the program to the emulated cards. Callers can still add to the
// result, as the one-way test does with a working directory.
rig::Options withBed(const AlsaBed& bed) {
  rig::Options options;
  options.env = bed.environment();
  return options;
}

class AlsaPortE2E : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running. A derived fixture with a SetUp of its own
  // would have to call this one to keep that.
  void SetUp() override {
    const std::string why = alsaSkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

// --- /L ---------------------------------------------------------------------

struct ListCase {
  const char* name;
  std::vector<AlsaCardSpec> cards;
  // The rows expected between the header and the footer, each with its own newline.
  std::string lines;
};
// GoogleTest finds this overload by the argument's type and prints the case's name in place of the
// raw bytes of the struct. The other case types below have one for the same reason.
void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from AlsaPortE2E, which is needed for its skip.
class AlsaListE2E : public AlsaPortE2E, public ::testing::WithParamInterface<ListCase> {};

TEST_P(AlsaListE2E, OneLinePerPortWithItsWaysInCardOrder) {
  const ListCase& c = GetParam();
  AlsaBed bed(c.cards);
  const rig::RunResult r = rig::runToEnd({"/L"}, {}, 10000ms, withBed(bed));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, rig::ExitStatus::exited(0));
  // The output is compared whole, so a port too many or rows in another order fail too.
  EXPECT_EQ(rig::escapeText(r.out, true), rig::escapeText(kBanner + kListHeader + c.lines + kListFooter, true));
  EXPECT_EQ(r.err, "");
}

// The two flags of a port are input, then output, as the program sees them: {"Split Out", false,
// true} is listed as "out". Device numbers count the ports of both kinds together, so the
// input-only port that comes second is hw:0,1,0.
INSTANTIATE_TEST_SUITE_P(
    AlsaPortE2E, AlsaListE2E,
    ::testing::Values(ListCase{"OneCard", {emu::defaultAlsaCard()}, "both  /Dhw:0,0,0   UM-ONE: UM-ONE MIDI 1\n"},
                      ListCase{"TwoCardsTwoPortsEach", twoCards(),
                               "both  /Dhw:0,0,0   UM-ONE: UM-ONE MIDI 1\n"
                               "both  /Dhw:0,1,0   UM-ONE: UM-ONE MIDI 2\n"
                               "both  /Dhw:1,0,0   MidiSport 2x2: MidiSport 2x2 Port A\n"
                               "both  /Dhw:1,1,0   MidiSport 2x2: MidiSport 2x2 Port B\n"},
                      ListCase{"OneWayPorts",
                               {{"Split", "Split Box", {{"Split Out", false, true}, {"Split In", true, false}}}},
                               "out   /Dhw:0,0,0   Split Box: Split Out\n"
                               "in    /Dhw:0,1,0   Split Box: Split In\n"}),
    [](const ::testing::TestParamInfo<ListCase>& p) { return std::string(p.param.name); });

// --- Opening by name ----------------------------------------------------------

struct OpenCase {
  const char* name;
  std::string option;
  // The card and port the option must lead to, as zero-based places in twoCards().
  size_t card;
  size_t port;
};
void PrintTo(const OpenCase& c, std::ostream* out) { *out << c.name; }

class AlsaOpenE2E : public AlsaPortE2E, public ::testing::WithParamInterface<OpenCase> {};

// The port that opened is the one the start-up reset reached, and no other.
TEST_P(AlsaOpenE2E, NameOpensThatPortAndNoOther) {
  const OpenCase& c = GetParam();
  auto bed = std::make_shared<AlsaBed>(twoCards());
  // The instrument is attached to the port that is expected to open, so the transfers below fail
  // if the program opens another.
  emu::Instrument instrument(bed, c.card, c.port);
  rig::Program program;
  ASSERT_TRUE(program.start({c.option}, withBed(*bed)));
  ASSERT_TRUE(program.expectExact(kBanner + kMenu));
  // With the menu on the screen the start-up reset is over. Its one input drop must show on the
  // chosen port, and the other three must still count 0.
  for (size_t card = 0; card < 2; ++card)
    for (size_t port = 0; port < 2; ++port) {
      const bool chosen = card == c.card && port == c.port;
      EXPECT_EQ(bed->activity(card, port).dropsIn, chosen ? 1 : 0) << "hw:" << card << "," << port;
    }
  // Bytes go both ways on it.
  rig::TempDir dir;
  const emu::Bytes dump = emu::plainBank(36, 12, 1);
  rig::writeFile(dir / "out.syx", asText(dump));
  ASSERT_TRUE(beginSend(program, (dir / "out.syx").string()));
  EXPECT_TRUE(program.expectExact(kSending + sendComplete(dump.size()) + kMenu));
  EXPECT_TRUE(sameBytes(wireAfter(instrument, dump.size()), dump));
  const std::string in = (dir / "in.syx").string();
  ASSERT_TRUE(beginReceive(program, in));
  ASSERT_TRUE(instrument.send(dump));
  // The space ends the receive, so it is held back until the file has the whole dump; pressed
  // earlier, it could cut the dump short.
  ASSERT_TRUE(waitForSize(in, dump.size()));
  program.pressKeys(" ");
  EXPECT_TRUE(program.expectExact(kReceiving + receivedComplete(dump.size(), in) + kMenu));
  EXPECT_TRUE(sameBytes(rig::readFile(in), dump));
  program.pressKeys("\x1b");
  EXPECT_EQ(program.waitExit(10000ms), rig::ExitStatus::exited(0));
}

// Letter case and punctuation do not count in names: "um-one_midi-2" and "UM-ONE MIDI 2" both come
// down to "umonemidi2". A card's name or id without a port opens its first port, so "MIDISPORT
// 2X2" gives card 1, port 0.
INSTANTIATE_TEST_SUITE_P(AlsaPortE2E, AlsaOpenE2E,
                         ::testing::Values(OpenCase{"HwCardDeviceSubdevice", "/Dhw:0,0,0", 0, 0},
                                           OpenCase{"HwSecondCardSecondPort", "/Dhw:1,1,0", 1, 1},
                                           OpenCase{"HwCardIdDevice", "/Dhw:MS22,1", 1, 1},
                                           OpenCase{"CardNameFolded", "/Dumone", 0, 0},
                                           OpenCase{"CardNameOtherCase", "/DMIDISPORT 2X2", 1, 0},
                                           OpenCase{"PortNameFolded", "/Dmidisport2x2portb", 1, 1},
                                           OpenCase{"PortNamePunctuated", "/Dum-one_midi-2", 0, 1}),
                         [](const ::testing::TestParamInfo<OpenCase>& p) { return std::string(p.param.name); });

struct RefusedName {
  const char* name;
  // The text after /D, which the ERROR line must repeat exactly as typed.
  std::string driver;
  // The reason expected on standard error, without the "pellorin: " before it and the newline
  // after it.
  std::string why;
};
void PrintTo(const RefusedName& c, std::ostream* out) { *out << c.name; }

class AlsaRefusedNameE2E : public AlsaPortE2E, public ::testing::WithParamInterface<RefusedName> {};

TEST_P(AlsaRefusedNameE2E, OneReasonLineErrorUsageAndExit100) {
  const RefusedName& c = GetParam();
  AlsaBed bed(twoCards());
  const rig::RunResult r = rig::runToEnd({"/D" + c.driver}, {}, 10000ms, withBed(bed));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, rig::ExitStatus::exited(100));
  EXPECT_EQ(rig::escapeText(r.out, true),
            rig::escapeText(kBanner + "\nERROR: " + c.driver + " MIDI driver didn't open!\n" + kUsage, true));
  EXPECT_EQ(r.err, "pellorin: " + c.why + "\n");
}

// "-_-" has nothing left once punctuation is dropped, and must then match no port instead of every
// port. Each card has devices 0 and 1, so hw:0,2,0 asks for one that does not exist and gets the
// system's own error text, not the hint to see /L.
INSTANTIATE_TEST_SUITE_P(
    AlsaPortE2E, AlsaRefusedNameE2E,
    ::testing::Values(
        RefusedName{"NameOfNoCardOrPort", "korg", "korg: no ALSA raw MIDI port has this name (see /L)"},
        RefusedName{"PunctuationOnly", "-_-", "-_-: no ALSA raw MIDI port has this name (see /L)"},
        RefusedName{"PortNumberPastTheCard", "hw:0,2,0", "hw:0,2,0: No such file or directory"}),
    [](const ::testing::TestParamInfo<RefusedName>& p) { return std::string(p.param.name); });

// --- Reset at start-up, drain at the close -------------------------------------

// What the instrument sent before the program started is thrown away, and
// the output is emptied too; /N leaves both alone.
TEST_F(AlsaPortE2E, StartupResetDropsWhatWasPendingBothWays) {
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "/N");
    Session s(PortKind::Alsa);
    // The start of a System Exclusive message without its closing F7. It is sent before the
    // program starts, so it is already waiting when the port opens.
    const emu::Bytes stale = {0xF0, 0x41, 0x10, 0x16, 0x12};
    ASSERT_TRUE(s.instrument.send(stale));
    ASSERT_TRUE(s.start(reset ? std::vector<std::string>{} : std::vector<std::string>{"/N"}));
    const emu::AlsaPortActivity a = s.instrument.alsaBed()->activity(0, 0);
    EXPECT_EQ(a.dropsIn, reset ? 1 : 0);
    EXPECT_EQ(a.dropsOut, reset ? 1 : 0);
    // With the reset all 5 stale bytes are thrown away; with /N the count stays 0.
    EXPECT_EQ(a.droppedToProgram, reset ? stale.size() : 0u);
    EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
  }
}

// The close waits for the output to empty, but a device whose output never
// empties holds the program only for a bounded time.
TEST_F(AlsaPortE2E, CloseWaitsForTheOutputOnlyBoundedly) {
  Session s(PortKind::Alsa);
  const emu::Bytes file = emu::plainBank(160, 40, 2);
  rig::writeFile(s.dir / "out.syx", e2e::asText(file));
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(beginSend(s.program, "out.syx"));
  ASSERT_TRUE(s.program.expectExact(kSending + sendComplete(file.size()) + kMenu));
  // The output sticks only after the send has been reported complete, so the close alone meets it
  // and the status stays 0.
  s.instrument.alsaBed()->setOutputStuck(0, 0, true);
  // Taken after the send, so that the comparison below counts only the queries made from here on.
  const int before = s.instrument.alsaBed()->activity(0, 0).outputStatusQueries;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0)) << s.program.describe();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(sameBytes(s.instrument.received(), file));
  // It kept looking at the output while it waited, and then let go.
  EXPECT_GT(s.instrument.alsaBed()->activity(0, 0).outputStatusQueries, before + 10);
  // Only the lower limit is measured here. That the wait ends at all shows in quit returning an
  // exit status.
  EXPECT_GE(took, 1500ms) << "the close did not wait for the stuck output";
}

// Bytes counted as sent that never leave the port: the send is no success.
TEST_F(AlsaPortE2E, SendWhoseOutputDoesNotLeaveIsNoSuccess) {
  Session s(PortKind::Alsa);
  const emu::Bytes file = emu::plainBank(160, 40, 4);
  rig::writeFile(s.dir / "out.syx", e2e::asText(file));
  ASSERT_TRUE(s.start());
  // Set before the send, unlike in the test above, so it is the send's own wait that runs out and
  // the warning takes the place of the completion line.
  s.instrument.alsaBed()->setOutputStuck(0, 0, true);
  ASSERT_TRUE(beginSend(s.program, "out.syx"));
  // The program has to reach its own time limit before it prints the warning, hence the long
  // allowance.
  EXPECT_TRUE(s.program.expectExact(kSending + "WARNING: The MIDI port did not send the last bytes in time!\n" + kMenu,
                                    20000ms));
  // Freed before quitting, so that the close has no stuck output to wait for. The status 5 comes
  // from the failed send.
  s.instrument.alsaBed()->setOutputStuck(0, 0, false);
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(5));
}

// A key while the program waits for a stuck output to leave ends the wait:
// the send is no success, and the user is not held.
TEST_F(AlsaPortE2E, KeyEndsTheWaitForAStuckOutput) {
  Session s(PortKind::Alsa);
  const emu::Bytes file = emu::plainBank(200 << 10, 1024);
  rig::writeFile(s.dir / "big.syx", e2e::asText(file));
  ASSERT_TRUE(s.start());
  s.instrument.alsaBed()->setOutputStuck(0, 0, true);
  ASSERT_TRUE(beginSend(s.program, "big.syx"));
  ASSERT_TRUE(s.program.expectExact(kSending));
  // The keys follow about 300 and 500 ms after the sending line was seen, with the output stuck
  // throughout.
  std::this_thread::sleep_for(300ms);
  s.program.pressKeys(" ");
  std::this_thread::sleep_for(200ms);
  s.program.pressKeys("x");
  // The 1500 ms allowed here are far less than the 20000 ms of the test in which the wait runs out
  // by itself, so a key that was ignored would not go unnoticed.
  EXPECT_TRUE(s.program.expectExact("WARNING: The MIDI port did not send the last bytes in time!\n" + kMenu, 1500ms));
  s.instrument.alsaBed()->setOutputStuck(0, 0, false);
  // Ending the wait by a key does not make the send a success: the status is 5, as when the time
  // runs out.
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(5));
}

// --- One way only --------------------------------------------------------------

struct OneWayCase {
  const char* name;
  // The only port of the only card, and so always hw:0,0,0.
  AlsaPortSpec port;
  // Options beyond the port. A case that has some tests a handshake: it makes no transfer after
  // the refusal and must end with status 5.
  std::vector<std::string> options;
  char refusedKey;           // R or S
  std::string refusal;       // the ERROR line it gives
};
void PrintTo(const OneWayCase& c, std::ostream* out) { *out << c.name; }

class AlsaOneWayE2E : public AlsaPortE2E, public ::testing::WithParamInterface<OneWayCase> {};

// The port opens for the way it has, the command that needs the other way
// says so and changes nothing, and the way it has still works.
TEST_P(AlsaOneWayE2E, OpensAndSaysWhatItCannotDo) {
  const OneWayCase& c = GetParam();
  auto bed = std::make_shared<AlsaBed>(std::vector<AlsaCardSpec>{{"ONEWAY", "One Way", {c.port}}});
  emu::Instrument instrument(bed, 0, 0);
  rig::TempDir dir;
  const emu::Bytes file = emu::plainBank(60, 30, 3);
  rig::writeFile(dir / "out.syx", asText(file));
  rig::Options options = withBed(*bed);
  // The short file names typed below resolve in the scratch directory, and the program's messages
  // repeat them in that short form.
  options.cwd = dir.path();
  rig::Program program;
  std::vector<std::string> args = {"/Dhw:0,0,0"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  ASSERT_TRUE(program.start(args, options));
  ASSERT_TRUE(program.expectExact(kBanner + kMenu));
  program.pressKeys(std::string(1, c.refusedKey));
  // The menu must follow the refusal directly, so no file name is asked for.
  EXPECT_TRUE(program.expectExact(c.refusal + kMenu));

  // The transfer runs in the way the port has: the plain output-only case sends here, the plain
  // input-only case receives in the block below.
  if (c.options.empty() && c.port.output) {
    ASSERT_TRUE(beginSend(program, "out.syx"));
    EXPECT_TRUE(program.expectExact(kSending + sendComplete(file.size()) + kMenu));
    EXPECT_TRUE(sameBytes(wireAfter(instrument, file.size()), file));
  }
  if (c.options.empty() && c.port.input) {
    ASSERT_TRUE(beginReceive(program, "in.syx"));
    ASSERT_TRUE(instrument.send(file));
    ASSERT_TRUE(waitForSize(dir / "in.syx", file.size()));
    program.pressKeys(" ");
    EXPECT_TRUE(program.expectExact(kReceiving + receivedComplete(file.size(), "in.syx") + kMenu));
    EXPECT_TRUE(sameBytes(rig::readFile(dir / "in.syx"), file));
  }
  program.pressKeys("\x1b");
  // The refused command failed; a later successful transfer clears that.
  EXPECT_EQ(program.waitExit(10000ms), rig::ExitStatus::exited(c.options.empty() ? 0 : 5));
  // The file may exist only where the second block received it, which also shows that a refused R
  // leaves no file behind.
  EXPECT_EQ(std::filesystem::exists(dir / "in.syx"), c.options.empty() && c.port.input);
}

// These two are for a transfer in the way the port lacks. The handshake cases have texts of their
// own in the table.
const std::string kCannotReceive = "\nERROR: This MIDI port only sends MIDI out: it cannot receive a dump!\n";
const std::string kCannotSend = "\nERROR: This MIDI port only takes MIDI in: it cannot send a dump!\n";

// In the two handshake cases the key asks for the way the port does have. Receiving with /H11E on
// an input-only port is refused because the replies could not go out, and sending with /H2 on an
// output-only port because the replies could not be heard.
INSTANTIATE_TEST_SUITE_P(
    AlsaPortE2E, AlsaOneWayE2E,
    ::testing::Values(
        OneWayCase{"OutputOnlyCannotReceive", {"Out", false, true}, {}, 'R', kCannotReceive},
        OneWayCase{"InputOnlyCannotSend", {"In", true, false}, {}, 'S', kCannotSend},
        OneWayCase{"InputOnlyCannotAnswerARolandDump",
                   {"In", true, false},
                   {"/H11E"},
                   'R',
                   "\nERROR: This MIDI port only takes MIDI in: it cannot send the handshake replies!\n"},
        OneWayCase{"OutputOnlyCannotHearSampleDumpReplies",
                   {"Out", false, true},
                   {"/H2"},
                   'S',
                   "\nERROR: This MIDI port only sends MIDI out: it cannot hear the handshake replies!\n"}),
    [](const ::testing::TestParamInfo<OneWayCase>& p) { return std::string(p.param.name); });

// --- Held by another program -------------------------------------------------------

TEST_F(AlsaPortE2E, PortHeldByAnotherProgramIsRefusedSayingSo) {
  Session s(PortKind::Alsa);
  ASSERT_TRUE(s.start());
  rig::Options options;
  // The second program needs the environment of the first one's bed, or it would not meet the same
  // emulated port.
  addPortEnvironment(s.instrument, options);
  const rig::RunResult r = rig::runToEnd({s.instrument.portOption()}, {}, 10000ms, options);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, rig::ExitStatus::exited(100));
  EXPECT_EQ(rig::escapeText(r.out, true),
            rig::escapeText(kBanner + "\nERROR: hw:0,0,0 MIDI driver didn't open!\n" + kUsage, true));
  // The device file in the hint follows from the port: hw:0,0,0 is card 0, device 0, hence
  // midiC0D0.
  EXPECT_EQ(r.err,
            "pellorin: hw:0,0,0: Device or resource busy (another program has this port open)\n"
            "pellorin: a raw MIDI port serves one program at a time: quit the one that has it (a sound server "
            "such as JACK started with -X raw, a synth or DAW connected to the port through the ALSA sequencer, "
            "amidi, another pellorin; fuser -v /dev/snd/midiC0D0 names it), or choose another port (-l)\n");
  // The first program still has it.
  const emu::Bytes file = emu::plainBank(20, 20, 4);
  rig::writeFile(s.dir / "f.syx", asText(file));
  // A complete send after the refusal shows that the second program's attempt did not disturb the
  // port the first one holds.
  ASSERT_TRUE(beginSend(s.program, "f.syx"));
  EXPECT_TRUE(s.program.expectExact(kSending + sendComplete(file.size()) + kMenu));
  EXPECT_TRUE(sameBytes(wireAfter(s.instrument, file.size()), file));
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
}

}  // namespace
