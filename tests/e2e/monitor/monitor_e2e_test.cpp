// /M, the MIDI monitor, through the real binary: what the emulated
// instrument sends shows as one exact line per SysEx message, the rest as
// counts once a second; a request goes out first; Esc, the end of a
// script's input or /T's quiet time end it, and it writes no file.
#include "e2e_support.h"

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

using namespace std::chrono_literals;
using emu::Bytes;
namespace fs = std::filesystem;
using namespace e2e;

std::string monitorHeader(const std::string& port, bool quietEnds = false) {
  return "\nMIDI monitor on " + port +
         ": a line per SysEx message (time, length, maker, what it is,\n"
         "first bytes), a line per second for other messages. " +
         (quietEnds ? "Esc, or quiet, ends it.\n" : "Esc ends it.\n");
}

std::string monitorEnded(size_t messages, size_t bytes) {
  return "Monitor ended: " + std::to_string(messages) + (messages == 1 ? " SysEx message, " : " SysEx messages, ") +
         std::to_string(bytes) + " bytes in all.\n";
}

constexpr unsigned short kWideTerminal = 400;

const std::string kNothingCame = "ERROR: Nothing came in from the MIDI port!\n";

// The first 16 bytes as the monitor shows them.
std::string shownBytes(const Bytes& m) {
  std::string out;
  char two[4];
  for (size_t i = 0; i < m.size() && i < 16; ++i) {
    snprintf(two, sizeof two, i == 0 ? "%02X" : " %02X", m[i]);
    out += two;
  }
  return m.size() > 16 ? out + " ..." : out;
}

