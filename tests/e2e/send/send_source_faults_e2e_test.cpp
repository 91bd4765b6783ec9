// Sends whose source misbehaves, through the real binary: a FIFO whose
// writer never writes (a key still answers at once), a FIFO that cannot go
// back for a resend, and a file that shrinks while it is sent.
#include "e2e_support.h"
#include "e2e/idle_fifo_end.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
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

// The answer of a key while the send waits for a FIFO's writer that never
// writes: Esc aborts, another key finds nothing sent; both at once.
class SendFromSilentFifo : public ::testing::TestWithParam<std::string> {};

TEST_P(SendFromSilentFifo, KeyAnswersAtOnce) {
  const std::string key = GetParam();
  Session s;
  IdleFifoEnd writer(s.dir.path() / "f", O_RDWR);
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(beginSend(s.program, "f"));
  std::this_thread::sleep_for(300ms);
  s.program.pressKeys(key);
  EXPECT_TRUE(s.program.expectExact((key == "\x1b" ? kUserAbort : kNothingSent) + kMenu, 1000ms));
  EXPECT_EQ(s.quit(), ExitStatus::exited(5));
}

INSTANTIATE_TEST_SUITE_P(StalledPeersE2E, SendFromSilentFifo, ::testing::Values("\x1b", " "),
                         [](const auto& tested) { return tested.param == "\x1b" ? "Esc" : "OtherKey"; });

// A message to send again that lies behind what a FIFO still holds cannot
// be sent again: the send ends with an error, not with a skipped resend.
TEST(StalledPeersE2E, ResendFromAFifoThatCannotGoBackFails) {
  // 100-byte messages: message 655 spans offset 65536, where the program's
  // read buffer of the FIFO is refilled and the earlier bytes are gone.
  const Bytes file = emu::plainBank(100 * 700, 100);
  Session s;
  const fs::path fifo = s.dir.path() / "f";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open for writing from the start, so the program never finds the
  // FIFO at its end early; what the program does not read at the end
  // (less than the FIFO holds) stays in it.
  const int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto sampler = std::make_shared<emu::RolandSampler>();
  sampler->setModel(0x1E);
  sampler->setReceiveFaults({{655, emu::ReceiveFault::ErrOnce}});
  s.instrument.setRole(sampler);
  ASSERT_TRUE(s.start({"/H11E"}));
  std::thread writer([&] {
    for (size_t at = 0; at < file.size();) {
      const ssize_t n = ::write(fd, file.data() + at, file.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
  });
  ASSERT_TRUE(beginSend(s.program, "f"));
  EXPECT_TRUE(s.program.expectExact(
      kSending + "ERROR: Can't go back in the file to send the message again! Send is aborted.\n" + kMenu, 15000ms));
  EXPECT_EQ(s.instrument.messages().size(), 656u) << "nothing after the message that was to go again";
  EXPECT_EQ(s.quit(), ExitStatus::exited(5));
  writer.join();
  ::close(fd);
}

// A file cut shorter while it is being sent: the send ends with an error.
TEST(StalledPeersE2E, FileThatShrinksDuringTheSendFails) {
  const Bytes file = emu::plainBank(4 << 20, 1024);
  Session s;
  s.dir.write("big.syx", asText(file));
  s.instrument.setRole(std::make_shared<SlowReader>());
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(beginSend(s.program, "big.syx"));
  ASSERT_TRUE(s.program.expectExact(kSending));
  ASSERT_TRUE(s.instrument.waitForBytes(16 << 10, rig::scaled(5000ms)));
  ASSERT_EQ(::truncate((s.dir.path() / "big.syx").c_str(), 200 << 10), 0);
  EXPECT_TRUE(
      s.program.expectExact("ERROR: The file got shorter while it was sent! Send is aborted.\n" + kMenu, 30000ms));
  EXPECT_EQ(s.quit(), ExitStatus::exited(5));
}

}  // namespace
