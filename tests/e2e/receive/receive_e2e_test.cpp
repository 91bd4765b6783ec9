// Receiving a dump through the real binary: R on the console, the emulated
// instrument at the far end of the MIDI port, and the dump file, the screen
// and the bytes on the wire checked exactly. The transfers run on a pty and
// on an emulated ALSA card alike; the file dialogs on a pty.
#include "e2e_support.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using emu::Bytes;
namespace fs = std::filesystem;
using namespace e2e;

std::string writeError(size_t bytes) {
  return "ERROR: Writing to the file after " + std::to_string(bytes) + " bytes!\n";
}
const std::string kComplete = "Received complete.";

constexpr uint8_t kModel = 0x1E;
const Bytes kRolandAck = rolandAck(kModel);
const Bytes kRolandRjc = emu::roland::handshake(emu::roland::kRJC, kModel);

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The temporary files a replacing dump leaves beside its target, if any.
std::vector<std::string> hiddenFiles(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.front() == '.') names.push_back(name);
  }
  return names;
}

class ReceiveE2E : public ::testing::Test {
 protected:
  explicit ReceiveE2E(PortKind kind = PortKind::Pty) : s(kind) {}

  Session s;

  fs::path at(const std::string& name) const { return s.dir / name; }

  // Once the whole of `expected` is in the file, a key ends the dump, and
  // the screen and the file show exactly it; `ended` is what a handshake
  // said of the dump's end before the key.
  void keyEndsDump(const std::string& name, const Bytes& expected, const std::string& ended = "") {
    ASSERT_TRUE(waitForSize(at(name), expected.size()));
    s.program.pressKeys(" ");
    EXPECT_TRUE(s.program.expectExact(kReceiving + ended + receivedComplete(expected.size(), name) + kMenu));
    EXPECT_TRUE(sameBytes(rig::readFile(at(name)), expected));
  }
};

// --- Handshaking off -------------------------------------------------------

class ReceivePlainE2E : public OverPortKinds<ReceiveE2E> {};
INSTANTIATE_TEST_SUITE_P(ReceiveE2E, ReceivePlainE2E, ALL_PORT_KINDS);

TEST_P(ReceivePlainE2E, NoiseAroundAndInsideTwoMessagesIsLeftOut) {
  const Bytes dump = concat({emu::plainBank(10, 10, 3), emu::plainBank(20, 20, 4)});
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(beginReceive(s.program, "two.syx"));
  emu::PlainDumpOptions noise;
  noise.clockEvery = 3;
  noise.notesEvery = 1;
  noise.activeSensing = true;
  noise.activeSensingPeriod = 2ms;
  noise.gap = 20ms;
  noise.chunkSize = 2;
  auto sent = s.instrument.plainDump(dump, noise);
  ASSERT_EQ(sent.wait_for(rig::scaled(5000ms)), std::future_status::ready);
  ASSERT_TRUE(s.program.expectExact(kReceiving));
  ASSERT_TRUE(waitForSize(at("two.syx"), 30));
  s.program.pressKeys(" ");
  EXPECT_TRUE(s.program.expectExact(receivedComplete(30, "two.syx") + kMenu));
  EXPECT_TRUE(sameBytes(rig::readFile(at("two.syx")), dump));
  EXPECT_TRUE(s.instrument.received().empty()) << "nothing is acknowledged without handshaking";
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
}

