// What the program says when it is about to be misused, through the real
// binary: a file that is no MIDI at all given to S or /S, no port named on
// a machine with none, one or several raw MIDI ports, a port refused for
// lack of permission or because another program has it, and an interrupt
// during a receive.
#include "e2e_support.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace e2e;
namespace fs = std::filesystem;
using emu::AlsaBed;
using emu::AlsaCardSpec;

// A WAV header and a few samples, as a sampler's editor saves them.
std::string wavBytes() {
  std::string b = "RIFF";
  b += std::string("\x2C\x00\x00\x00", 4) + "WAVEfmt ";
  b += std::string("\x10\x00\x00\x00\x01\x00\x01\x00\x44\xAC\x00\x00\x88\x58\x01\x00\x02\x00\x10\x00", 20);
  b += "data" + std::string("\x08\x00\x00\x00\x00\x00\xFF\x7F\x00\x80\x10\x00", 12);
  return b;
}

// The start of a Standard MIDI File: header chunk, then a track.
const std::string kSmf = std::string("MThd\x00\x00\x00\x06\x00\x01\x00\x01\x01\xE0MTrk\x00\x00\x00\x04\x00\xFF\x2F\x00",
                                     26);

struct NotMidiCase {
  const char* name;
  std::string file;
  std::string bytes;
  std::string why;  // the line on standard error, without "pellorin: "
};
void PrintTo(const NotMidiCase& c, std::ostream* out) { *out << c.name; }

std::vector<NotMidiCase> notMidiCases() {
  return {
      {"Wav", "bank.wav", wavBytes(), "bank.wav is a WAV file: convert it with --convert bank.wav bank.syx"},
      {"StandardMidiFile", "song.mid", kSmf,
       "song.mid is a Standard MIDI File (a song for a sequencer, not bytes for the cable): play it with a "
       "sequencer such as aplaymidi, or send a .syx dump"},
      {"Text", "README", "# Pellorin\n\nMoves MIDI System Exclusive dumps.\n",
       "README is not MIDI: its first byte is no MIDI status byte (a .syx dump begins with F0)"},
      {"HexText", "patch.txt", "F0 41 10 16 12\n00 00 00 7F F7\n",
       "patch.txt is text, hexadecimal digits, not MIDI bytes: make a .syx file of it with xxd -r -p patch.txt "
       "patch.syx"},
  };
}

class NotMidiMenu : public CasesOverPortKinds<NotMidiCase> {};

// At the menu: what the file is and what to do, in the dialog's style,
// back to the menu, nothing on the wire, and the run ends as failed.
TEST_P(NotMidiMenu, RefusedBeforeAByteGoesOutAndTheMenuComesBack) {
  const NotMidiCase& c = testCase();
  Session s(portKind());
  s.dir.write(c.file, c.bytes);
  rig::Options options;
  options.separateStderr = true;
  ASSERT_TRUE(s.start({}, options));
  s.program.pressKeys("S");
  ASSERT_TRUE(s.program.expectExact(kSendPrompt));
  s.program.enterLine(c.file);
  EXPECT_TRUE(s.program.expectExact(c.file + "\nERROR: " + c.why + "!\n" + kMenu));
  EXPECT_EQ(s.program.stderrText(), "");
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(5));
  EXPECT_EQ(s.instrument.received(), emu::Bytes{});
}

INSTANTIATE_TEST_SUITE_P(MisusedFilesE2E, NotMidiMenu, onBothPortKinds(::testing::ValuesIn(notMidiCases())),
                         CaseAndPortKindName{});

class NotMidiOneShot : public ::testing::TestWithParam<NotMidiCase> {};

