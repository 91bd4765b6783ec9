// The handshake tables: hex conversion, reply matching and the messages sent.
#include "pty_fixture.h"
#include "transfer/transfer_state.h"

#include <gtest/gtest.h>

namespace {

// Gives each test a state of its own, so a model id or reply left by one test can't reach the
// next. Replies are put straight into the framing's buffer, which lets matchReply be tried without
// a port or a thread.
class HandshakeTables : public ::testing::Test {
 protected:
  TransferState ts;  // fresh for each test, as a run starts with

  // Callers leave out the closing F7. The length goes back to 0 first, so a short reply isn't
  // matched together with the rest of a longer one before it.
  void collect(std::initializer_list<uint8_t> reply) {
    ts.framing.replyLength = 0;
    for (uint8_t b : reply) ts.framing.replyBuffer[ts.framing.replyLength++] = b;
  }
};

TEST(HexPairToByte, ConvertsAsTypedIncludingLowerCase) {
  struct Case {
    char high, low;
    uint8_t value;
  } cases[] = {{'4', 'A', 0x4A}, {'F', '0', 0xF0}, {'2', 'a', 0x2A}, {'0', '0', 0x00}, {'7', 'F', 0x7F},
               {'1', 'E', 0x1E}, {'9', '9', 0x99}};
  for (const Case& c : cases) EXPECT_EQ(hexPairToByte(c.high, c.low), c.value) << c.high << c.low;
  EXPECT_EQ(hexPairToByte('F', '0') & 0x7F, 0x70);
}

TEST_F(HandshakeTables, RolandAckMatchesOnlyTheCurrentModelId) {
  // The state is fresh, so the 0x39 here must equal the model id it starts with.
  collect({0xF0, 0x41, 0x00, 0x39, 0x43});
  EXPECT_TRUE(matchReply(ts, rolandProtocol.ack));
  EXPECT_FALSE(matchReply(ts, rolandProtocol.retry));
  // The buffer stays as it was: the mismatches below come from the model id alone.
  ts.modelId = 0x10;
  EXPECT_FALSE(matchReply(ts, rolandProtocol.ack));
  EXPECT_FALSE(matchReply(ts, rolandProtocol.retry));
  EXPECT_FALSE(matchReply(ts, rolandProtocol.abort));
  collect({0xF0, 0x41, 0x00, 0x10, 0x4F});
  EXPECT_TRUE(matchReply(ts, rolandProtocol.abort));
}

TEST_F(HandshakeTables, SampleDumpPatternsAcceptAnyPacketNumberButNeedFiveBytes) {
  for (uint8_t packet : {0x00, 0x23, 0x7F}) {
    collect({0xF0, 0x7E, 0x00, 0x7F, packet});
    EXPECT_TRUE(matchReply(ts, sampleDumpProtocol.ack));
    EXPECT_FALSE(matchReply(ts, sampleDumpProtocol.retry));
  }
  collect({0xF0, 0x7E, 0x00, 0x7F});
  EXPECT_FALSE(matchReply(ts, sampleDumpProtocol.ack));
  // The first five bytes fit the pattern, but a sixth makes the length wrong.
  collect({0xF0, 0x7E, 0x00, 0x7F, 0x01, 0x02});
  EXPECT_FALSE(matchReply(ts, sampleDumpProtocol.ack));
  collect({0xF0, 0x7E, 0x01, 0x7F, 0x01});  // another channel
  EXPECT_FALSE(matchReply(ts, sampleDumpProtocol.ack));
}

TEST_F(HandshakeTables, SendPatternPutsSixBytesOnTheWire) {
  PtyPair pty;
  char why[256];
  ASSERT_EQ(midiOpen(&ts.port, pty.nearPath.c_str(), why, sizeof why), 0) << why;

  ts.modelId = 0x1E;
  sendPattern(ts, rolandProtocol.abort);
  EXPECT_EQ(pty.receive(6), (std::vector<uint8_t>{0xF0, 0x41, 0x00, 0x1E, 0x4F, 0xF7}));

  // The packet number goes out masked to 7 bits; the stored pattern keeps its wildcard.
  ts.protocol = &sampleDumpProtocol;
  // 130 is 0x82; masked with 0x7F it leaves 2, the 0x02 expected below.
  ts.packetNumber = 130;
  sendPattern(ts, sampleDumpProtocol.ack);
  EXPECT_EQ(pty.receive(6), (std::vector<uint8_t>{0xF0, 0x7E, 0x00, 0x7F, 0x02, 0xF7}));
  EXPECT_EQ(sampleDumpProtocol.ack->bytes[4], PATTERN_WILDCARD);
  midiClose(&ts.port);
}

}  // namespace
