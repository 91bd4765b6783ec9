// The receive thread's framing of the incoming byte stream, byte by byte:
// what reaches the dump file, which acknowledgements go out, and how
// replies are recognised during a send.
#include "pty_fixture.h"
#include "transfer/receive_thread.h"
#include "transfer/transfer_state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

// One global state serves all the tests here, so SetUp must clear what an earlier test left in it.
TransferState& ts = transferState;
using Bytes = std::vector<uint8_t>;

class ReceiveByte : public ::testing::Test {
 protected:
  // The process ID keeps test binaries running side by side from writing the same file.
  std::string path = "/tmp/pellorin-rx-" + std::to_string(getpid()) + ".syx";
  PtyPair pty;

  void SetUp() override {
    char why[256];
    ASSERT_EQ(midiOpen(&ts.port, pty.nearPath.c_str(), why, sizeof why), 0) << why;
    ts.inPacket = false;
    ts.byteCount = 0;
    ts.packetNumber = 0;
    ts.status = STATUS_OK;
    ts.ackReceived = false;
    ts.handshakeOn = false;
    ts.protocol = &rolandProtocol;
    setModelId(DEFAULT_MODEL_ID);
    eventReset(&ts.replyEvent);
  }
  void TearDown() override {
    ts.sending = false;
    ts.receiving = false;
    ts.handshakeOn = false;
    setModelId(DEFAULT_MODEL_ID);
    midiClose(&ts.port);
    unlink(path.c_str());
  }

  // Feeds bytes in dump mode and returns the file's content.
  Bytes dump(const Bytes& in) {
    EXPECT_EQ(dumpCreate(&ts.dumpFile, path.c_str()), 0);
    ts.sending = false;
    ts.receiving = true;
    // receiveByte() can clear receiving itself, and feeding stops there, as it would for a receive
    // that has ended.
    for (uint8_t b : in)
      if (ts.receiving) receiveByte(b);
    EXPECT_EQ(dumpFinish(&ts.dumpFile, false), 0);
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }

  // Feeds bytes as answers heard during a send. Both flags are set on each call because an RJC
  // clears them; the byte count is left as it was.
  void reply(const Bytes& in) {
    ts.sending = true;
    ts.receiving = true;
    for (uint8_t b : in)
      if (ts.receiving) receiveByte(b);
  }

  // A zero timeout is enough: receiveByte() runs on this thread, so its post has already happened.
  bool posted() { return eventWait(&ts.replyEvent, 0) == EVENT_POSTED; }
};

// In the first case F8 is dropped from inside a message that goes on. In the third, 90 ends the
// message unstored, so 03 and F7 fall outside and F0 01 02 remains.
TEST_F(ReceiveByte, DumpModeStoresOnlySysExBytes) {
  struct Case {
    Bytes in, stored;
  } cases[] = {
      {{0xF0, 0x43, 0x10, 0xF8, 0x00, 0xF7}, {0xF0, 0x43, 0x10, 0x00, 0xF7}},
      {{0x90, 0x40, 0x7F, 0xF0, 0x01, 0xF7}, {0xF0, 0x01, 0xF7}},
      {{0xF0, 0x01, 0x02, 0x90, 0x03, 0xF7}, {0xF0, 0x01, 0x02}},
      // An F0 inside a message ends it and does not start another.
      {{0xF0, 0x01, 0xF0, 0x02, 0xF7, 0xF0, 0x03, 0xF7}, {0xF0, 0x01, 0xF0, 0x03, 0xF7}},
      {{0xFE, 0xF7, 0x05, 0xF0, 0xFE, 0xF7}, {0xF0, 0xF7}},
  };
  for (const Case& c : cases) {
    ts.inPacket = false;
    // The count is compared with this case's file size alone, so it must start from zero.
    ts.byteCount = 0;
    Bytes got = dump(c.in);
    EXPECT_EQ(got, c.stored);
    EXPECT_EQ(ts.byteCount.load(), got.size());
  }
  EXPECT_TRUE(pty.receive(1, 100).empty()) << "no handshake, no acknowledgement";
}

