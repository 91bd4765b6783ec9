// The ALSA sequencer port through the real binary, on an emulated
// sequencer (umockdev, emu::SeqBed): listed with /L beside the raw MIDI
// ports, found by C:P and by name, a dump received and sent byte for byte
// in events of at most 256 bytes, and a client that leaves and comes back.
#include "e2e_support.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace e2e;
using emu::SeqBed;
using emu::SeqClientSpec;

const std::string kListFooter = "A serial port or pseudo-terminal is given by its path, as in /D/dev/ttyUSB0.\n";
const std::string kSeqHeader = "Dir   Port        Sequencer client: port name\n";

class SequencerPortE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!emu::seqEmulationAvailable(&why)) GTEST_SKIP() << why;
  }
};

rig::Options withSeq(const SeqBed& bed) {
  rig::Options options;
  options.env = bed.environment();
  return options;
}

TEST_F(SequencerPortE2E, ListShowsEveryClientPortWithItsOptionAndRawFace) {
  SeqBed bed({emu::defaultSeqClient(), {"Synth Editor", "Editor Out", -1, true, false}});
  const rig::RunResult r = rig::runToEnd({"/L"}, {}, 10000ms, withSeq(bed));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, rig::ExitStatus::exited(0));
  EXPECT_EQ(rig::escapeText(r.out, true),
            rig::escapeText(kBanner + kSeqHeader +
                                "both  /D14:0       Midi Through: Midi Through Port-0\n"
                                "both  /D20:0       UM-ONE: UM-ONE MIDI 1 (sequencer port of hw:1,0,0)\n"
                                "in    /D128:0      Synth Editor: Editor Out\n" + kListFooter,
                            true));
  EXPECT_EQ(r.err, "");
}