// A status byte inside a message ends it where it stands; what follows up
// to the next F0 is not stored, and the dump goes on. An F0 that cuts a
// message starts the next one, so what follows it is a message of its own.
TEST_P(ReceivePlainE2E, MessageCutByAStatusByteKeepsItsBytesUpToTheCut) {
  // The kernel's bridge from a MIDI cable to the sequencer drops the SysEx
  // piece that a status byte cuts (sound/core/seq/seq_midi_event.c): those
  // bytes never reach a sequencer client.
  if (GetParam() == PortKind::Seq) GTEST_SKIP() << "a sequencer port never carries a cut SysEx piece";
  const Bytes first = emu::plainBank(12, 12, 5), cut = emu::plainBank(16, 16, 6), last = emu::plainBank(9, 9, 7);
  const Bytes tail(cut.begin() + static_cast<long>(cut.size() / 2), cut.end());
  ASSERT_TRUE(s.start());
  for (uint8_t status : {0x90, 0xF0, 0xF3}) {
    SCOPED_TRACE(emu::hex(Bytes{status}));
    const Bytes kept = status == 0xF0 ? concat({first, prefix(cut, cut.size() / 2), Bytes{0xF0}, tail, last})
                                      : concat({first, prefix(cut, cut.size() / 2), last});
    const std::string name = "cut" + std::to_string(status) + ".syx";
    ASSERT_TRUE(beginReceive(s.program, name));
    emu::PlainDumpOptions options;
    options.cutMessage = 1;
    options.cutStatus = status;
    ASSERT_EQ(s.instrument.plainDump(concat({first, cut, last}), options).wait_for(rig::scaled(5000ms)),
              std::future_status::ready);
    ASSERT_TRUE(waitForSize(at(name), kept.size()));
    s.program.pressKeys(" ");
    EXPECT_TRUE(s.program.expectExact(kReceiving + kUnexpectedStatus + receivedComplete(kept.size(), name) + kMenu));
    EXPECT_TRUE(sameBytes(rig::readFile(at(name)), kept));
  }
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
}

// --- Roland exclusive handshake --------------------------------------------

class ReceiveRolandE2E : public OverPortKinds<ReceiveE2E> {};
INSTANTIATE_TEST_SUITE_P(ReceiveE2E, ReceiveRolandE2E, ALL_PORT_KINDS);

TEST_P(ReceiveRolandE2E, WholeDumpLandsAndEveryMessageIsAcknowledged) {
  auto sampler = std::make_shared<emu::RolandSampler>();
  sampler->setModel(kModel);
  s.instrument.setRole(sampler);
  const Bytes data = emu::rolandPatchBank(24, 11);
  const Bytes expected = emu::joinMessages(emu::roland::dumpMessages(kModel, data));
  const size_t messages = emu::roland::dumpMessages(kModel, data).size();
  ASSERT_TRUE(s.start({"/H11E"}));
  ASSERT_TRUE(beginReceive(s.program, "bank.syx"));
  auto dump = sampler->dump(data);
  ASSERT_EQ(dump.wait_for(rig::scaled(10000ms)), std::future_status::ready);
  const emu::DumpResult result = dump.get();
  EXPECT_EQ(result.outcome, emu::DumpOutcome::Done);
  EXPECT_TRUE(result.lastAcknowledged);
  EXPECT_EQ(result.resends, 0u);
  EXPECT_EQ(result.replies, std::vector<Bytes>(messages, kRolandAck)) << "one ACK per WSD, DAT and EOD";
  ASSERT_NO_FATAL_FAILURE(keyEndsDump("bank.syx", expected, kEodCame));
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
}

TEST_P(ReceiveRolandE2E, EscSendsRjcAndDeletesTheFile) {
  const auto dump = emu::roland::dumpMessages(kModel, emu::rolandPatchBank(4));
  ASSERT_TRUE(s.start({"/H11E"}));
  ASSERT_TRUE(beginReceive(s.program, "aborted.syx"));
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(s.instrument.send(dump[i]));
  ASSERT_TRUE(s.instrument.waitForMessages(3, rig::scaled(5000ms)));
  ASSERT_TRUE(s.program.expectExact(kReceiving));
  EXPECT_TRUE(fs::exists(at("aborted.syx")));
  s.program.pressKeys("\x1b");
  EXPECT_TRUE(s.program.expectExact(kUserAbort + kMenu));
  ASSERT_TRUE(s.instrument.waitForMessages(4, rig::scaled(5000ms)));
  EXPECT_EQ(s.heard(), (std::vector<Bytes>{kRolandAck, kRolandAck, kRolandAck, kRolandRjc}));
  EXPECT_FALSE(fs::exists(at("aborted.syx")));
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(5));
}