// The three messages are answered with packet numbers 00, 01 and 02, a running count that ends at
// 3. Three ACKs of six bytes make the 18 awaited.
TEST_F(ReceiveByte, SampleDumpAcknowledgementsCountUpBeforeEachF7IsStored) {
  ts.handshakeOn = true;
  ts.protocol = &sampleDumpProtocol;
  dump({0xF0, 0x7E, 0x00, 0x01, 0xF7, 0xF0, 0x7E, 0x00, 0x02, 0xF7, 0xF0, 0x7E, 0x00, 0x02, 0xF7});
  EXPECT_EQ(pty.receive(18), (Bytes{0xF0, 0x7E, 0x00, 0x7F, 0x00, 0xF7, 0xF0, 0x7E, 0x00, 0x7F, 0x01, 0xF7,
                                    0xF0, 0x7E, 0x00, 0x7F, 0x02, 0xF7}));
  EXPECT_EQ(ts.packetNumber.load(), 3);
}

// All three replies post the event, so the flags tell them apart: 43 sets ackReceived, 4E leaves
// it clear with the send still on, and 4F ends both sending and receiving.
TEST_F(ReceiveByte, RolandRepliesDuringASend) {
  ts.handshakeOn = true;
  reply({0xF0, 0x41, 0x00, 0x39, 0x43, 0xF7});
  EXPECT_TRUE(ts.ackReceived.load());
  EXPECT_TRUE(posted());
  // A matched reply leaves no bytes counted, so the next one starts at the front.
  EXPECT_EQ(ts.byteCount.load(), 0u);

  eventReset(&ts.replyEvent);
  // Cleared by hand, or the ACK before would still show after the ERR.
  ts.ackReceived = false;
  reply({0xF0, 0x41, 0x00, 0x39, 0x4E, 0xF7});
  EXPECT_FALSE(ts.ackReceived.load());
  EXPECT_TRUE(posted());
  EXPECT_TRUE(ts.sending.load());

  eventReset(&ts.replyEvent);
  reply({0xF0, 0x41, 0x00, 0x39, 0x4F, 0xF7});
  EXPECT_TRUE(posted());
  EXPECT_FALSE(ts.sending.load());
  EXPECT_FALSE(ts.receiving.load());
  EXPECT_EQ(ts.status.load(), STATUS_TRANSFER_FAILED);
}

// A Roland reply has six bytes; this message has nine.
TEST_F(ReceiveByte, RepliesThatAreTooLongOrCutMatchNothing) {
  reply({0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF7});
  EXPECT_FALSE(posted());

  // A cut reply's bytes stay counted, so the next message lands behind
  // them and is dropped; the one after that is collected normally.
  ts.byteCount = 0;
  ts.inPacket = false;
  reply({0xF0, 0x41, 0x90, 0xF0, 0x41, 0x00, 0x39, 0x43, 0xF7});
  EXPECT_FALSE(posted());
  EXPECT_FALSE(ts.ackReceived.load());
  // reply() resets no count, so a match here shows that the dropped message left nothing in front
  // of this one.
  reply({0xF0, 0x41, 0x00, 0x39, 0x43, 0xF7});
  EXPECT_TRUE(posted());
  EXPECT_TRUE(ts.ackReceived.load());
}

TEST_F(ReceiveByte, AWriteFailureStopsReceptionWithStatus5) {
  // /dev/full opens normally but fails writes with a full-disk error, so creation succeeds and the
  // failure comes later.
  ASSERT_EQ(dumpCreate(&ts.dumpFile, "/dev/full"), 0);
  ts.sending = false;
  ts.receiving = true;
  // The message has no F7, so reception must stop on a write made while it is still open.
  Bytes message(70000, 0x11);
  message.front() = 0xF0;
  for (uint8_t b : message)
    if (ts.receiving) receiveByte(b);
  EXPECT_FALSE(ts.receiving.load());
  EXPECT_EQ(ts.status.load(), STATUS_TRANSFER_FAILED);
  dumpFinish(&ts.dumpFile, false);
}

}  // namespace