// On the command line the refusal comes before the port is tried (which
// does not exist here, so trying it would end with 100), also when the
// file is the second of two.
TEST_P(NotMidiOneShot, RefusedBeforeThePortIsTriedWithStatus5) {
  const NotMidiCase& c = GetParam();
  rig::TempDir dir;
  dir.write(c.file, c.bytes);
  dir.write("good.syx", "\xF0\x7D\x01\xF7");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/S" + c.file}, std::vector<std::string>{"/Sgood.syx", "/S" + c.file}}) {
    SCOPED_TRACE(argsLine(args));
    const rig::RunResult r = runWithoutPort(args, inDir(dir.path()));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, rig::ExitStatus::exited(5));
    EXPECT_EQ(r.err, "pellorin: " + c.why + "\n");
    EXPECT_EQ(r.out.find("didn't open"), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(MisusedFilesE2E, NotMidiOneShot, ::testing::ValuesIn(notMidiCases()),
                         [](const ::testing::TestParamInfo<NotMidiCase>& p) { return std::string(p.param.name); });

// MIDI messages without any SysEx are still MIDI: they go out as they are,
// from the menu and from the command line.
class SessionTest : public ::testing::Test {
 protected:
  explicit SessionTest(PortKind kind) : s(kind) {}
  Session s;
};
class PlainMidiFile : public OverPortKinds<SessionTest> {};

TEST_P(PlainMidiFile, NotesWithoutSysExStillGoOutAsTheyAre) {
  const std::string notes("\x90\x3C\x40\x80\x3C\x00\xC0\x05", 8);
  s.dir.write("notes.raw", notes);
  rig::Options options;
  options.separateStderr = true;
  ASSERT_TRUE(s.start({}, options));
  ASSERT_TRUE(beginSend(s.program, "notes.raw"));
  EXPECT_TRUE(s.program.expect(kMenu));
  EXPECT_EQ(asText(wireAfter(s.instrument, notes.size())), notes);
  EXPECT_EQ(s.program.stderrText(), "");
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
}

INSTANTIATE_TEST_SUITE_P(MisusedFilesE2E, PlainMidiFile, PORT_KINDS);

TEST(MisusedFilesE2E, NotesWithoutSysExGoOutFromTheCommandLine) {
  const std::string notes("\x90\x3C\x40\x80\x3C\x00", 6);
  Session s;
  s.dir.write("notes.raw", notes);
  rig::Options options = inDir(s.dir.path());
  const rig::RunResult r = rig::runToEnd({s.instrument.portOption(), "/Snotes.raw"}, {}, 10000ms, options);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, rig::ExitStatus::exited(0));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(asText(wireAfter(s.instrument, notes.size())), notes);
}

}  // namespace

namespace {

// --- No port named -------------------------------------------------------------

rig::Options withBed(const AlsaBed& bed, rig::Options options = {}) {
  std::vector<std::string> env = bed.environment();
  env.insert(env.end(), options.env.begin(), options.env.end());
  options.env = std::move(env);
  return options;
}

const std::string kNoDefaultPort =
    kBanner + "\nERROR: MPU401 MIDI driver didn't open!\n" + kUsage;

class NoPortNamedE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = alsaSkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

// With none (a sound card without MIDI), the line says what to name
// instead; the original dialog's error stays on standard output.
TEST_F(NoPortNamedE2E, NoPortOnTheMachineSaysWhatToName) {
  AlsaBed bed(std::vector<AlsaCardSpec>{{"PCH", "HDA Intel PCH", {}}});
  const rig::RunResult r = rig::runToEnd({}, {}, 10000ms, withBed(bed));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, rig::ExitStatus::exited(100));
  EXPECT_EQ(rig::escapeText(r.out, true), rig::escapeText(kNoDefaultPort, true));
  EXPECT_EQ(r.err,
            "pellorin: no port named and none is called MPU401; this machine has no MIDI port to list: name a "
            "serial port or pseudo-terminal by its path (-p /dev/ttyUSB0 or /D/dev/ttyUSB0)\n");
}

// Several: each with the options that name it, and nothing is opened.
TEST_F(NoPortNamedE2E, SeveralPortsAreListedWithTheOptionForEach) {
  AlsaBed bed({{"UMONE", "UM-ONE", {{"UM-ONE MIDI 1"}, {"UM-ONE MIDI 2"}}},
               {"SPLIT", "Split Box", {{"Split Out", false, true}}}});
  const rig::RunResult r = rig::runToEnd({}, {}, 10000ms, withBed(bed));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, rig::ExitStatus::exited(100));
  EXPECT_EQ(rig::escapeText(r.out, true), rig::escapeText(kNoDefaultPort, true));
  EXPECT_EQ(rig::escapeText(r.err, true),
            rig::escapeText("pellorin: no port named and none is called MPU401; name one of this machine's MIDI ports:\n"
                            "  -p hw:0,0,0 (or /Dhw:0,0,0)  UM-ONE: UM-ONE MIDI 1\n"
                            "  -p hw:0,1,0 (or /Dhw:0,1,0)  UM-ONE: UM-ONE MIDI 2\n"
                            "  -p hw:1,0,0 (or /Dhw:1,0,0)  Split Box: Split Out (MIDI out only)\n",
                            true));
  for (size_t port = 0; port < 2; ++port) EXPECT_EQ(bed.activity(0, port).dropsIn, 0) << port;
}

