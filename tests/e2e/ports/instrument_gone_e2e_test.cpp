// An instrument that goes away (the cable's far end closed) or stops
// taking bytes in the middle of a transfer, through the real binary: the
// transfer fails as it is, no new file is left, and the program still
// ends when asked, also while a send is stuck on a port nobody reads.
#include "e2e_support.h"
#include "e2e/bytes_of.h"
#include "e2e/own_pty.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using emu::Bytes;
using rig::ExitStatus;
namespace fs = std::filesystem;
using namespace e2e;

const std::string kDriverFailed = "ERROR: Driver didn't output MIDI byte! Send is aborted.\n";

// ---------------------------------------------------------------------------
// The instrument goes away: the cable's far end is closed.

TEST(HangUpE2E, SendFailsAsAWriteFailure) {
  const Bytes file = emu::plainBank(4 << 20, 1024, 3);
  Session s;
  s.dir.write("big.syx", asText(file));
  s.instrument.setRole(std::make_shared<SlowReader>());
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(beginSend(s.program, "big.syx"));
  ASSERT_TRUE(s.program.expectExact(kSending));
  ASSERT_TRUE(s.instrument.waitForBytes(16 << 10, rig::scaled(5000ms)));
  s.instrument.hangUp();
  EXPECT_TRUE(s.program.expectExact(kPortGone + kDriverFailed + kMenu, 10000ms));
  const Bytes heard = s.instrument.received();
  EXPECT_TRUE(sameBytes(heard, prefix(file, heard.size()))) << "what did arrive is the start of the file";
  EXPECT_TRUE(s.program.expectNoMoreOutput());
  EXPECT_EQ(s.quit(), ExitStatus::exited(5));
}

struct HangUpCase {
  std::string name;
  std::string option;  // empty: no handshake
  std::string key;     // what ends the receive
};

void PrintTo(const HangUpCase& c, std::ostream* out) { *out << c.name; }

class HangUpDuringReceive : public ::testing::TestWithParam<HangUpCase> {};

// Gone in the middle of a message: the screen says so at once, and the
// receive waits, asleep, for the user's key, which ends it as the failure
// it is: no new file is left.
TEST_P(HangUpDuringReceive, WaitsAsleepForTheKey) {
  const HangUpCase& c = GetParam();
  const Bytes whole = emu::plainBank(600, 200, 5);
  const Bytes half = prefix(emu::plainBank(200, 200, 6), 100);
  Session s;
  ASSERT_TRUE(s.start(c.option.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.option}));
  if (c.option == "/H2") {
    ASSERT_TRUE(requestWave(s.program, "cut.syx", "1"));
  } else {
    ASSERT_TRUE(beginReceive(s.program, "cut.syx"));
  }
  // An ACK for each whole message under a handshake, after the dump request.
  const size_t fromProgram = c.option.empty() ? 0 : c.option == "/H2" ? 4 : 3;
  ASSERT_TRUE(s.instrument.send(whole));
  ASSERT_TRUE(s.instrument.send(half));
  ASSERT_TRUE(s.program.expectExact(kReceiving));
  const Bytes kept = [&] {
    Bytes b = whole;
    b.insert(b.end(), half.begin(), half.end());
    return b;
  }();
  ASSERT_TRUE(waitForSize(s.dir / "cut.syx", kept.size()));
  ASSERT_TRUE(s.instrument.waitForMessages(fromProgram, rig::scaled(5000ms)));
  s.instrument.hangUp();
  ASSERT_TRUE(s.program.expectExact(kPortGone));

  const double before = s.program.cpuSeconds();
  std::this_thread::sleep_for(2s);
  const double after = s.program.cpuSeconds();
  EXPECT_LT(after - before, 0.2) << "CPU seconds in 2 s of waiting on a dead cable";
  EXPECT_TRUE(s.program.expectNoMoreOutput());

  s.program.pressKeys(c.key);
  if (c.key == "\x1b") {
    // Under a handshake the abort message cannot reach a pulled cable, and
    // the screen says so.
    const std::string unsent = c.option.empty() ? "" : "ERROR: Driver didn't output MIDI byte!\n";
    EXPECT_TRUE(s.program.expectExact(unsent + kUserAbort + kMenu));
    EXPECT_FALSE(fs::exists(s.dir / "cut.syx"));
  } else {
    EXPECT_TRUE(s.program.expectExact(kMenu));
    EXPECT_FALSE(fs::exists(s.dir / "cut.syx")) << "a receive whose port was lost leaves no new file";
  }
  EXPECT_EQ(s.quit(), ExitStatus::exited(5));
}