// --- Sample Dump Standard handshake ----------------------------------------

class ReceiveSdsE2E : public OverPortKinds<ReceiveE2E> {};
INSTANTIATE_TEST_SUITE_P(ReceiveE2E, ReceiveSdsE2E, ALL_PORT_KINDS);

Bytes sdsCancel(uint8_t packet) { return emu::sds::handshake(emu::sds::kCancel, packet); }

// The wave number is read as atoi reads it and sent in two 7-bit bytes;
// numbers beyond 14 bits keep their low 14 bits, whatever their length.
TEST_P(ReceiveSdsE2E, WaveNumberLineGivesTheDumpRequest) {
  struct Case {
    std::string line;
    uint8_t low, high;
  };
  const Case cases[] = {
      {"300", 0x2C, 0x02},         {"16384", 0x00, 0x00},  {"no digits", 0x00, 0x00},
      {"16,384", 0x10, 0x00},      {"  +5x", 0x05, 0x00},  {"-1", 0x7F, 0x7F},
      {"100000000000000000300", 0x2C, 0x02},  // past every integer type: modulo 16384
  };
  ASSERT_TRUE(s.start({"/H2"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    s.instrument.clearRecord();
    ASSERT_TRUE(requestWave(s.program, "wave.syx", c.line));
    ASSERT_TRUE(s.instrument.waitForMessages(1, rig::scaled(5000ms)));
    EXPECT_EQ(s.heard(), (std::vector<Bytes>{{0xF0, 0x7E, 0x00, 0x03, c.low, c.high, 0xF7}}));
    // Nothing acknowledged yet, so the CANCEL carries packet number 00.
    s.program.pressKeys("\x1b");
    ASSERT_TRUE(s.program.expectExact(kUserAbort + kMenu));
    ASSERT_TRUE(s.instrument.waitForMessages(2, rig::scaled(5000ms)));
    EXPECT_EQ(s.heard().back(), sdsCancel(0));
    EXPECT_FALSE(fs::exists(at("wave.syx")));
  }
}

TEST_P(ReceiveSdsE2E, SeveralHundredPacketsArriveWholeWithAcksCountingUp) {
  auto sampler = std::make_shared<emu::SdsSampler>();
  emu::sds::Sample sample = emu::sds::makeSample(400 * 40, 16, 9);  // 40 words per packet
  sampler->setSample(sample);
  s.instrument.setRole(sampler);
  sample.wave = 300;
  const auto messages = emu::sds::dumpMessages(sample);
  ASSERT_EQ(messages.size(), 401u);
  const Bytes expected = emu::joinMessages(messages);
  ASSERT_TRUE(s.start({"/H2"}));
  ASSERT_TRUE(requestWave(s.program, "sample.syx", "300"));
  ASSERT_TRUE(sampler->waitForDumps(1, rig::scaled(20000ms)));
  EXPECT_EQ(sampler->dumpRequests(), std::vector<uint16_t>{300});
  const emu::DumpResult result = sampler->dumps().front();
  EXPECT_EQ(result.outcome, emu::DumpOutcome::Done);
  EXPECT_EQ(result.resends, 0u);
  std::vector<int> counting(messages.size());
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<int>(i & 0x7F);
  EXPECT_EQ(result.ackedPackets, counting) << "the header's ACK is 00, then one more for each packet, wrapping at 7F";
  ASSERT_NO_FATAL_FAILURE(keyEndsDump("sample.syx", expected, wholeSampleCame(400)));
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
}

TEST_P(ReceiveSdsE2E, EscAfterThreeAcksSendsCancelWithTheirCount) {
  const auto dump = emu::sds::dumpMessages(emu::sds::makeSample(200));
  ASSERT_TRUE(s.start({"/H2"}));
  ASSERT_TRUE(requestWave(s.program, "cancelled.syx", "1"));
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(s.instrument.send(dump[i]));
  ASSERT_TRUE(s.instrument.waitForMessages(4, rig::scaled(5000ms)));
  ASSERT_TRUE(s.program.expectExact(kReceiving));
  s.program.pressKeys("\x1b");
  EXPECT_TRUE(s.program.expectExact(kUserAbort + kMenu));
  ASSERT_TRUE(s.instrument.waitForMessages(5, rig::scaled(5000ms)));
  const auto ack = [](uint8_t n) { return emu::sds::handshake(emu::sds::kAck, n); };
  EXPECT_EQ(s.heard(), (std::vector<Bytes>{emu::sds::request(1), ack(0), ack(1), ack(2), sdsCancel(3)}));
  EXPECT_FALSE(fs::exists(at("cancelled.syx")));
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(5));
}

// A receive that ended inside a message, after some acknowledgements, must
// not leak into the next one: its packet count and framing start afresh.
TEST_P(ReceiveSdsE2E, EachReceiveStartsAfresh) {
  // The half packet this case ends the receive in never reaches a
  // sequencer client: the kernel's bridge sends SysEx in whole pieces
  // (sound/core/seq/seq_midi_event.c).
  if (GetParam() == PortKind::Seq) GTEST_SKIP() << "a sequencer port never carries half a SysEx piece";
  const auto first = emu::sds::dumpMessages(emu::sds::makeSample(200, 16, 2));
  ASSERT_TRUE(s.start({"/H2"}));
  ASSERT_TRUE(requestWave(s.program, "first.syx", "7"));
  ASSERT_TRUE(s.instrument.send(first[0]));
  ASSERT_TRUE(s.instrument.send(prefix(first[1], 50)));
  ASSERT_TRUE(waitForSize(at("first.syx"), first[0].size() + 50));
  s.program.pressKeys("\x1b");
  ASSERT_TRUE(s.program.expectExact(kReceiving + kUserAbort + kMenu));
  ASSERT_TRUE(s.instrument.waitForMessages(3, rig::scaled(5000ms)));
  EXPECT_EQ(s.heard().back(), sdsCancel(1));

  auto sampler = std::make_shared<emu::SdsSampler>();
  emu::sds::Sample sample = emu::sds::makeSample(500, 16, 3);
  sampler->setSample(sample);
  s.instrument.setRole(sampler);
  sample.wave = 8;
  const Bytes expected = emu::joinMessages(emu::sds::dumpMessages(sample));
  ASSERT_TRUE(requestWave(s.program, "second.syx", "8"));
  ASSERT_TRUE(sampler->waitForDumps(1, rig::scaled(5000ms)));
  const emu::DumpResult result = sampler->dumps().front();
  EXPECT_EQ(result.outcome, emu::DumpOutcome::Done);
  ASSERT_FALSE(result.ackedPackets.empty());
  EXPECT_EQ(result.ackedPackets.front(), 0);
  ASSERT_NO_FATAL_FAILURE(keyEndsDump("second.syx", expected, wholeSampleCame(13)));
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
}

// --- The dialog ------------------------------------------------------------

class ReceiveDialogE2E : public ReceiveE2E {};

TEST_F(ReceiveDialogE2E, OverwriteQuestionTakesOnlyYOrN) {
  const Bytes dump = emu::plainBank(50, 25);
  struct Case {
    std::string keys;  // the last one answers
    bool overwrite;
  };
  const Case cases[] = {{"Y", true}, {"x7 y", true}, {"N", false}, {"q\rn", false}};
  ASSERT_TRUE(s.start());
  for (const Case& c : cases) {
    SCOPED_TRACE(rig::escapeText(c.keys));
    rig::writeFile(at("old.syx"), "OLD");
    ASSERT_TRUE(enterReceiveName(s.program, "old.syx"));
    ASSERT_TRUE(s.program.expectExact(kOverwrite));
    for (char key : c.keys.substr(0, c.keys.size() - 1)) s.program.pressKeys(std::string(1, key));
    EXPECT_TRUE(s.program.expectNoMoreOutput(100ms)) << "a key other than Y or N is no answer";
    s.program.pressKeys(c.keys.substr(c.keys.size() - 1));
    if (!c.overwrite) {
      EXPECT_TRUE(s.program.expectExact(kMenu));
      EXPECT_EQ(rig::readFile(at("old.syx")), "OLD");
      continue;
    }
    ASSERT_TRUE(s.program.expectExact(kStartDump));
    ASSERT_TRUE(s.instrument.send(dump));
    ASSERT_TRUE(s.program.expectExact(kReceiving));
    ASSERT_TRUE(s.instrument.drain(rig::scaled(5000ms)));
    // The dump goes to a hidden file beside the old one until it is done.
    ASSERT_TRUE(eventually([&] { return hiddenFiles(s.dir.path()).size() == 1; }));
    const fs::path temp = at(hiddenFiles(s.dir.path()).front());
    EXPECT_EQ(temp.filename().string().rfind(".old.syx.", 0), 0u) << temp;
    ASSERT_TRUE(waitForSize(temp, dump.size()));
    EXPECT_EQ(rig::readFile(at("old.syx")), "OLD");
    s.program.pressKeys(" ");
    EXPECT_TRUE(s.program.expectExact(receivedComplete(dump.size(), "old.syx") + kMenu));
    EXPECT_TRUE(sameBytes(rig::readFile(at("old.syx")), dump));
    EXPECT_EQ(hiddenFiles(s.dir.path()), std::vector<std::string>{});
  }
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
}

// End of input at the name changes nothing, and at the overwrite question
// it is never a yes; there the receive asked for did not happen, which
// standard error (here on the terminal) says and the status shows.
TEST(ReceiveDialogPipeE2E, EndOfInputAtANameOrTheOverwriteQuestionChangesNothing) {
  struct Case {
    std::string input;
    std::string screen;
    int status;
  };
  for (const Case& c :
       {Case{"R", kSavePrompt + kMenu, 0},
        Case{"Rold.syx\n",
             kSavePrompt + kOverwrite +
                 "pellorin: old.syx: the input ended before the overwrite question was answered; nothing was "
                 "received\n" +
                 kMenu,
             5}}) {
    SCOPED_TRACE(rig::escapeText(c.input));
    Session s;
    s.dir.write("old.syx", "OLD");
    rig::Options options;
    options.input = rig::Input::Pipe;
    options.inputBytes = c.input;
    ASSERT_TRUE(s.start({}, options));
    EXPECT_TRUE(s.program.expectExact(c.screen));
    EXPECT_EQ(s.program.waitExit(rig::scaled(5000ms)), rig::ExitStatus::exited(c.status));
    EXPECT_EQ(s.dir.read("old.syx"), "OLD");
    EXPECT_EQ(hiddenFiles(s.dir.path()), std::vector<std::string>{});
  }
}

TEST_F(ReceiveDialogE2E, NamesThatCannotBeCreatedFailWithStatus5) {
  fs::create_directory(at("adir"));
  ASSERT_TRUE(s.start());
  // Blank names name nothing; a missing directory and a directory cannot
  // be written (the tests may run as root, so no read-only directory). A
  // name that fails gets a second line, on standard error, saying why.
  struct Case {
    std::string name, why;
  };
  for (const Case& c : {Case{"", ""}, Case{"   ", ""},
                        Case{"missing/dir/x.syx", "pellorin: missing/dir/x.syx: No such file or directory\n"},
                        Case{"adir", "pellorin: adir: Is a directory\n"},
                        Case{" adir ", "pellorin: adir: Is a directory\n"}}) {
    SCOPED_TRACE('"' + c.name + '"');
    ASSERT_TRUE(enterReceiveName(s.program, c.name));
    EXPECT_TRUE(s.program.expectExact(kCantOpen + c.why + kMenu));
  }
  EXPECT_FALSE(fs::exists(at("missing")));
  EXPECT_TRUE(fs::is_directory(at("adir")));
  EXPECT_TRUE(fs::is_empty(at("adir")));
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(5));
}

