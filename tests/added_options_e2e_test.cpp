// The options beyond the original program, through the real binary: /W
// pacing, /T unattended capture, /P progress line, /I dump inspection and
// /X /O Sample Dump <-> WAV conversion, and that without them nothing the
// program prints has changed.
#include "e2e_support.h"

#include "wave_files.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <optional>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using emu::Bytes;
using rig::ExitStatus;
using namespace e2e;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The drawings of the progress line and its erasures, as they reach the
// terminal; what remains is the program's own text.
const std::regex kProgressDraw(
    "(Sent|Received) [0-9]+ bytes, [0-9]+ messages, ([0-9]+ bytes/s|quiet for [0-9]+ s)"
    "(, [0-9]+ of [0-9]+ packets)?(, [0-9]+%)?(, end of data \xE2\x80\x94 press a key)?\x1b\\[K");
const std::regex kProgressErase("\r\x1b\\[K");

std::string withoutProgress(const std::string& raw) {
  std::string s = std::regex_replace(raw, kProgressDraw, "");
  s = std::regex_replace(s, kProgressErase, "");
  return rig::normalizeNewlines(s);
}

// ------------------------------------------------------------------ bad values

TEST(OptionValuesE2E, BadValueEndsWithStatusTwoBeforeThePortIsTried) {
  const std::string pause = "ERROR: /W needs a pause in milliseconds from 0 to 10000, not ";
  const std::string quiet = "ERROR: /T needs a time in seconds from 1 to 3600, not ";
  const std::string model = "ERROR: /H1 needs a model ID of two hexadecimal digits, not ";
  const std::string pair = "ERROR: /X and /O go together: /Xfrom /Oto converts a Sample Dump file to WAV or back!\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"/W"}, pause + "\"\"!\n"},
      {{"/Wx"}, pause + "\"x\"!\n"},
      {{"/W10001"}, pause + "\"10001\"!\n"},
      {{"/W-1"}, pause + "\"-1\"!\n"},
      {{"/W1.5"}, pause + "\"1.5\"!\n"},
      {{"/W99999999999999999999999"}, pause + "\"99999999999999999999999\"!\n"},
      {{"/T0"}, quiet + "\"0\"!\n"},
      {{"/T3601"}, quiet + "\"3601\"!\n"},
      {{"/T"}, quiet + "\"\"!\n"},
      {{"/T2s"}, quiet + "\"2s\"!\n"},
      {{"/I"}, "ERROR: /I needs a file name!\n"},
      {{"/X"}, "ERROR: /X needs a file name!\n"},
      {{"/Xa.syx"}, pair},
      {{"/Ob.wav"}, pair},
      {{"/Xa.syx", "/O"}, "ERROR: /O needs a file name!\n"},
      {{"/H11g"}, model + "\"1g\"!\n"},
      {{"/H1-1"}, model + "\"-1\"!\n"},
      {{"/H1zz", "/W"}, model + "\"zz\"!\n"},
      // The first bad value is the one reported.
      {{"/Wx", "/T0"}, pause + "\"x\"!\n"},
      {{"/W150", "/T0", "/I"}, quiet + "\"0\"!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(argsLine(c.args));
    rig::RunResult r = runWithoutPort(c.args);
    EXPECT_EQ(r.status, ExitStatus::exited(2));
    EXPECT_EQ(r.out, kBanner + "\n" + c.message);
    EXPECT_EQ(r.err, "");
  }
}

TEST(OptionValuesE2E, LimitsAreAcceptedAndTheMenuComesUp) {
  emu::Instrument instrument;
  for (const char* option : {"/W0", "/W10000", "/T1", "/T3600", "/P"}) {
    SCOPED_TRACE(option);
    // Input that ends at once is Esc at the menu.
    rig::RunResult r = rig::runToEnd({instrument.portOption(), option});
    EXPECT_EQ(r.status, ExitStatus::exited(0));
    EXPECT_EQ(r.out, kBanner + kMenu);
    EXPECT_EQ(r.err, "");
  }
}

// ------------------------------------------------------------------ unchanged without the options

// A receive of `dump` into bank.syx, then a send of it back, at the
// program's prompts; records what each side saw.
struct ReceiveThenSend {
  Bytes dump;
  Bytes saved;
  Bytes wire;
  std::string expectedText;
};