INSTANTIATE_TEST_SUITE_P(HangUpE2E, HangUpDuringReceive,
                         ::testing::Values(HangUpCase{"KeyWithoutHandshake", "", " "},
                                           // The abort message goes to a dead cable.
                                           HangUpCase{"EscUnderRoland", "/H11E", "\x1b"},
                                           HangUpCase{"KeyUnderSampleDump", "/H2", "x"}),
                         [](const auto& tested) { return tested.param.name; });

// ---------------------------------------------------------------------------
// The instrument stops taking bytes: its reader is stuck, and the cable's
// queue towards it is full before the program writes anything.

class StuckReader final : public emu::Role {
 public:
  std::string name() const override { return "stuck reader"; }
  void onBytes(std::span<const uint8_t>, emu::Link&) override {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return free_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      free_ = true;
    }
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool free_ = false;
};

// Lets the reader go before the instrument is taken down, which waits for it.
struct Unstick {
  std::shared_ptr<StuckReader> reader;
  ~Unstick() { reader->release(); }
};

// Fills the queue from the program's side of the cable until it takes no
// more. The pty moves bytes on between its buffers a little later, so it
// is full only once a pause has made no new room.
::testing::AssertionResult fillTowardsInstrument(const std::string& port) {
  const int fd = ::open(port.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ::testing::AssertionFailure() << "open " << port << ": " << strerror(errno);
  const Bytes sensing(4096, emu::kActiveSensing);
  size_t total = 0;
  for (int round = 0; round < 200; ++round) {
    size_t now = 0;
    for (;;) {
      const ssize_t n = ::write(fd, sensing.data(), sensing.size());
      if (n > 0) {
        now += size_t(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    const int err = errno;
    if (err != EAGAIN) {
      ::close(fd);
      return ::testing::AssertionFailure() << "writing " << port << ": " << strerror(err);
    }
    total += now;
    if (round > 0 && now == 0) {
      ::close(fd);
      return ::testing::AssertionSuccess();
    }
    std::this_thread::sleep_for(50ms);
  }
  ::close(fd);
  return ::testing::AssertionFailure() << "still taking bytes after " << total;
}

struct StuckCase {
  std::string name;
  bool send;
  std::string endKey = " ";  // ends the receive
};

void PrintTo(const StuckCase& c, std::ostream* out) { *out << c.name; }

class StuckOutput : public ::testing::TestWithParam<StuckCase> {};

// A send gives up with the write failure; a receive whose ACK cannot leave
// still ends with the user's key. Either way Esc then ends the program
// with its status while the bytes it wrote are still queued.
TEST_P(StuckOutput, TransferEndsAndShutdownCompletes) {
  const StuckCase& c = GetParam();
  const Bytes dump = emu::plainBank(300, 100, 8);
  Session s;
  auto reader = std::make_shared<StuckReader>();
  Unstick unstick{reader};
  s.dir.write("small.syx", asText(dump));
  s.instrument.setRole(reader);
  ASSERT_TRUE(s.start({"/H11E"}));
  // After start-up, whose reset empties the queues.
  ASSERT_TRUE(fillTowardsInstrument(s.instrument.portPath()));
  if (c.send) {
    ASSERT_TRUE(beginSend(s.program, "small.syx"));
    EXPECT_TRUE(s.program.expectExact(kSending + kDriverFailed + kMenu, 15000ms));
  } else {
    ASSERT_TRUE(beginReceive(s.program, "in.syx"));
    const Bytes first = prefix(dump, 100);  // one message
    ASSERT_TRUE(s.instrument.send(first));
    ASSERT_TRUE(s.program.expectExact(kReceiving));
    if (c.endKey.empty()) {
      // Nobody ends the dump: the ACK that cannot leave ends it, once.
      EXPECT_TRUE(s.program.expectExact("ERROR: Driver didn't output MIDI byte! Receive is aborted.\n", 10000ms));
      s.program.pressKeys(" ");
      EXPECT_TRUE(s.program.expectExact(kMenu));
      EXPECT_TRUE(s.program.expectNoMoreOutput());
    } else {
      s.program.pressKeys(c.endKey);
    }
    if (c.endKey.empty()) {
    } else if (c.endKey == "\x1b") {
      // Neither the stalled ACK nor the abort message may hold the user:
      // Esc answers at once, and says the abort message did not leave.
      EXPECT_TRUE(s.program.expectExact("ERROR: Driver didn't output MIDI byte!\n" + kUserAbort + kMenu, 1500ms));
      EXPECT_FALSE(std::filesystem::exists(s.dir / "in.syx"));
    } else {
      EXPECT_TRUE(s.program.expectExact(receivedComplete(first.size(), "in.syx") + kMenu, 15000ms));
      EXPECT_TRUE(sameBytes(emu::readFile((s.dir / "in.syx").string()), first));
    }
  }
  s.program.pressKeys("\x1b");
  EXPECT_EQ(s.program.waitExit(rig::scaled(10000ms)), ExitStatus::exited(c.send || c.endKey != " " ? 5 : 0));
  EXPECT_TRUE(s.program.terminalRestored());
}

INSTANTIATE_TEST_SUITE_P(HangUpE2E, StuckOutput,
                         ::testing::Values(StuckCase{"Send", true}, StuckCase{"ReceiveAcknowledging", false},
                                           StuckCase{"ReceiveAcknowledgingThenEsc", false, "\x1b"},
                                           StuckCase{"ReceiveAckNeverLeaves", false, ""}),
                         [](const auto& tested) { return tested.param.name; });

// ---------------------------------------------------------------------------
// Shutdown with an instrument that has stopped taking bytes

TEST(StartupE2E, QuitsWhileASendIsStuck) {
  OwnPty pty(false);  // nobody reads it
  rig::TempDir dir;
  std::string file;
  for (int i = 0; file.size() < 1024 * 1024; ++i) {
    file += asText(bytesOf({0xF0, 0x41, 0x00, 0x39, 0x42}));
    file += std::string(100, static_cast<char>(i & 0x7F));
    file += '\xF7';
  }
  dir.write("big.syx", file);
  rig::Program program;
  rig::Options options;
  options.cwd = dir.path();
  ASSERT_TRUE(program.start({pty.portOption()}, options));
  ASSERT_TRUE(program.expectExact(kBanner + kMenu));
  ASSERT_TRUE(beginSend(program, "big.syx"));
  ASSERT_TRUE(program.expectExact(kSending));
  // The pty holds some tens of kilobytes; the rest of the file waits for a
  // reader that never comes. No error yet: the writer is blocked.
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(program.unmatched(), "");
  program.pressKeys("\x1b");
  // The abort is taken once the blocked write gives up.
  ASSERT_TRUE(program.expect(kUserAbort + kMenu, 10000ms));
  program.pressKeys("\x1b");
  // Shutdown does not wait for bytes that never leave.
  EXPECT_EQ(program.waitExit(10000ms), rig::ExitStatus::exited(5));
  EXPECT_TRUE(program.terminalRestored());
  // What did go out is the start of the file, unchanged.
  std::string sent = asText(pty.readAll());
  EXPECT_GT(sent.size(), 0u);
  EXPECT_LT(sent.size(), file.size());
  EXPECT_EQ(sent, file.substr(0, sent.size()));
}

}  // namespace
