// Keys that must be answered at once whatever the file and the instrument
// do, and sends whose file misbehaves: through the real binary, with FIFOs
// whose far end has stopped, a paced send, a file that cannot go back and
// a file that shrinks while it is sent.
#include "e2e_support.h"

#include <chrono>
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

// Holds one end of a FIFO open without ever reading or writing it, like
// `sleep 25 > f` or a reader that has stopped reading.
class IdleFifoEnd {
 public:
  IdleFifoEnd(const fs::path& path, int flags) {
    ::mkfifo(path.c_str(), 0600);
    fd_ = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
  }
  ~IdleFifoEnd() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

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

// A paced send stopped by the user lets go of its pause at once, so the
// program ends at once too.
TEST(StalledPeersE2E, StoppedPacedSendDoesNotHoldTheShutdown) {
  const Bytes file = emu::plainBank(300, 100);
  Session s;
  s.dir.write("paced.syx", asText(file));
  ASSERT_TRUE(s.start({"/W10000"}));
  ASSERT_TRUE(beginSend(s.program, "paced.syx"));
  ASSERT_TRUE(s.program.expectExact(kSending));
  ASSERT_TRUE(s.instrument.waitForMessages(1, rig::scaled(5000ms)));
  s.program.pressKeys(" ");
  ASSERT_TRUE(s.program.expectExact(stoppedEarly(100, file.size()) + sendComplete(100) + kMenu));
  s.program.pressKeys("\x1b");
  // The menu the send thread's wake key brings, then the end.
  EXPECT_EQ(s.program.waitExit(rig::scaled(2000ms)), ExitStatus::exited(0));
}

// An instrument whose every answer comes behind a reply cut short: the F0
// of the whole answer starts it afresh, so it counts.
class CutThenWholeAnswer final : public emu::Role {
 public:
  std::string name() const override { return "cut then whole answer"; }
  void onMessage(const emu::Message&, emu::Link& link) override {
    Bytes answer = {0xF0, 0x41, 0x00};
    const Bytes ack = rolandAck(0x1E);
    answer.insert(answer.end(), ack.begin(), ack.end());
    link.send(answer);
  }
};

TEST(StalledPeersE2E, AckBehindACutReplyIsTheReply) {
  const std::vector<Bytes> messages = emu::roland::dumpMessages(0x1E, emu::rolandPatchBank(2));
  const Bytes file = emu::joinMessages(messages);
  Session s;
  s.dir.write("bank.syx", asText(file));
  s.instrument.setRole(std::make_shared<CutThenWholeAnswer>());
  ASSERT_TRUE(s.start({"/H11E"}));
  ASSERT_TRUE(beginSend(s.program, "bank.syx"));
  std::string warnings;
  for (size_t i = 0; i < messages.size(); ++i) warnings += kUnexpectedStatus;
  EXPECT_TRUE(s.program.expectExact(kSending + warnings + sendComplete(file.size()) + kMenu));
  EXPECT_TRUE(sameBytes(wireAfter(s.instrument, file.size()), file));
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));
}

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

// A dump request that cannot reach the instrument: no dump will come, and
// the receive ends at once with the reason.
TEST(StalledPeersE2E, DumpRequestThatCannotLeaveEndsTheReceive) {
  Session s;
  ASSERT_TRUE(s.start({"/H2"}));
  s.instrument.hangUp();
  ASSERT_TRUE(s.program.expectExact(kPortGone));
  ASSERT_TRUE(enterReceiveName(s.program, "wave.syx"));
  ASSERT_TRUE(s.program.expectExact(kWavePrompt));
  s.program.enterLine("1");
  EXPECT_TRUE(s.program.expectExact("1\n" + kRequesting + "ERROR: Driver didn't output MIDI byte! Receive is aborted.\n" +
                                    kMenu));
  EXPECT_FALSE(fs::exists(s.dir.path() / "wave.syx"));
  EXPECT_EQ(s.quit(), ExitStatus::exited(5));
}

}  // namespace