// With endsByItself the receive is left to end by the quiet time of /T.
void receiveThenSend(Session& s, ReceiveThenSend* run, bool endsByItself = false,
                     emu::PlainDumpOptions pace = {}) {
  const std::string name = "bank.syx";
  s.program.pressKeys("R");
  ASSERT_TRUE(s.program.expect(kSavePrompt));
  s.program.enterLine(name);
  ASSERT_TRUE(s.program.expect(kStartDump));
  auto dumped = s.instrument.plainDump(run->dump, pace);
  ASSERT_EQ(dumped.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(dumped.get().outcome, emu::DumpOutcome::Done);
  ASSERT_TRUE(s.instrument.drain(5s));
  ASSERT_TRUE(s.program.expect(kReceiving));
  if (!endsByItself) {
    // Time for the receive thread to pass the last bytes on to the file.
    std::this_thread::sleep_for(100ms);
    s.program.pressKeys(" ");
  }
  ASSERT_TRUE(s.program.expect(receivedComplete(run->dump.size(), name)));
  ASSERT_TRUE(s.program.expect(kMenu));
  run->saved = bytes(s.dir.read(name));

  s.instrument.clearRecord();
  s.program.pressKeys("S");
  ASSERT_TRUE(s.program.expect(kSendPrompt));
  s.program.enterLine(name);
  ASSERT_TRUE(s.program.expect(kStartPrompt));
  s.program.pressKeys(" ");
  ASSERT_TRUE(s.program.expect(sendComplete(run->dump.size()), 10s));
  ASSERT_TRUE(s.program.expect(kMenu));
  ASSERT_TRUE(s.instrument.waitForBytes(run->dump.size(), 5s));
  run->wire = s.instrument.received();
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));

  run->expectedText = kBanner + kMenu + kSavePrompt + name + "\n" + kStartDump + kReceiving +
                      receivedComplete(run->dump.size(), name) + kMenu + kSendPrompt + name + "\n" +
                      kStartPrompt + kSending + sendComplete(run->dump.size()) + kMenu;
}

TEST(OptionsAbsentE2E, ReceiveAndSendPrintExactlyThePlainText) {
  Session s;
  rig::Options options;
  options.separateStderr = true;
  ASSERT_TRUE(s.start({}, options));
  ReceiveThenSend run;
  run.dump = emu::plainBank(6 * 50, 50, 3);
  receiveThenSend(s, &run);
  if (HasFatalFailure()) return;
  EXPECT_EQ(run.saved, run.dump);
  EXPECT_EQ(run.wire, run.dump);
  EXPECT_EQ(s.program.transcript(), run.expectedText);
  EXPECT_EQ(s.program.stderrText(), "");
}

// ------------------------------------------------------------------ /P

TEST(ProgressE2E, LineOnATerminalsStandardErrorOnlyAndNeverInTheText) {
  struct Case {
    const char* name;
    bool stderrIsTerminal;
  };
  for (const Case& c : {Case{"stderr on the terminal", true}, Case{"stderr a pipe", false}}) {
    SCOPED_TRACE(c.name);
    Session s;
    rig::Options options;
    options.separateStderr = !c.stderrIsTerminal;
    // The pauses make the receive and the send last long enough for the
    // line to be drawn a few times; the quiet time ends the receive (a key
    // at the terminal is the concern of QuietEndE2E.KeyEndsOrAbortsTheReceive).
    ASSERT_TRUE(s.start({"/P", "/W150", "/T1"}, options));
    ReceiveThenSend run;
    run.dump = emu::plainBank(5 * 40, 40, 9);
    emu::PlainDumpOptions slow;
    slow.gap = 200ms;
    receiveThenSend(s, &run, true, slow);
    if (HasFatalFailure()) return;
    EXPECT_EQ(run.saved, run.dump);
    EXPECT_EQ(run.wire, run.dump);

    const std::string raw = s.program.rawTranscript();
    const std::string shown = s.program.transcript();
    if (c.stderrIsTerminal) {
      // Drawn with a count during the receive and with a percentage during
      // the send, each time at the start of a line or over the line before
      // (on a loaded machine the first drawing may come before any byte).
      EXPECT_TRUE(std::regex_search(raw, std::regex("(\r\n|\r\x1b\\[K)Received [1-9][0-9]* bytes, [1-9][0-9]* messages, [0-9]+ bytes/s\x1b\\[K")))
          << rig::escapeText(raw, true);
      EXPECT_TRUE(std::regex_search(raw, std::regex("(\r\n|\r\x1b\\[K)Sent [1-9][0-9]* bytes, [1-9] messages, [0-9]+ bytes/s, [0-9]+%\x1b\\[K")))
          << rig::escapeText(raw, true);
      // The program's own lines stay whole, each at the start of a line
      // or right after the line was erased...
      for (const std::string& line : {kReceiving, receivedComplete(run.dump.size(), "bank.syx"), kSending,
                                      sendComplete(run.dump.size())}) {
        const size_t at = shown.find(line);
        ASSERT_NE(at, std::string::npos) << line << rig::escapeText(shown, true);
        EXPECT_TRUE(at >= 4 && (shown[at - 1] == '\n' || shown.compare(at - 4, 4, "\r\x1b[K") == 0))
            << line << rig::escapeText(shown, true);
      }
      // ...and with the drawings and erasures taken out, the text is the
      // plain one to the byte.
      EXPECT_EQ(withoutProgress(raw), run.expectedText);
    } else {
      EXPECT_EQ(s.program.stderrText(), "");
      EXPECT_EQ(shown, run.expectedText);
      EXPECT_EQ(raw.find("\x1b["), std::string::npos);
    }
  }
}