TEST_F(ReceiveDialogE2E, KeyBeforeAnythingArrivedLeavesNoFile) {
  ASSERT_TRUE(s.start({"/H11E"}));
  ASSERT_TRUE(beginReceive(s.program, "empty.syx"));
  s.program.pressKeys("\r");
  EXPECT_TRUE(s.program.expectExact(kNothingReceived + kMenu));
  EXPECT_FALSE(fs::exists(at("empty.syx")));
  EXPECT_TRUE(s.instrument.received().empty()) << "no message, no acknowledgement, no abort";
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(5));
}

// Blanks around the name do not reach the file system; the final message
// shows the name as typed.
TEST_F(ReceiveDialogE2E, BlanksAroundTheNameAreIgnored) {
  const Bytes dump = emu::plainBank(40, 20);
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(beginReceive(s.program, "  padded.syx  "));
  ASSERT_TRUE(s.instrument.send(dump));
  ASSERT_TRUE(waitForSize(at("padded.syx"), dump.size()));
  s.program.pressKeys(" ");
  EXPECT_TRUE(s.program.expectExact(kReceiving + receivedComplete(dump.size(), "  padded.syx  ") + kMenu));
  EXPECT_TRUE(sameBytes(rig::readFile(at("padded.syx")), dump));

  ASSERT_TRUE(enterReceiveName(s.program, " padded.syx"));
  EXPECT_TRUE(s.program.expectExact(kOverwrite));
  s.program.pressKeys("n");
  EXPECT_TRUE(s.program.expectExact(kMenu));

  ASSERT_TRUE(beginReceive(s.program, " dropped.syx   "));
  ASSERT_TRUE(s.instrument.send(dump));
  ASSERT_TRUE(waitForSize(at("dropped.syx"), dump.size()));
  s.program.pressKeys("\x1b");
  EXPECT_TRUE(s.program.expectExact(kReceiving + kUserAbort + kMenu));
  EXPECT_FALSE(fs::exists(at("dropped.syx")));

  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(s.dir.path())) files.push_back(entry.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"padded.syx"});
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(5));
}