// A message's line after its time: its length, then what it is, then its bytes.
std::string lineTail(const Bytes& m, const std::string& what) {
  char length[16];
  snprintf(length, sizeof length, "%8zu", m.size());
  return std::string(" ") + length + " bytes  " + what + "  " + shownBytes(m) + "\n";
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes withChecksumOff(Bytes m) {
  m[m.size() - 2] = static_cast<uint8_t>((m[m.size() - 2] + 5) & 0x7F);
  return m;
}

class MonitorE2E : public ::testing::Test {
 protected:
  Session s;

  ::testing::AssertionResult startMonitor(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {s.instrument.portOption(), "/M"};
    args.insert(args.end(), extra.begin(), extra.end());
    // A terminal wide enough for every line whole: the lines cut to a
    // narrow one are shown by OnATerminalEachLineFitsItsWidth.
    rig::Options options = inDir(s.dir.path());
    options.cols = kWideTerminal;
    if (auto started = s.program.start(args, options); !started) return started;
    return s.program.expectExact(kBanner + monitorHeader(s.instrument.portOption().substr(2)));
  }

  bool dirIsEmpty() const { return fs::is_empty(s.dir.path()); }
};

struct Shown {
  Bytes message;
  std::string what;
};

TEST_F(MonitorE2E, EachKnownMessageShowsWhatItIs) {
  const emu::Bytes four = {0x01, 0x02, 0x03, 0x04};
  emu::sds::Sample sample;
  sample.wave = 5;
  sample.words.assign(100, 0x8000);
  sample.loopStart = 10;
  sample.loopEnd = 90;
  sample.loopType = emu::sds::kLoopForward;
  Bytes packet(120, 0x11);
  const Bytes goodPacket = emu::sds::packet(7, packet);
  Bytes badPacket = goodPacket;
  badPacket[125] ^= 0x01;
  // Longer than the monitor keeps: the checksum is still judged.
  const Bytes longData(300, 0x21);
  const Bytes longDt1 = emu::roland::dat(0x16, 0, longData, 0x10, emu::roland::kDT1);
  const std::vector<Shown> table = {
      {longDt1, "Roland (41)  DT1, model 16, device 10, address 00 00 00, 300 data bytes, checksum right"},
      {withChecksumOff(longDt1),
       "Roland (41)  DT1, model 16, device 10, address 00 00 00, 300 data bytes, checksum wrong (59, the right one "
       "is 54)"},
      {emu::roland::dat(0x16, 0x100, four, 0x10, emu::roland::kDT1),
       "Roland (41)  DT1, model 16, device 10, address 00 02 00, 4 data bytes, checksum right"},
      {withChecksumOff(emu::roland::dat(0x1E, 0, four)),
       "Roland (41)  DAT, model 1E, device 00, address 00 00 00, 4 data bytes, checksum wrong (7B, the right one is 76)"},
      {emu::roland::wsd(0x1E, 0, 0x40),
       "Roland (41)  WSD, model 1E, device 00, address 00 00 00, size 00 00 40, checksum right"},
      {Bytes{0xF0, 0x41, 0x00, 0x1E, 0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x40, 0xF7},
       "Roland (41)  RQD, model 1E, device 00, address 00 00 00, size 00 00 40, checksum right"},
      {emu::roland::handshake(emu::roland::kACK, 0x1E), "Roland (41)  ACK, model 1E, device 00"},
      {emu::roland::handshake(emu::roland::kEOD, 0x1E), "Roland (41)  EOD, model 1E, device 00"},
      {emu::roland::handshake(emu::roland::kERR, 0x10, 0x11), "Roland (41)  ERR, model 10, device 11"},
      {emu::roland::handshake(emu::roland::kRJC, 0x1E), "Roland (41)  RJC, model 1E, device 00"},
      {emu::sds::header(sample),
       "Universal Non-Real Time (7E)  Sample Dump header, channel 00, sample 5, 16 bits, 48000 Hz (20833 ns), "
       "100 words, loop 10 to 90 forward"},
      {goodPacket, "Universal Non-Real Time (7E)  Sample Dump packet 7, channel 00, checksum right"},
      {badPacket, "Universal Non-Real Time (7E)  Sample Dump packet 7, channel 00, checksum wrong"},
      {emu::sds::handshake(emu::sds::kAck, 7), "Universal Non-Real Time (7E)  Sample Dump ACK, channel 00, packet 7"},
      {emu::sds::handshake(emu::sds::kNak, 8), "Universal Non-Real Time (7E)  Sample Dump NAK, channel 00, packet 8"},
      {emu::sds::handshake(emu::sds::kCancel, 9, 3),
       "Universal Non-Real Time (7E)  Sample Dump CANCEL, channel 03, packet 9"},
      {emu::sds::handshake(emu::sds::kWait, 1), "Universal Non-Real Time (7E)  Sample Dump WAIT, channel 00, packet 1"},
      {emu::sds::request(300), "Universal Non-Real Time (7E)  Sample Dump request, channel 00, sample 300"},
      {Bytes{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, "Universal Non-Real Time (7E)  Identity Request, channel 7F"},
      {Bytes{0xF0, 0x7E, 0x10, 0x06, 0x02, 0x42, 0x19, 0x01, 0x02, 0x00, 0x03, 0x04, 0x05, 0x06, 0xF7},
       "Universal Non-Real Time (7E)  Identity Reply: Korg (42), family 0119, member 0002, version 03 04 05 06"},
      {Bytes{0xF0, 0x7E, 0x7F, 0x06, 0x02, 0x00, 0x20, 0x29, 0x00, 0x01, 0x02, 0x03, 0x01, 0x00, 0x00, 0x09, 0xF7},
       "Universal Non-Real Time (7E)  Identity Reply: Focusrite / Novation (00 20 29), family 0100, member 0302, "
       "version 01 00 00 09"},
      {Bytes{0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7}, "Yamaha (43)"},
      {Bytes{0xF0, 0x00, 0x00, 0x0E, 0x01, 0xF7}, "Alesis (00 00 0E)"},
      {Bytes{0xF0, 0x00, 0x20, 0x7F, 0x01, 0xF7}, "unknown (00 20 7F)"},
  };
  ASSERT_TRUE(startMonitor());
  size_t bytes = 0;
  for (const Shown& shown : table) {
    ASSERT_TRUE(s.instrument.send(shown.message));
    ASSERT_TRUE(s.program.expect(lineTail(shown.message, shown.what))) << shown.what;
    bytes += shown.message.size();
  }
  // A message that another status byte cuts short shows as such; the note
  // that cut it is counted with the rest.
  const Bytes cut = {0xF0, 0x47, 0x00, 0x10, 0x20};
  ASSERT_TRUE(s.instrument.send(concat(cut, Bytes{0x90, 0x40, 0x7F})));
  ASSERT_TRUE(s.program.expect(lineTail(cut, "Akai (47)  cut short (no F7)")));
  ASSERT_TRUE(s.program.expect("s  1 Note On (channel 1)\n", rig::scaled(3000ms)));
  s.program.pressKeys("\x1b");
  EXPECT_TRUE(s.program.expectExact(monitorEnded(table.size() + 1, bytes + cut.size() + 3)));
  EXPECT_EQ(s.program.waitExit(rig::scaled(5000ms)), rig::ExitStatus::exited(0));
  EXPECT_TRUE(dirIsEmpty());
}

// The Roland formats of real patch libraries: the old one (Juno-106,
// MKS-50, JX-8P: an operation code, no device, model or checksum) named by
// its operation, model IDs of more than one byte read whole with the
// command after them and the checksum judged, an Identity Reply with no
// body; and a message still open when the monitor ends is shown cut short.
TEST_F(MonitorE2E, RolandFormatsAreReadAsRolandDefinesThemAndAnOpenMessageShowsCutShortAtTheEnd) {
  Bytes junoPatch = {0xF0, 0x41, 0x30, 0x00, 0x12};
  for (int i = 0; i < 18; ++i) junoPatch.push_back(static_cast<uint8_t>(0x10 + i));
  junoPatch.push_back(0xF7);
  const Bytes jdxiDt1 = {0xF0, 0x41, 0x10, 0x00, 0x00, 0x00, 0x0E, 0x12, 0x19, 0x01, 0x20, 0x00,
                         0x03, 0x40, 0x40, 0x7F, 0x00, 0x44, 0xF7};
  Bytes jdxiBad = jdxiDt1;
  jdxiBad[12] ^= 0x04;
  const std::vector<Shown> table = {
      {junoPatch, "Roland (41)  APR (old format), channel 1, patch 12"},
      {Bytes{0xF0, 0x41, 0x31, 0x02, 0x00, 0x11, 0x22, 0xF7}, "Roland (41)  APR (old format), channel 3, manual mode"},
      {Bytes{0xF0, 0x41, 0x32, 0x00, 0x05, 0x40, 0xF7}, "Roland (41)  IPR (old format), channel 1"},
      {Bytes{0xF0, 0x41, 0x35, 0x00, 0x23, 0x20, 0x01, 0x10, 0x20, 0x30, 0xF7},
       "Roland (41)  APR (old format), channel 1, format 23"},
      {Bytes{0xF0, 0x41, 0x37, 0x0F, 0x24, 0x30, 0x01, 0x10, 0x20, 0xF7},
       "Roland (41)  BLD (old format), channel 16, format 24"},
      {jdxiDt1, "Roland (41)  DT1, model 00 00 00 0E, device 10, address 19 01 20 00, 5 data bytes, checksum right"},
      {jdxiBad,
       "Roland (41)  DT1, model 00 00 00 0E, device 10, address 19 01 20 00, 5 data bytes, checksum wrong (44, the "
       "right one is 40)"},
      {Bytes{0xF0, 0x41, 0x10, 0x00, 0x00, 0x00, 0x0E, 0x11, 0x19, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x26, 0xF7},
       "Roland (41)  RQ1, model 00 00 00 0E, device 10, address 19 01 00 00, size 00 00 00 40, checksum right"},
      {Bytes{0xF0, 0x41, 0x10, 0x00, 0x10, 0x12, 0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x6A, 0xF7},
       "Roland (41)  DT1, model 00 10, device 10, address 10 00 00 00, 3 data bytes, checksum right"},
      {Bytes{0xF0, 0x41, 0x10, 0x00, 0x00, 0x00, 0x0E, 0x43, 0xF7}, "Roland (41)  ACK, model 00 00 00 0E, device 10"},
      // The JV-1080's addresses are four bytes long too.
      {Bytes{0xF0, 0x41, 0x10, 0x6A, 0x12, 0x01, 0x00, 0x00, 0x00, 0x05, 0x7A, 0xF7},
       "Roland (41)  DT1, model 6A, device 10, address 01 00 00 00, 1 data bytes, checksum right"},
      {Bytes{0xF0, 0x7E, 0x7F, 0x06, 0x02, 0xF7},
       "Universal Non-Real Time (7E)  Identity Reply, channel 7F, with no maker's ID"},
  };
  ASSERT_TRUE(startMonitor());
  size_t bytes = 0;
  for (const Shown& shown : table) {
    ASSERT_TRUE(s.instrument.send(shown.message));
    ASSERT_TRUE(s.program.expect(lineTail(shown.message, shown.what))) << shown.what;
    bytes += shown.message.size();
  }
  const Bytes open = {0xF0, 0x41, 0x10, 0x16, 0x12, 0x00, 0x00};
  ASSERT_TRUE(s.instrument.send(open));
  ASSERT_TRUE(s.program.waitQuiet(300ms));
  s.program.pressKeys("\x1b");
  EXPECT_TRUE(s.program.expect(lineTail(open, "Roland (41)  cut short (no F7)")));
  EXPECT_TRUE(s.program.expectExact(monitorEnded(table.size() + 1, bytes + open.size())));
  EXPECT_EQ(s.program.waitExit(rig::scaled(5000ms)), rig::ExitStatus::exited(0));
}

TEST_F(MonitorE2E, ChannelAndRealTimeBytesAreCountedOnOneLineASecondAndTheQuietCostsNothing) {
  ASSERT_TRUE(startMonitor());
  const auto started = std::chrono::steady_clock::now();
  // Running status carries the second note; clock and Active Sensing come
  // in the middle of a message without cutting it.
  const Bytes dt1 = emu::roland::dat(0x16, 0, Bytes{0x05}, 0x10, emu::roland::kDT1);
  Bytes stream = {0x90, 0x3C, 0x40, 0x3E, 0x40, 0x89, 0x3C, 0x00, 0xB9, 0x07, 0x64, 0xF8, 0xF8};
  stream.insert(stream.end(), dt1.begin(), dt1.begin() + 4);
  stream.push_back(0xF8);
  stream.push_back(0xFE);
  stream.insert(stream.end(), dt1.begin() + 4, dt1.end());
  ASSERT_TRUE(s.instrument.send(stream));
  ASSERT_TRUE(s.program.expect(lineTail(dt1, "Roland (41)  DT1, model 16, device 10, address 00 00 00, 1 data bytes, checksum right")));
  ASSERT_TRUE(s.program.expect("s  1 Note Off, 2 Note On, 1 Control Change, 3 Clock, 1 Active Sensing (channel 1 10)\n",
                               rig::scaled(3000ms)));
  // The counts wait for their second to be over.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  ASSERT_TRUE(s.program.waitQuiet(300ms));
  const double before = s.program.cpuSeconds();
  std::this_thread::sleep_for(2s);
  const double after = s.program.cpuSeconds();
  // A guard, not a measurement: a program that polls shows far more.
  EXPECT_LT(after - before, 0.05);
  EXPECT_TRUE(s.program.expectNoMoreOutput());
  s.program.pressKeys("\x1b");
  EXPECT_TRUE(s.program.expectExact(monitorEnded(1, stream.size())));
  EXPECT_EQ(s.program.waitExit(rig::scaled(5000ms)), rig::ExitStatus::exited(0));
}

TEST_F(MonitorE2E, WithARequestTheIdentityReplySaysWhatIsConnected) {
  auto sampler = std::make_shared<emu::RolandSampler>(rolandModel(0x1E));
  s.instrument.setRole(sampler);
  ASSERT_TRUE(startMonitor({"/QF07E7F0601F7"}));
  ASSERT_TRUE(s.program.expectExact("Sending the request: 1 message, 6 bytes.\n"));
  const Bytes reply = {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x41, 0x1E, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xF7};
  ASSERT_TRUE(s.program.expect(lineTail(
      reply, "Universal Non-Real Time (7E)  Identity Reply: Roland (41), family 001E, member 0000, version 01 00 00 00")));
  EXPECT_EQ(s.heard(), std::vector<Bytes>{Bytes({0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7})});
  s.program.pressKeys("\x1b");
  EXPECT_TRUE(s.program.expectExact(monitorEnded(1, reply.size())));
  EXPECT_EQ(s.program.waitExit(rig::scaled(5000ms)), rig::ExitStatus::exited(0));
  EXPECT_TRUE(dirIsEmpty());
}

// On a terminal each line is cut to its width, so that none wraps, and a
// window made wider is followed from the next line on; the counts' line
// too. (In a pipe the lines stay whole: AScriptsMonitorEnds... below.)
TEST_F(MonitorE2E, OnATerminalEachLineFitsItsWidth) {
  const std::string port = s.instrument.portOption();
  rig::Options options = inDir(s.dir.path());
  options.cols = 40;
  ASSERT_TRUE(s.program.start({port, "/M"}, options));
  ASSERT_TRUE(s.program.expectExact(kBanner + monitorHeader(port.substr(2))));
  // Each line starts with its time, "%9.3f s", before its tail.
  constexpr size_t timeColumns = 11;
  const Bytes dt1 = emu::roland::dat(0x16, 0, Bytes(20, 0x01), 0x10, emu::roland::kDT1);
  const std::string what = "Roland (41)  DT1, model 16, device 10, address 00 00 00, 20 data bytes, checksum right";
  ASSERT_TRUE(s.instrument.send(dt1));
  ASSERT_TRUE(s.program.expect(lineTail(dt1, what).substr(0, 40 - timeColumns) + "\n"));
  s.program.resize(24, 60);
  ASSERT_TRUE(s.program.waitQuiet(200ms));
  ASSERT_TRUE(s.instrument.send(dt1));
  ASSERT_TRUE(s.program.expect(lineTail(dt1, what).substr(0, 60 - timeColumns) + "\n"));
  s.program.resize(24, 20);
  ASSERT_TRUE(s.program.waitQuiet(200ms));
  ASSERT_TRUE(s.instrument.send(Bytes{0x90, 0x40, 0x7F}));
  // "    1.234 s  1 Note On (channel 1)"
  ASSERT_TRUE(s.program.expect(" s  1 Note \n", rig::scaled(3000ms)));
  s.program.pressKeys("\x1b");
  EXPECT_TRUE(s.program.expectExact(monitorEnded(2, 2 * dt1.size() + 3)));
  EXPECT_EQ(s.program.waitExit(rig::scaled(5000ms)), rig::ExitStatus::exited(0));
}

// Esc while a paced request waits between its messages ends the monitor
// at once, and the rest of the request never goes out.
TEST_F(MonitorE2E, EscDuringAPacedRequestEndsItAtOnce) {
  const Bytes identity = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
  ASSERT_TRUE(startMonitor({"/W10000", "/QF07E7F0601F7F07E7F0601F7"}));
  ASSERT_TRUE(s.program.expectExact("Sending the request: 2 messages, 12 bytes.\n"));
  ASSERT_TRUE(s.instrument.waitForMessages(1, rig::scaled(5000ms)));
  std::this_thread::sleep_for(500ms);
  s.program.pressKeys("\x1b");
  // Well inside the 10 s pause.
  EXPECT_TRUE(s.program.expectExact(monitorEnded(0, 0) + kNothingCame, 3000ms));
  EXPECT_EQ(s.program.waitExit(rig::scaled(5000ms)), rig::ExitStatus::exited(5));
  EXPECT_EQ(s.heard(), std::vector<Bytes>{identity});
}

// In a script: the end of input ends the monitor, unless /T lets it run
// until the port has been quiet that long; nothing at all coming is status 5.
TEST_F(MonitorE2E, AScriptsMonitorEndsAtTheEndOfInputOrAfterTheQuietTime) {
  const std::string port = s.instrument.portOption();
  rig::RunResult r = rig::runToEnd({port, "/M"}, {}, 10000ms, inDir(s.dir.path()));
  EXPECT_EQ(r.status, rig::ExitStatus::exited(5));
  EXPECT_EQ(r.out, kBanner + monitorHeader(port.substr(2)) + monitorEnded(0, 0) + kNothingCame);

  s.instrument.setRole(std::make_shared<emu::RolandSampler>(rolandModel(0x10)));
  r = rig::runToEnd({port, "/M", "/T1", "/QF07E7F0601F7"}, {}, 10000ms, inDir(s.dir.path()));
  EXPECT_EQ(r.status, rig::ExitStatus::exited(0));
  const Bytes reply = {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x41, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xF7};
  const std::string start = kBanner + monitorHeader(port.substr(2), true) + "Sending the request: 1 message, 6 bytes.\n";
  EXPECT_EQ(r.out.substr(0, start.size()), start);
  const std::string tail =
      lineTail(reply, "Universal Non-Real Time (7E)  Identity Reply: Roland (41), family 0010, member 0000, version "
                      "01 00 00 00") +
      monitorEnded(1, reply.size());
  EXPECT_TRUE(r.out.ends_with(tail)) << r.out;

  r = rig::runToEnd({port, "/M", "/T1"}, {}, 10000ms, inDir(s.dir.path()));
  EXPECT_EQ(r.status, rig::ExitStatus::exited(5));
  EXPECT_EQ(r.out, kBanner + monitorHeader(port.substr(2), true) + monitorEnded(0, 0) + kNothingCame);
  EXPECT_TRUE(dirIsEmpty());
}

// The monitor reads the port without a transfer thread: a port that goes
// away under it is said to be gone all the same, once.
TEST_F(MonitorE2E, APortThatGoesAwayIsSaidToBeGoneOnce) {
  ASSERT_TRUE(startMonitor());
  s.instrument.hangUp();
  EXPECT_TRUE(s.program.expectExact(kPortGone));
  s.program.pressKeys("\x1b");
  EXPECT_TRUE(s.program.expectExact(monitorEnded(0, 0) + kNothingCame));
  EXPECT_EQ(s.program.waitExit(rig::scaled(5000ms)), rig::ExitStatus::exited(5));
  EXPECT_TRUE(dirIsEmpty());
}

// What the monitor counts, and that anything coming in, SysEx or not, is
// a monitor that saw something (status 0).
struct CountCase {
  std::string name;
  Bytes stream;
  std::string counts;  // the counts' line after its time
};

void PrintTo(const CountCase& c, std::ostream* out) { *out << c.name; }

class MonitorCountsE2E : public MonitorE2E, public ::testing::WithParamInterface<CountCase> {};

TEST_P(MonitorCountsE2E, CountsEachMessageOnceAndEndsWithStatus0) {
  const CountCase& c = GetParam();
  ASSERT_TRUE(startMonitor());
  ASSERT_TRUE(s.instrument.send(c.stream));
  ASSERT_TRUE(s.program.expect(" s  " + c.counts + "\n", rig::scaled(3000ms)));
  EXPECT_TRUE(s.program.expectNoMoreOutput());
  s.program.pressKeys("\x1b");
  EXPECT_TRUE(s.program.expectExact(monitorEnded(0, c.stream.size())));
  EXPECT_EQ(s.program.waitExit(rig::scaled(5000ms)), rig::ExitStatus::exited(0));
  EXPECT_TRUE(dirIsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    MonitorE2E, MonitorCountsE2E,
    ::testing::Values(
        // Channel Pressure has one data byte: the Note On after it is whole.
        CountCase{"ChannelPressureThenNoteOn", {0xD0, 0x40, 0x90, 0x3C, 0x40}, "1 Note On, 1 Channel Pressure (channel 1)"},
        CountCase{"OnlyClock", {0xF8, 0xF8, 0xF8}, "3 Clock"}),
    [](const ::testing::TestParamInfo<CountCase>& param) { return param.param.name; });

// The monitor's reader is a thread of its own: when it cannot be made, the
// program cannot go on (status 99), and gives the terminal back.
TEST(MonitorThreadE2E, AReaderThatCannotStartEndsWithStatus99) {
  Session s;
  rig::Options options = inDir(s.dir.path());
  const char* asan = getenv("ASAN_OPTIONS");
  options.env = {std::string("LD_PRELOAD=") + PELLORIN_FAIL_THREAD_SHIM, "PELLORIN_FAIL_PTHREAD_CREATE=1",
                 std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                     "verify_asan_link_order=0"};
  ASSERT_TRUE(s.program.start({s.instrument.portOption(), "/M"}, options));
  EXPECT_TRUE(s.program.expectExact(kBanner + monitorHeader(s.instrument.portOption().substr(2)) +
                                        "ERROR: Can't start MIDI Receive thread!\n",
                                    10000ms));
  EXPECT_EQ(s.program.waitExit(10000ms), rig::ExitStatus::exited(99)) << s.program.describe();
  EXPECT_TRUE(s.program.expectNoMoreOutput(100ms));
  EXPECT_TRUE(s.program.terminalRestored());
  EXPECT_TRUE(s.instrument.received().empty());
}

TEST(MonitorOptionsE2E, MonitorGoesWithNeitherReceiveNorSend) {
  for (const char* other : {"/Rx.syx", "/Sx.syx"}) {
    const rig::RunResult r = rig::runToEnd({"/D/nonexistent/port", "/M", other});
    EXPECT_EQ(r.status, rig::ExitStatus::exited(2)) << other;
    EXPECT_EQ(r.out, kBanner + "\nERROR: /M goes with neither /R nor /S: the monitor only shows what comes in!\n");
  }
}

}  // namespace