// ------------------------------------------------------------------ /W

// Gaps between the end of one message and the start of the next as the
// instrument heard them.
std::vector<double> gapsMs(const std::vector<emu::Message>& messages) {
  std::vector<double> gaps;
  for (size_t i = 1; i < messages.size(); ++i)
    gaps.push_back(std::chrono::duration<double, std::milli>(messages[i].first - messages[i - 1].last).count());
  return gaps;
}

std::string describeGaps(const std::vector<double>& gaps) {
  std::string out;
  char one[32];
  for (double g : gaps) {
    snprintf(one, sizeof one, "%.1f ms ", g);
    out += one;
  }
  return out;
}

// Sends the file at the prompts and returns once "Send complete" is shown.
void sendFile(Session& s, const std::string& name, size_t size, rig::Millis limit) {
  s.program.pressKeys("S");
  ASSERT_TRUE(s.program.expect(kSendPrompt));
  s.program.enterLine(name);
  ASSERT_TRUE(s.program.expect(kStartPrompt));
  s.program.pressKeys(" ");
  ASSERT_TRUE(s.program.expect(kSending));
  ASSERT_TRUE(s.program.expect(sendComplete(size), limit));
  ASSERT_TRUE(s.program.expect(kMenu));
}

TEST(PacingE2E, PauseFollowsEveryMessageOnTheWireWithoutHandshake) {
  Session s;
  ASSERT_TRUE(s.start({"/W200"}));
  const Bytes bank = emu::plainBank(6 * 24, 24, 5);
  s.dir.write("bank.syx", asText(bank));
  sendFile(s, "bank.syx", bank.size(), 10s);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(s.instrument.waitForMessages(6, 5s));
  EXPECT_EQ(s.instrument.received(), bank);
  const std::vector<double> gaps = gapsMs(s.instrument.messages());
  std::printf("[ pacing ] /W200 gaps between messages: %s\n", describeGaps(gaps).c_str());
  ASSERT_EQ(gaps.size(), 5u);
  for (double g : gaps) EXPECT_GE(g, 150.0) << describeGaps(gaps);
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));
}

TEST(PacingE2E, HandshakeSendIgnoresThePause) {
  Session s;
  auto roland = std::make_shared<emu::RolandSampler>();
  roland->setModel(0x1E);
  s.instrument.setRole(roland);
  // Ten seconds after each of four messages would hold the send for half a
  // minute; under the handshake each ACK lets the next message go.
  ASSERT_TRUE(s.start({"/H11E", "/W10000"}));
  const Bytes dump = emu::joinMessages(emu::roland::dumpMessages(0x1E, emu::rolandPatchBank(2, 7)));
  s.dir.write("roland.syx", asText(dump));
  sendFile(s, "roland.syx", dump.size(), 8s);
  if (HasFatalFailure()) return;
  EXPECT_EQ(s.instrument.received(), dump);
  const auto answers = roland->answersSent();
  ASSERT_EQ(answers.size(), 4u);
  for (const Bytes& a : answers) EXPECT_EQ(a, rolandAck(0x1E));
  std::printf("[ pacing ] /H11E /W10000 gaps between messages: %s\n",
              describeGaps(gapsMs(s.instrument.messages())).c_str());
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));
}