// The status of the last receive is what the program exits with.
TEST_F(ReceiveDialogE2E, ExitStatusIsThatOfTheLastReceive) {
  const Bytes dump = emu::plainBank(30, 10);
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(beginReceive(s.program, "first.syx"));
  s.program.pressKeys(" ");
  ASSERT_TRUE(s.program.expectExact(kNothingReceived + kMenu));
  ASSERT_TRUE(beginReceive(s.program, "second.syx"));
  ASSERT_TRUE(s.instrument.send(dump));
  ASSERT_TRUE(waitForSize(at("second.syx"), dump.size()));
  s.program.pressKeys(" ");
  ASSERT_TRUE(s.program.expectExact(kReceiving + receivedComplete(dump.size(), "second.syx") + kMenu));
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
}

// --- An existing file and failed dumps -------------------------------------

// Runs pellorin under prlimit, so that no file it writes can grow past
// `limit` bytes: a disk that fills up at a known byte.
::testing::AssertionResult startWithFileLimit(Session& s, size_t limit, std::vector<std::string> extra = {}) {
  rig::Options options;
  options.binary = "/usr/bin/prlimit";
  options.cwd = s.dir.path();
  std::vector<std::string> args = {"--fsize=" + std::to_string(limit), rig::kPellorinBinary, s.instrument.portOption()};
  args.insert(args.end(), extra.begin(), extra.end());
  auto started = s.program.start(args, options);
  if (!started) return started;
  return s.program.expectExact(kBanner + kMenu);
}

