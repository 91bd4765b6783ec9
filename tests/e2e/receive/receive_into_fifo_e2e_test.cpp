// Receives into a FIFO, through the real binary: one whose reader has
// stopped (a key still answers, and nothing is called complete), one that
// is read while the sampler repeats a packet (each packet kept once), and
// one whose reader goes away (a write error, not the end of the program).
#include "e2e_support.h"
#include "e2e/idle_fifo_end.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <atomic>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using emu::Bytes;
using rig::ExitStatus;
using namespace e2e;
namespace fs = std::filesystem;

// A receive into a FIFO whose reader has stopped reading: the dump fills
// the FIFO and the program's buffer. Esc answers at once; a key ends the
// dump with a write error once the FIFO has taken nothing for a second,
// and never with "Received complete".
class ReceiveIntoStalledFifo : public ::testing::TestWithParam<std::string> {};

TEST_P(ReceiveIntoStalledFifo, KeyAnswersAndNothingIsCalledComplete) {
  const std::string key = GetParam();
  const Bytes dump = emu::plainBank(400 << 10, 1024);
  Session s;
  IdleFifoEnd reader(s.dir.path() / "f", O_RDONLY);
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(beginReceive(s.program, "f"));
  auto sent = s.instrument.plainDump(dump);
  ASSERT_TRUE(s.program.expectExact(kReceiving));
  // The FIFO and the program's buffer are full long before the dump is
  // over; the instrument then waits for the program to read on.
  std::this_thread::sleep_for(500ms);
  s.program.pressKeys(key);
  if (key == "\x1b") {
    EXPECT_TRUE(s.program.expectExact(kUserAbort + kMenu, 1000ms));
  } else {
    ASSERT_TRUE(s.program.expect("ERROR: Writing to the file after ", 3000ms));
    EXPECT_TRUE(s.program.expect(" bytes!\n" + kMenu));
  }
  EXPECT_TRUE(fs::exists(s.dir.path() / "f")) << "the FIFO the user named stays";
  EXPECT_EQ(s.quit(), ExitStatus::exited(5));
  s.instrument.hangUp();
}

INSTANTIATE_TEST_SUITE_P(StalledPeersE2E, ReceiveIntoStalledFifo, ::testing::Values("\x1b", " "),
                         [](const auto& tested) { return tested.param == "\x1b" ? "Esc" : "OtherKey"; });

// A Sample Dump received into a FIFO that is read, with a packet the
// sampler sends again after its ACK: the repeat is the same packet, so the
// FIFO gets each packet once although it cannot be written over.
TEST(StalledPeersE2E, RepeatedPacketIntoAFifoIsKeptOnce) {
  Session s;
  emu::sds::Sample sample = emu::sds::makeSample(200, 16, 41);
  sample.wave = 12;
  const std::vector<Bytes> messages = emu::sds::dumpMessages(sample);
  const fs::path fifo = s.dir.path() / "f";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  Bytes got;  // the reader's own until it is joined
  std::atomic<size_t> gotSize{0};
  std::thread reader([&] {
    uint8_t buffer[4096];
    while (!stop) {
      pollfd p = {fd, POLLIN, 0};
      ::poll(&p, 1, 20);
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) got.insert(got.end(), buffer, buffer + n);
      gotSize = got.size();
    }
  });
  ASSERT_TRUE(s.start({"/H2"}));
  ASSERT_TRUE(requestWave(s.program, "f", "12"));
  // The request, then one ACK for each message sent, the repeat too: the
  // key comes only after the last packet's ACK.
  size_t answers = 1;
  for (size_t i = 0; i < messages.size(); ++i) {
    ASSERT_TRUE(s.instrument.send(messages[i]));
    ASSERT_TRUE(s.instrument.waitForMessages(++answers, rig::scaled(5000ms)));
    // Packet 1 again once the FIFO has surely taken it.
    if (i == 2) {
      std::this_thread::sleep_for(300ms);
      ASSERT_TRUE(s.instrument.send(messages[i]));
      ASSERT_TRUE(s.instrument.waitForMessages(++answers, rig::scaled(5000ms)));
    }
  }
  s.program.pressKeys(" ");
  EXPECT_TRUE(s.program.expectExact(kReceiving + wholeSampleCame(messages.size() - 1) +
                                    receivedComplete(emu::joinMessages(messages).size(), "f") + kMenu));
  EXPECT_TRUE(eventually([&] { return gotSize >= emu::joinMessages(messages).size(); }));
  stop = true;
  reader.join();
  ::close(fd);
  EXPECT_TRUE(sameBytes(got, emu::joinMessages(messages)));
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));
}

// SIGPIPE ends the program only when someone sends it: one that the
// kernel raises for the program's own write to a pipe nobody reads any
// more is that write's error, and the program goes on.
TEST(WayOutE2E, PipeReaderThatGoesAwayIsAWriteErrorNotTheEnd) {
  const Bytes first = emu::plainBank(400, 100, 3), second = emu::plainBank(400, 100, 4);
  Session s;
  const fs::path fifo = s.dir / "pipe.syx";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0) << strerror(errno);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0) << strerror(errno);
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(beginReceive(s.program, "pipe.syx"));
  ASSERT_TRUE(s.instrument.send(first));
  ASSERT_TRUE(s.program.expectExact(kReceiving));
  Bytes got;
  EXPECT_TRUE(eventually([&] {
    uint8_t buffer[4096];
    ssize_t n = read(reader, buffer, sizeof buffer);
    if (n > 0) got.insert(got.end(), buffer, buffer + n);
    return got.size() >= first.size();
  }));
  close(reader);
  ASSERT_TRUE(s.instrument.send(second));
  EXPECT_TRUE(s.program.expectExact("ERROR: Writing to the file after " + std::to_string(first.size()) +
                                    " bytes!\n"));
  EXPECT_TRUE(s.program.running());
  s.program.pressKeys(" ");
  EXPECT_TRUE(s.program.expectExact(kMenu));
  EXPECT_EQ(s.quit(), ExitStatus::exited(5));
  EXPECT_TRUE(sameBytes(got, first));
}

}  // namespace