// ------------------------------------------------------------------ /T

TEST(QuietEndE2E, PipedCaptureEndsAfterTheQuietTimeWithTheWholeDump) {
  Session s;
  rig::Options options;
  options.input = rig::Input::Pipe;
  options.inputBytes = "Rbank.syx\n";  // as from printf 'Rbank.syx\n' | pellorin /D... /T1
  options.separateStderr = true;
  ASSERT_TRUE(s.start({"/T1"}, options));
  ASSERT_TRUE(s.program.expect(kSavePrompt + kStartDump));

  // Input has ended, and no byte has come: the receive waits for the dump.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(s.program.running()) << s.program.describe();
  ASSERT_EQ(s.program.unmatched(), "");

  // Active Sensing all along, and pauses shorter than the quiet time
  // inside the dump: neither ends it early, nor keeps it going.
  s.instrument.setActiveSensing(true, 100ms);
  const Bytes bank = emu::plainBank(4 * 60, 60, 11);
  emu::PlainDumpOptions paced;
  paced.gap = 400ms;
  auto dumped = s.instrument.plainDump(bank, paced);
  ASSERT_EQ(dumped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(dumped.get().outcome, emu::DumpOutcome::Done);

  const auto status = s.program.waitExit(8s);
  s.instrument.setActiveSensing(false);
  EXPECT_EQ(status, ExitStatus::exited(0)) << s.program.describe();
  EXPECT_EQ(s.dir.read("bank.syx"), asText(bank));
  EXPECT_EQ(s.program.transcript(), kBanner + kMenu + kSavePrompt + kStartDump + kReceiving +
                                        receivedComplete(bank.size(), "bank.syx") + kMenu);
  EXPECT_EQ(s.program.stderrText(), "");
}

// With a quiet time or a progress line the receive waits for its key in a
// loop of its own; the key must still come through as a single key press.
struct KeyCase {
  const char* option;
  const char* key;
  bool kept;
};

void receiveEndedByKey(const KeyCase& c) {
  Session s;
  ASSERT_TRUE(s.start({c.option}));
  s.program.pressKeys("R");
  ASSERT_TRUE(s.program.expect(kSavePrompt));
  s.program.enterLine("bank.syx");
  ASSERT_TRUE(s.program.expect(kStartDump));
  const Bytes bank = emu::plainBank(3 * 30, 30, 4);
  auto dumped = s.instrument.plainDump(bank);
  ASSERT_EQ(dumped.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(s.program.expect(kReceiving));
  ASSERT_TRUE(s.instrument.drain(5s));
  std::this_thread::sleep_for(100ms);
  s.program.pressKeys(c.key);
  const std::string outcome = c.kept ? receivedComplete(bank.size(), "bank.syx") : kUserAbort;
  ASSERT_TRUE(s.program.expect(outcome + kMenu, 2s)) << "the raw output: " << rig::escapeText(s.program.rawTranscript());
  EXPECT_EQ(std::filesystem::exists(s.dir / "bank.syx"), c.kept);
  if (c.kept) {
    EXPECT_EQ(s.dir.read("bank.syx"), asText(bank));
  }
  EXPECT_EQ(s.quit(), ExitStatus::exited(c.kept ? 0 : 5));
}

TEST(QuietEndE2E, KeyEndsOrAbortsTheReceive) {
  for (const KeyCase& c : {KeyCase{"/T60", " ", true}, KeyCase{"/T60", "\x1b", false}, KeyCase{"/P", " ", true},
                           KeyCase{"/P", "\x1b", false}}) {
    SCOPED_TRACE(std::string(c.option) + " " + rig::escapeText(c.key));
    receiveEndedByKey(c);
  }
}

// ------------------------------------------------------------------ /I

// The files in tests/data/inspect are small dumps made by hand: a Roland
// DT1 bank of four messages (26 bytes each, model 1E), and copies of it
// with one fault each; an SDS header and three packets; a mix of makers.
TEST(InspectE2E, SummaryOfCleanAndBrokenFiles) {
  const std::string roland4 = "SysEx messages: 4\n  manufacturer 41: 4\n";
  struct Case {
    const char* file;
    std::string summary;
    int status;
  };
  const Case cases[] = {
      {"clean_roland.syx",
       "Dump file clean_roland.syx: 104 bytes.\n" + roland4 +
           "Messages cut short (no F7): 0\nBytes outside messages: 0\nChecksums that fail: 0\n"
           "The dump is clean.\n",
       0},
      // Roland 41, Korg 42, an SDS header and packet (7E), a three-byte ID.
      {"clean_mixed.syx",
       "Dump file clean_mixed.syx: 189 bytes.\nSysEx messages: 5\n"
       "  manufacturer 41: 1\n  manufacturer 42: 1\n  manufacturer 7E: 2\n  manufacturer 00 20 33: 1\n"
       "Messages cut short (no F7): 0\nBytes outside messages: 0\nChecksums that fail: 0\n"
       "The dump is clean.\n",
       0},
      // The third message's checksum is one off.
      {"bad_roland_checksum.syx",
       "Dump file bad_roland_checksum.syx: 104 bytes.\n" + roland4 +
           "Messages cut short (no F7): 0\nBytes outside messages: 0\nChecksums that fail: 1\n"
           "WARNING: The dump is not clean:\n  at byte 52: Roland checksum fails\n",
       5},
      // The second message lacks its F7, the fourth its last three bytes.
      {"cut_message.syx",
       "Dump file cut_message.syx: 100 bytes.\nSysEx messages: 2\n  manufacturer 41: 2\n"
       "Messages cut short (no F7): 2\nBytes outside messages: 0\nChecksums that fail: 0\n"
       "WARNING: The dump is not clean:\n  at byte 26: message cut short (no F7)\n"
       "  at byte 77: message cut short (no F7)\n",
       5},
      // A 00 before the first message and a note on (90 40 7F) in between.
      {"stray_bytes.syx",
       "Dump file stray_bytes.syx: 108 bytes.\n" + roland4 +
           "Messages cut short (no F7): 0\nBytes outside messages: 4\nChecksums that fail: 0\n"
           "WARNING: The dump is not clean:\n  at byte 0: a byte outside any SysEx message\n",
       5},
      // The second data packet's XOR checksum has a bit flipped.
      {"bad_sds_checksum.syx",
       "Dump file bad_sds_checksum.syx: 402 bytes.\nSysEx messages: 4\n  manufacturer 7E: 4\n"
       "Messages cut short (no F7): 0\nBytes outside messages: 0\nChecksums that fail: 1\n"
       "WARNING: The dump is not clean:\n  at byte 148: Sample Dump packet checksum fails\n",
       5},
      {"empty.syx",
       "Dump file empty.syx: 0 bytes.\nSysEx messages: 0\n"
       "Messages cut short (no F7): 0\nBytes outside messages: 0\nChecksums that fail: 0\n"
       "ERROR: No Sysex packets in this file!\n",
       5},
  };
  rig::Options options;
  options.cwd = rig::testData("inspect");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    rig::RunResult r = rig::runToEnd({kNoPort, std::string("/I") + c.file}, {}, rig::Millis{10000}, options);
    EXPECT_EQ(r.status, ExitStatus::exited(c.status));
    EXPECT_EQ(r.out, kBanner + "\n" + c.summary);
    EXPECT_EQ(r.err, "");
  }
}

TEST(InspectE2E, MissingFileAndLargeDumpAcrossReadBlocks) {
  rig::TempDir dir;
  rig::RunResult missing = rig::runToEnd({kNoPort, "/I" + (dir / "none.syx").string()});
  EXPECT_EQ(missing.status, ExitStatus::exited(5));
  EXPECT_EQ(missing.out, kBanner + "ERROR: Can't read " + (dir / "none.syx").string() + ": No such file or directory\n");

  // Messages that straddle the boundaries of the program's reads, with a
  // Roland checksum fault far into the file.
  std::vector<Bytes> messages = emu::splitSysex(emu::plainBank(50000, 1000, 2));
  Bytes roland = emu::roland::dat(0x1E, 0x100, emu::rolandPatchBank(1, 3));
  roland[roland.size() - 2] ^= 0x01;
  messages.insert(messages.begin() + 40, roland);
  const Bytes file = emu::joinMessages(messages);
  size_t rolandAt = 40 * 1000;
  dir.write("big.syx", asText(file));
  rig::Options options;
  options.cwd = dir.path();
  rig::RunResult r = rig::runToEnd({kNoPort, "/Ibig.syx"}, {}, rig::Millis{10000}, options);
  EXPECT_EQ(r.status, ExitStatus::exited(5));
  EXPECT_EQ(r.out, kBanner + "\nDump file big.syx: " + std::to_string(file.size()) +
                       " bytes.\nSysEx messages: 51\n  manufacturer 41: 1\n  manufacturer 7D: 50\n"
                       "Messages cut short (no F7): 0\nBytes outside messages: 0\nChecksums that fail: 1\n"
                       "WARNING: The dump is not clean:\n  at byte " +
                       std::to_string(rolandAt) + ": Roland checksum fails\n");
}

// ------------------------------------------------------------------ /X /O

#ifdef HAVE_SNDFILE_IN_TESTS

using namespace wavefile;

rig::RunResult convert(const rig::TempDir& dir, const std::string& from, const std::string& to) {
  rig::Options options;
  options.cwd = dir.path();
  return rig::runToEnd({kNoPort, "/X" + from, "/O" + to}, {}, rig::Millis{10000}, options);
}

TEST(ConvertE2E, WavToSampleDumpAndBackKeepsEverySample) {
  struct Case {
    int bits;
    int subtype;
    size_t length;  // none a whole number of packets
    int rate;
  };
  // 60, 40 and 30 samples to a packet; a last packet nearly empty, and a
  // dump of a single packet, are where samples went missing.
  const Case cases[] = {
      {8, SF_FORMAT_PCM_U8, 333, 22050},  {16, SF_FORMAT_PCM_16, 401, 44100}, {16, SF_FORMAT_PCM_16, 333, 32000},
      {24, SF_FORMAT_PCM_24, 301, 48000}, {16, SF_FORMAT_PCM_16, 25, 22050},  {8, SF_FORMAT_PCM_U8, 7, 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.length) + " samples");
    rig::TempDir dir;
    Wave in{c.rate, 1, c.subtype, someSamples(c.length, c.bits, static_cast<uint32_t>(c.length))};
    ASSERT_TRUE(writeWav(dir / "in.wav", in));

    rig::RunResult toSds = convert(dir, "in.wav", "sample.syx");
    EXPECT_EQ(toSds.status, ExitStatus::exited(0));
    EXPECT_EQ(toSds.out, kBanner + "Converted in.wav: " + std::to_string(c.length) + " samples of " +
                             std::to_string(c.bits) + " bits at " + std::to_string(c.rate) +
                             " Hz, into sample.syx.\n");

    // The dump file, read with the emulator's own Sample Dump code.
    const Bytes sds = bytes(dir.read("sample.syx"));
    const size_t perPacket = emu::sds::kPacketData / emu::sds::bytesPerWord(static_cast<uint8_t>(c.bits));
    const size_t packets = (c.length + perPacket - 1) / perPacket;
    ASSERT_EQ(sds.size(), emu::sds::kHeaderSize + packets * emu::sds::kPacketSize);
    const Bytes header(sds.begin(), sds.begin() + emu::sds::kHeaderSize);
    EXPECT_EQ(Bytes(header.begin(), header.begin() + 4), (Bytes{0xF0, 0x7E, 0x00, 0x01}));
    EXPECT_EQ(header.back(), 0xF7);
    EXPECT_EQ(header[6], c.bits);
    EXPECT_EQ(emu::sds::get21(std::span<const uint8_t>(header).subspan(10, 3)), c.length) << "length in words";
    Bytes data;
    for (size_t p = 0; p < packets; ++p) {
      const auto at = sds.begin() + static_cast<std::ptrdiff_t>(emu::sds::kHeaderSize + p * emu::sds::kPacketSize);
      const Bytes packet(at, at + emu::sds::kPacketSize);
      EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 4), (Bytes{0xF0, 0x7E, 0x00, 0x02})) << "packet " << p;
      EXPECT_EQ(packet[4], p & 0x7F);
      EXPECT_TRUE(emu::sds::packetChecksumOk(packet)) << "packet " << p;
      EXPECT_EQ(packet.back(), 0xF7);
      data.insert(data.end(), packet.begin() + 5, packet.begin() + 125);
    }
    std::vector<uint32_t> expectedWords;
    for (int v : in.frames) expectedWords.push_back(asWord(v, c.bits));
    EXPECT_EQ(emu::sds::decodeWords(data, static_cast<uint8_t>(c.bits), c.length), expectedWords);

    rig::RunResult toWav = convert(dir, "sample.syx", "out.wav");
    EXPECT_EQ(toWav.status, ExitStatus::exited(0));
    EXPECT_EQ(toWav.err, "");
    auto out = readWav(dir / "out.wav");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->channels, 1);
    EXPECT_EQ(out->subtype, c.subtype);
    // The dump keeps the period in whole nanoseconds, and the rate comes
    // back as it was.
    EXPECT_EQ(out->rate, c.rate);
    EXPECT_EQ(out->frames, in.frames);
    EXPECT_EQ(toWav.out, kBanner + "Converted Sample Dump: " + std::to_string(c.length) + " samples of " +
                             std::to_string(c.bits) + " bits at " + std::to_string(out->rate) +
                             " Hz, into out.wav.\n");
  }
}