// A dump that does not succeed leaves the disk as it found it: an old file
// as it was, no temporary file, and no new file (the partial new file of a
// write failure is another test's).
TEST(ReceiveFailedDumpE2E, EscEmptyDumpEndOfInputAndWriteFailureLeaveTheDiskAsItWas) {
  enum Ending { Esc, Empty, EndOfWaveInput, WriteFailure };
  struct Case {
    Ending ending;
    bool existed;
  };
  const Bytes dump = emu::plainBank(8000, 1000);
  const std::string old = "an old dump worth keeping";
  for (const Case c : {Case{Esc, true}, Case{Empty, true}, Case{EndOfWaveInput, true}, Case{WriteFailure, true},
                       Case{EndOfWaveInput, false}}) {
    const Ending ending = c.ending;
    SCOPED_TRACE("ending " + std::to_string(ending) + (c.existed ? ", old file" : ", new file"));
    Session s;
    if (c.existed) s.dir.write("keep.syx", old);
    if (ending == WriteFailure) {
      ASSERT_TRUE(startWithFileLimit(s, 5000));
    } else {
      ASSERT_TRUE(s.start(ending == EndOfWaveInput ? std::vector<std::string>{"/H2"} : std::vector<std::string>{}));
    }
    ASSERT_TRUE(enterReceiveName(s.program, "keep.syx"));
    if (c.existed) {
      ASSERT_TRUE(s.program.expectExact(kOverwrite));
      s.program.pressKeys("Y");
    }
    switch (ending) {
      case Esc:
        ASSERT_TRUE(s.program.expectExact(kStartDump));
        ASSERT_TRUE(s.instrument.send(dump));
        ASSERT_TRUE(s.program.expectExact(kReceiving));
        s.program.pressKeys("\x1b");
        EXPECT_TRUE(s.program.expectExact(kUserAbort + kMenu));
        EXPECT_TRUE(s.instrument.received().empty()) << "no abort message without handshaking";
        break;
      case Empty:
        ASSERT_TRUE(s.program.expectExact(kStartDump));
        s.program.pressKeys(" ");
        EXPECT_TRUE(s.program.expectExact(kNothingReceived + kMenu));
        break;
      case EndOfWaveInput:
        ASSERT_TRUE(s.program.expectExact(kWavePrompt));
        ASSERT_TRUE(s.program.waitForTerminalMode(true));
        s.program.sendEof();
        // No message; the menu, where the program goes on.
        EXPECT_TRUE(s.program.expectExact(kMenu));
        EXPECT_TRUE(s.instrument.received().empty()) << "no dump request";
        break;
      case WriteFailure:
        ASSERT_TRUE(s.program.expectExact(kStartDump));
        ASSERT_TRUE(s.instrument.send(dump));
        EXPECT_TRUE(s.program.expectExact(kReceiving + writeError(5000)));
        s.program.pressKeys(" ");
        EXPECT_TRUE(s.program.expectExact(kMenu));
        break;
    }
    if (c.existed) {
      EXPECT_EQ(rig::readFile(s.dir / "keep.syx"), old);
    } else {
      EXPECT_FALSE(fs::exists(s.dir / "keep.syx"));
    }
    EXPECT_EQ(hiddenFiles(s.dir.path()), std::vector<std::string>{});
    EXPECT_EQ(s.quit(), rig::ExitStatus::exited(5));
  }
}