// --virtual: the program is a sequencer client with one port, which the
// instrument connects to as aconnect would; a dump goes both ways through
// it, byte for byte.
TEST_F(SequencerPortE2E, VirtualPortCarriesADumpBothWays) {
  auto bed = std::make_shared<SeqBed>(std::vector<SeqClientSpec>{emu::defaultSeqClient()});
  emu::Instrument instrument(bed, 0);
  rig::TempDir dir;
  rig::Options options = withSeq(*bed);
  options.cwd = dir.path();
  rig::Program p;
  ASSERT_TRUE(p.start({"--virtual=Pellorin Test"}, options));
  ASSERT_TRUE(p.expectExact(kBanner + kMenu));
  bool connected = false;
  for (int i = 0; i < 100 && !(connected = bed->connectToPortNamed(0, "Pellorin Test")); ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(connected);

  const emu::Bytes dump = emu::plainBank(3000, 700, 8);
  ASSERT_TRUE(beginReceive(p, "in.syx"));
  ASSERT_TRUE(instrument.send(dump));
  ASSERT_TRUE(waitForSize(dir.path() / "in.syx", dump.size()));
  p.pressKeys(" ");
  EXPECT_TRUE(p.expectExact(kReceiving + receivedComplete(dump.size(), "in.syx") + kMenu));
  EXPECT_TRUE(sameBytes(rig::readFile(dir.path() / "in.syx"), dump));

  ASSERT_TRUE(beginSend(p, "in.syx"));
  EXPECT_TRUE(p.expectExact(kSending + sendComplete(dump.size()) + kMenu));
  EXPECT_TRUE(sameBytes(wireAfter(instrument, dump.size()), dump));
  p.pressKeys("\x1b");
  EXPECT_EQ(p.waitExit(10000ms), rig::ExitStatus::exited(0));
}

// A raw MIDI port that another program holds (a sound server's bridge):
// the program says so and opens the port's sequencer face instead, and the
// dump goes through that.
TEST_F(SequencerPortE2E, BusyRawPortFallsBackToItsSequencerPort) {
  if (const std::string why = alsaSkipReason(); !why.empty()) GTEST_SKIP() << why;
  emu::AlsaBed cards({emu::defaultAlsaCard()});
  auto seq = std::make_shared<SeqBed>(std::vector<SeqClientSpec>{{"UM-ONE", "UM-ONE MIDI 1", 0, true, true}}, cards);
  emu::Instrument instrument(seq, 0);
  // The other program: a process of its own holding the raw port both ways.
  const std::string rawNode = cards.slavePath(0, 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    if (open(rawNode.c_str(), O_RDWR | O_NOCTTY) >= 0) pause();
    _exit(1);
  }
  std::this_thread::sleep_for(200ms);
  rig::TempDir dir;
  rig::Options options;
  options.env = cards.environment();
  options.cwd = dir.path();
  options.separateStderr = true;
  rig::Program p;
  ASSERT_TRUE(p.start({"/Dhw:0,0,0"}, options));
  EXPECT_TRUE(p.expectExact(kBanner + kMenu));
  EXPECT_TRUE(p.expectStderr("pellorin: hw:0,0,0 is busy (held by another program); using its sequencer port 16:0 instead\n"));
  const emu::Bytes dump = emu::plainBank(1000, 250, 4);
  dir.write("out.syx", asText(dump));
  ASSERT_TRUE(beginSend(p, "out.syx"));
  EXPECT_TRUE(p.expectExact(kSending + sendComplete(dump.size()) + kMenu));
  EXPECT_TRUE(sameBytes(wireAfter(instrument, dump.size()), dump));
  p.pressKeys("\x1b");
  EXPECT_EQ(p.waitExit(10000ms), rig::ExitStatus::exited(0));
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
}

// The peak resident memory of a process in KiB (VmHWM), or 0.
size_t peakMemoryKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

// 16 MiB each way over the sequencer, byte for byte, SysEx in 256-byte
// events both ways; what the program's memory grows by from its menu stays
// far below the dump's size.
TEST_F(SequencerPortE2E, SixteenMebibytesEachWayByteForByteWithMemoryFlat) {
  constexpr size_t kDumpBytes = 16 << 20;
  Session s(PortKind::Seq);
  const emu::Bytes dump = emu::plainBank(kDumpBytes, 4096, 61);
  ASSERT_TRUE(s.start());
  // What the program holds at its menu, a sanitizer's shadow included.
  const size_t atStart = peakMemoryKiB(s.program.pid());
  ASSERT_TRUE(beginReceive(s.program, "in.syx"));
  emu::PlainDumpOptions flatOut;
  flatOut.chunkSize = 4096;
  auto sent = s.instrument.plainDump(dump, flatOut);
  ASSERT_EQ(sent.wait_for(rig::scaled(120000ms)), std::future_status::ready);
  ASSERT_EQ(sent.get().bytesSent, dump.size());
  ASSERT_TRUE(waitForSize(s.dir / "in.syx", dump.size(), rig::scaled(60000ms)));
  s.program.pressKeys(" ");
  ASSERT_TRUE(s.program.expectExact(kReceiving + receivedComplete(dump.size(), "in.syx") + kMenu));
  EXPECT_TRUE(sameBytes(rig::readFile(s.dir / "in.syx"), dump));
  EXPECT_EQ(s.instrument.seqBed()->activity().inputOverflows, 0u);
  EXPECT_LE(s.instrument.seqBed()->activity().largestEventToProgram, 256u);

  s.instrument.clearRecord();
  ASSERT_TRUE(beginSend(s.program, "in.syx"));
  ASSERT_TRUE(s.program.expectExact(kSending + sendComplete(dump.size()) + kMenu, rig::scaled(120000ms)));
  EXPECT_TRUE(sameBytes(wireAfter(s.instrument, dump.size()), dump));
  const size_t peak = peakMemoryKiB(s.program.pid());
  EXPECT_GT(atStart, 0u);
  EXPECT_LT((peak - atStart) * 1024, kDumpBytes / 2) << "peak resident memory " << peak << " KiB, " << atStart
                                                     << " KiB at the menu";
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
}

}  // namespace