TEST(ConvertE2E, RefusesWhatIsNoMonoSample) {
  rig::TempDir dir;
  Wave stereo{44100, 2, SF_FORMAT_PCM_16, someSamples(2 * 100, 16, 3)};
  ASSERT_TRUE(writeWav(dir / "stereo.wav", stereo));
  dir.write("bank.syx", asText(emu::plainBank(200, 50)));
  struct Case {
    const char* from;
    std::string message;
  };
  const Case cases[] = {
      {"stereo.wav", "ERROR: A Sample Dump holds one channel; this file has more: stereo.wav!\n"},
      {"bank.syx", "ERROR: There is no Sample Dump in bank.syx, only 4 other SysEx messages!\n"},
      {"none.wav", "ERROR: Can't read none.wav: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    rig::RunResult r = convert(dir, c.from, "out.syx");
    EXPECT_EQ(r.status, ExitStatus::exited(5));
    EXPECT_EQ(r.out, kBanner + c.message);
    EXPECT_FALSE(std::filesystem::exists(dir / "out.syx"));
  }
}

TEST(ConvertE2E, SampleReceivedFromTheSamplerBecomesTheSameWav) {
  Session s;
  auto sampler = std::make_shared<emu::SdsSampler>();
  emu::sds::Sample sample = emu::sds::makeSample(250, 16, 17);
  sample.periodNs = 31250;  // 32 kHz
  sampler->setSample(sample);
  s.instrument.setRole(sampler);
  ASSERT_TRUE(s.start({"/H2"}));
  s.program.pressKeys("R");
  ASSERT_TRUE(s.program.expect(kSavePrompt));
  s.program.enterLine("wave.syx");
  ASSERT_TRUE(s.program.expect(kWavePrompt));
  s.program.enterLine("1");
  ASSERT_TRUE(s.program.expect(kReceiving));
  ASSERT_TRUE(sampler->waitForDumps(1, 10s));
  EXPECT_EQ(sampler->dumps()[0].outcome, emu::DumpOutcome::Done);
  std::this_thread::sleep_for(100ms);
  s.program.pressKeys(" ");
  const size_t size = emu::sds::kHeaderSize + 7 * emu::sds::kPacketSize;
  ASSERT_TRUE(s.program.expect(receivedComplete(size, "wave.syx")));
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));

  rig::RunResult r = convert(s.dir, "wave.syx", "wave.wav");
  EXPECT_EQ(r.status, ExitStatus::exited(0));
  EXPECT_EQ(r.out, kBanner + "Converted Sample Dump: 250 samples of 16 bits at 32000 Hz, into wave.wav.\n");
  auto wav = readWav(s.dir / "wave.wav");
  ASSERT_TRUE(wav.has_value());
  EXPECT_EQ(wav->rate, 32000);
  EXPECT_EQ(wav->subtype, SF_FORMAT_PCM_16);
  std::vector<uint32_t> words;
  for (int v : wav->frames) words.push_back(asWord(v, 16));
  EXPECT_EQ(words, sample.words);
}

#endif  // HAVE_SNDFILE_IN_TESTS

}  // namespace