// A full disk is reported with the bytes that really reached the file, and
// a new file keeps those bytes; never "Received complete".
TEST(ReceiveWriteErrorE2E, FullDiskStopsTheReceiveWithStatus5) {
  const Bytes dump = emu::plainBank(12000, 1000, 21);
  {
    SCOPED_TRACE("file size limit");
    Session s;
    ASSERT_TRUE(startWithFileLimit(s, 5000, {"/H11E"}));
    ASSERT_TRUE(beginReceive(s.program, "big.syx"));
    ASSERT_TRUE(s.instrument.send(dump));
    EXPECT_TRUE(s.program.expectExact(kReceiving + writeError(5000)));
    s.program.pressKeys(" ");
    EXPECT_TRUE(s.program.expectExact(kMenu));
    EXPECT_TRUE(sameBytes(rig::readFile(s.dir / "big.syx"), prefix(dump, 5000)));
    EXPECT_EQ(s.program.transcript().find(kComplete), std::string::npos);
    EXPECT_EQ(s.quit(), rig::ExitStatus::exited(5));
  }
  {
    SCOPED_TRACE("/dev/full");
    Session s;
    fs::create_symlink("/dev/full", s.dir / "full.syx");
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(beginReceive(s.program, "full.syx"));
    ASSERT_TRUE(s.instrument.send(dump));
    EXPECT_TRUE(s.program.expectExact(kReceiving + writeError(0)));
    s.program.pressKeys(" ");
    EXPECT_TRUE(s.program.expectExact(kMenu));
    EXPECT_EQ(s.program.transcript().find(kComplete), std::string::npos);
    EXPECT_EQ(s.quit(), rig::ExitStatus::exited(5));
  }
}