// Exactly one: it is used, one line says so, and a dump goes out on it.
TEST_F(NoPortNamedE2E, TheOnePortIsUsedSayingSoInOneLine) {
  auto bed = std::make_shared<AlsaBed>(std::vector<AlsaCardSpec>{emu::defaultAlsaCard()});
  emu::Instrument instrument(bed, 0, 0);
  rig::TempDir dir;
  const emu::Bytes dump = emu::plainBank(36, 12, 1);
  rig::writeFile(dir / "out.syx", asText(dump));
  rig::Options options = inDir(dir.path());
  options.separateStderr = true;
  rig::Program program;
  ASSERT_TRUE(program.start({}, withBed(*bed, options)));
  ASSERT_TRUE(program.expectExact(kBanner + kMenu));
  EXPECT_TRUE(program.expectStderr("\n"));
  EXPECT_EQ(program.stderrText(),
            "pellorin: no port named and none is called MPU401: using hw:0,0,0 (UM-ONE: UM-ONE MIDI 1), the one "
            "MIDI port here\n");
  ASSERT_TRUE(beginSend(program, "out.syx"));
  EXPECT_TRUE(program.expectExact(kSending + sendComplete(dump.size()) + kMenu));
  EXPECT_TRUE(sameBytes(wireAfter(instrument, dump.size()), dump));
  program.pressKeys("\x1b");
  EXPECT_EQ(program.waitExit(10000ms), rig::ExitStatus::exited(0));
}

// A port named MPU401 by the user is a name like any other: no stand-in.
TEST_F(NoPortNamedE2E, APortNamedOnPurposeIsNotReplacedByTheOnePort) {
  AlsaBed bed({emu::defaultAlsaCard()});
  const rig::RunResult r = rig::runToEnd({"/DMPU401"}, {}, 10000ms, withBed(bed));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, rig::ExitStatus::exited(100));
  EXPECT_EQ(rig::escapeText(r.out, true), rig::escapeText(kNoDefaultPort, true));
  EXPECT_EQ(r.err, "pellorin: MPU401: no ALSA raw MIDI port has this name (see /L)\n");
  EXPECT_EQ(bed.activity(0, 0).dropsIn, 0);
}

// --- A port refused ---------------------------------------------------------------

// The program's open of `path` fails with err, by the shim; on an ALSA
// card's node the card's preload comes after it.
rig::Options refusingOpen(const std::string& path, int err, const AlsaBed* bed) {
  rig::Options options;
  std::string preload = PELLORIN_FAIL_OPEN_SHIM;
  if (bed != nullptr) {
    for (const std::string& e : bed->environment()) {
      if (e.rfind("LD_PRELOAD=", 0) == 0) {
        preload += ":" + e.substr(11);
      } else {
        options.env.push_back(e);
      }
    }
  }
  options.env.push_back("LD_PRELOAD=" + preload);
  if (bed == nullptr) {
    // The shim comes before a sanitizer's run-time library, which then
    // must not insist on being first (the card's environment says so too).
    const char* asan = getenv("ASAN_OPTIONS");
    options.env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
                          "verify_asan_link_order=0");
  }
  options.env.push_back("PELLORIN_FAIL_OPEN_PATH=" + path);
  options.env.push_back("PELLORIN_FAIL_OPEN_ERRNO=" + std::to_string(err));
  return options;
}

struct RefusedCase {
  const char* name;
  bool alsa;          // on the emulated card's hw:0,0,0, else a serial port's path
  std::string node;   // the path whose open fails
  int err;
  std::string lines;  // standard error
};
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

const std::string kSerial = "/dev/ttyUSB-pellorin-test";

class RefusedPortE2E : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedPortE2E, SaysWhatToDoAfterTheReason) {
  const RefusedCase& c = GetParam();
  std::unique_ptr<AlsaBed> bed;
  if (c.alsa) {
    const std::string why = alsaSkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    bed = std::make_unique<AlsaBed>(std::vector<AlsaCardSpec>{emu::defaultAlsaCard()});
  }
  const std::string port = c.alsa ? "hw:0,0,0" : c.node;
  const rig::RunResult r = rig::runToEnd({"/D" + port}, {}, 10000ms, refusingOpen(c.node, c.err, bed.get()));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, rig::ExitStatus::exited(100));
  EXPECT_EQ(rig::escapeText(r.out, true),
            rig::escapeText(kBanner + "\nERROR: " + port + " MIDI driver didn't open!\n" + kUsage, true));
  EXPECT_EQ(rig::escapeText(r.err, true), rig::escapeText(c.lines, true));
}