// --- Volume -----------------------------------------------------------------

class ReceiveLargeE2E : public OverPortKinds<ReceiveE2E> {};
INSTANTIATE_TEST_SUITE_P(ReceiveE2E, ReceiveLargeE2E, ALL_PORT_KINDS);

TEST_P(ReceiveLargeE2E, MegabytesSentFlatOutArriveWithoutALostByte) {
  const Bytes dump = emu::plainBank(4 << 20, 1024, 33);
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(beginReceive(s.program, "large.syx"));
  emu::PlainDumpOptions flatOut;
  flatOut.chunkSize = 4096;
  auto sent = s.instrument.plainDump(dump, flatOut);
  ASSERT_EQ(sent.wait_for(rig::scaled(30000ms)), std::future_status::ready);
  EXPECT_EQ(sent.get().bytesSent, dump.size());
  ASSERT_NO_FATAL_FAILURE(keyEndsDump("large.syx", dump));
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
}

// A key in the middle of a flood: whatever the count says was written is
// in the file, and nothing after it.
TEST_P(ReceiveLargeE2E, KeyInTheMiddleOfAFloodGivesExactlyTheReportedBytes) {
  const Bytes dump = emu::plainBank(4 << 20, 1024, 34);
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(beginReceive(s.program, "cut.syx"));
  emu::PlainDumpOptions flatOut;
  flatOut.chunkSize = 4096;
  auto sent = s.instrument.plainDump(dump, flatOut);
  ASSERT_TRUE(eventually([&] { return sizeOf(at("cut.syx")) > (256 << 10); }));
  ASSERT_TRUE(s.program.expectExact(kReceiving));
  const rig::Mark before = s.program.mark();
  s.program.pressKeys(" ");
  ASSERT_TRUE(s.program.expect(kMenu));
  unsigned long reported = 0;
  char name[64] = {};
  ASSERT_EQ(std::sscanf(s.program.since(before).c_str(), "Received complete. %lu bytes written to file %63[^\n]",
                        &reported, name),
            2)
      << s.program.since(before);
  EXPECT_STREQ(name, "cut.syx.");
  EXPECT_LT(reported, dump.size()) << "the key came before the end of the dump";
  EXPECT_TRUE(sameBytes(rig::readFile(at("cut.syx")), prefix(dump, reported)));
  ASSERT_EQ(sent.wait_for(rig::scaled(30000ms)), std::future_status::ready);
  EXPECT_EQ(sizeOf(at("cut.syx")), static_cast<std::intmax_t>(reported)) << "nothing written after the end";
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
}

}  // namespace