INSTANTIATE_TEST_SUITE_P(
    MisusedFilesE2E, RefusedPortE2E,
    ::testing::Values(
        RefusedCase{"AlsaPermission", true, "/dev/snd/midiC0D0", EACCES,
                    "pellorin: hw:0,0,0: Permission denied\n"
                    "pellorin: to open hw:0,0,0, join the group audio: sudo usermod -aG audio $USER, then log out "
                    "and in again (a group counts from the next login)\n"},
        RefusedCase{"SerialPermission", false, kSerial, EACCES,
                    "pellorin: " + kSerial + ": Permission denied\n"
                    "pellorin: to open " + kSerial + ", join the group dialout: sudo usermod -aG dialout $USER, "
                    "then log out and in again (a group counts from the next login)\n"},
        RefusedCase{"SerialBusy", false, kSerial, EBUSY,
                    "pellorin: " + kSerial + ": Device or resource busy\n"
                    "pellorin: another program has " + kSerial + " (ModemManager, a getty, a terminal program; "
                    "fuser -v " + kSerial + " names it): quit it, or choose another port\n"}),
    [](const ::testing::TestParamInfo<RefusedCase>& p) { return std::string(p.param.name); });

// --- An interrupt during a receive --------------------------------------------------

struct InterruptCase {
  const char* name;
  bool oldFile;
  size_t dumpBytes;  // 0: nothing is sent before the interrupt
  std::string line;
};
void PrintTo(const InterruptCase& c, std::ostream* out) { *out << c.name; }

class InterruptedReceive : public ::testing::TestWithParam<InterruptCase> {};

// Ctrl-C still ends the program with SIGINT, as it always did; standard
// error first says what became of the file.
TEST_P(InterruptedReceive, SaysWhatTheFileHoldsBeforeTheEnd) {
  const InterruptCase& c = GetParam();
  Session s;
  const std::string name = c.oldFile ? "old.syx" : "bank.syx";
  if (c.oldFile) s.dir.write(name, "OLD");
  rig::Options options;
  options.separateStderr = true;
  ASSERT_TRUE(s.start({}, options));
  ASSERT_TRUE(enterReceiveName(s.program, name));
  if (c.oldFile) {
    ASSERT_TRUE(s.program.expectExact(kOverwrite));
    s.program.pressKeys("Y");
  }
  ASSERT_TRUE(s.program.expectExact(kStartDump));
  const emu::Bytes dump = c.dumpBytes > 0 ? emu::plainBank(c.dumpBytes, 100, 7) : emu::Bytes{};
  if (c.dumpBytes > 0) {
    ASSERT_TRUE(s.instrument.send(dump));
    ASSERT_TRUE(s.program.expectExact(kReceiving));
    if (!c.oldFile) {
      ASSERT_TRUE(waitForSize(s.dir / name, dump.size()));
    }
  }
  ASSERT_TRUE(s.program.waitForTerminalMode(false));
  s.program.sendInterruptKey();
  EXPECT_EQ(s.program.waitExit(10000ms), rig::ExitStatus::killed(SIGINT));
  EXPECT_EQ(s.program.stderrText(), c.line);
  if (c.oldFile) {
    EXPECT_EQ(s.dir.read(name), "OLD");
  } else {
    EXPECT_TRUE(sameBytes(rig::readFile(s.dir / name), dump));
  }
}

INSTANTIATE_TEST_SUITE_P(
    MisusedFilesE2E, InterruptedReceive,
    ::testing::Values(InterruptCase{"NewFile", false, 6906, "pellorin: interrupted; bank.syx keeps the 6,906 bytes received\n"},
                      InterruptCase{"NewFileNothingYet", false, 0, "pellorin: interrupted; bank.syx is left empty\n"},
                      InterruptCase{"OldFile", true, 6906, "pellorin: interrupted; the old old.syx stays as it was\n"}),
    [](const ::testing::TestParamInfo<InterruptCase>& p) { return std::string(p.param.name); });

// After the receive the file is the user's: an interrupt at the menu says
// nothing about it.
TEST(MisusedFilesE2E, InterruptAfterTheReceiveSaysNothingOfTheFile) {
  Session s;
  rig::Options options;
  options.separateStderr = true;
  ASSERT_TRUE(s.start({}, options));
  const emu::Bytes dump = emu::plainBank(300, 100, 7);
  ASSERT_TRUE(beginReceive(s.program, "bank.syx"));
  ASSERT_TRUE(s.instrument.send(dump));
  ASSERT_TRUE(waitForSize(s.dir / "bank.syx", dump.size()));
  s.program.pressKeys(" ");
  ASSERT_TRUE(s.program.expectExact(kReceiving + receivedComplete(dump.size(), "bank.syx") + kMenu));
  ASSERT_TRUE(s.program.waitForTerminalMode(false));
  s.program.sendInterruptKey();
  EXPECT_EQ(s.program.waitExit(10000ms), rig::ExitStatus::killed(SIGINT));
  EXPECT_EQ(s.program.stderrText(), "");
}

}  // namespace
