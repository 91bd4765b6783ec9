// The receive thread's framing of the incoming byte stream, byte by byte:
// what reaches the dump file, which acknowledgements go out, and how
// replies are recognised during a send.
#include "pty_fixture.h"
#include "transfer/receive_thread.h"
#include "transfer/send_thread.h"
#include "transfer/transfer_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace {

using Bytes = std::vector<uint8_t>;

class ReceiveByte : public ::testing::Test {
 protected:
  std::string path = "/tmp/pellorin-rx-" + std::to_string(getpid()) + ".syx";
  PtyPair pty;
  // A fresh state for each test, as a run starts with.
  TransferState ts;

  void SetUp() override {
    char why[256];
    ASSERT_EQ(midiOpen(&ts.port, pty.nearPath.c_str(), why, sizeof why), 0) << why;
  }
  void TearDown() override {
    midiClose(&ts.port);
    unlink(path.c_str());
  }

  // Feeds bytes in dump mode and returns the file's content.
  Bytes dump(const Bytes& in) {
    EXPECT_EQ(dumpCreate(&ts.dumpFile, path.c_str()), 0);
    ts.sending = false;
    ts.receiving = true;
    for (uint8_t b : in)
      if (ts.receiving) takeRead(ts, &b, 1);
    EXPECT_EQ(dumpFinish(&ts.dumpFile, false), 0);
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }

  void reply(const Bytes& in) {
    ts.sending = true;
    ts.receiving = true;
    for (uint8_t b : in)
      if (ts.receiving) takeRead(ts, &b, 1);
  }

  bool posted() { return eventWait(&ts.reply.event, 0) == EVENT_POSTED; }
};

TEST_F(ReceiveByte, DumpModeStoresOnlySysExBytes) {
  struct Case {
    Bytes in, stored;
  } cases[] = {
      {{0xF0, 0x43, 0x10, 0xF8, 0x00, 0xF7}, {0xF0, 0x43, 0x10, 0x00, 0xF7}},
      {{0x90, 0x40, 0x7F, 0xF0, 0x01, 0xF7}, {0xF0, 0x01, 0xF7}},
      {{0xF0, 0x01, 0x02, 0x90, 0x03, 0xF7}, {0xF0, 0x01, 0x02}},
      // An F0 inside a message cuts it and starts the next one.
      {{0xF0, 0x01, 0xF0, 0x02, 0xF7, 0xF0, 0x03, 0xF7}, {0xF0, 0x01, 0xF0, 0x02, 0xF7, 0xF0, 0x03, 0xF7}},
      {{0xF0, 0x41, 0x01, 0x02, 0xF0, 0x41, 0x10, 0x42, 0x12, 0x01, 0x02, 0xF7},
       {0xF0, 0x41, 0x01, 0x02, 0xF0, 0x41, 0x10, 0x42, 0x12, 0x01, 0x02, 0xF7}},
      {{0xFE, 0xF7, 0x05, 0xF0, 0xFE, 0xF7}, {0xF0, 0xF7}},
  };
  for (const Case& c : cases) {
    ts.framing.inPacket = false;
    ts.byteCount = 0;
    Bytes got = dump(c.in);
    EXPECT_EQ(got, c.stored);
    EXPECT_EQ(ts.byteCount.load(), got.size());
  }
  EXPECT_TRUE(pty.receive(1, 100).empty()) << "no handshake, no acknowledgement";
}

TEST_F(ReceiveByte, SampleDumpAcknowledgementsCountUpBeforeEachF7IsStored) {
  ts.handshakeOn = true;
  ts.protocol = &sampleDumpProtocol;
  // Messages that are no data packet: a packet of the wrong length would be
  // asked for again.
  dump({0xF0, 0x7E, 0x00, 0x01, 0xF7, 0xF0, 0x7E, 0x00, 0x01, 0xF7, 0xF0, 0x7E, 0x00, 0x01, 0xF7});
  EXPECT_EQ(pty.receive(18), (Bytes{0xF0, 0x7E, 0x00, 0x7F, 0x00, 0xF7, 0xF0, 0x7E, 0x00, 0x7F, 0x01, 0xF7,
                                    0xF0, 0x7E, 0x00, 0x7F, 0x02, 0xF7}));
  EXPECT_EQ(ts.packetNumber.load(), 3);
}

// A reply counts only for the message whose reply is awaited, once.
TEST_F(ReceiveByte, RolandRepliesDuringASendAreCreditedToTheAwaitedMessage) {
  ts.handshakeOn = true;
  struct Case {
    const char* what;
    uint64_t awaited;
    Bytes in;
    ReplyKind credited;
    bool posts;
  } cases[] = {
      {"ACK", 7, {0xF0, 0x41, 0x00, 0x39, 0x43, 0xF7}, REPLY_ACK, true},
      {"ERR", 7, {0xF0, 0x41, 0x00, 0x39, 0x4E, 0xF7}, REPLY_RETRY, true},
      {"ACK with no message awaiting it", 0, {0xF0, 0x41, 0x00, 0x39, 0x43, 0xF7}, REPLY_NONE, false},
      {"ERR with no message awaiting it", 0, {0xF0, 0x41, 0x00, 0x39, 0x4E, 0xF7}, REPLY_NONE, false},
      {"another model's ACK", 7, {0xF0, 0x41, 0x00, 0x10, 0x43, 0xF7}, REPLY_NONE, false},
      // A valid ACK right behind a cut reply is the reply.
      {"ACK behind a cut reply", 7, {0xF0, 0x41, 0x90, 0xF0, 0x41, 0x00, 0x39, 0x43, 0xF7}, REPLY_ACK, true},
      {"ACK behind an F0 that cut a reply", 7, {0xF0, 0x41, 0x00, 0xF0, 0x41, 0x00, 0x39, 0x43, 0xF7}, REPLY_ACK,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    eventReset(&ts.reply.event);
    ts.framing.inPacket = false;
    ts.framing.replyLength = 0;
    ts.reply.arm(c.awaited, -1, ts.readsTaken);
    reply(c.in);
    EXPECT_EQ(ts.reply.kind, c.credited);
    EXPECT_EQ(posted(), c.posts);
    EXPECT_TRUE(ts.sending.load());
  }

  // A second reply for the same message changes nothing.
  eventReset(&ts.reply.event);
  ts.reply.arm(3, -1, ts.readsTaken);
  reply({0xF0, 0x41, 0x00, 0x39, 0x43, 0xF7});
  eventReset(&ts.reply.event);
  reply({0xF0, 0x41, 0x00, 0x39, 0x4E, 0xF7});
  EXPECT_EQ(ts.reply.kind, REPLY_ACK);
  EXPECT_FALSE(posted());

  // RJC ends the send whatever it was waiting for.
  eventReset(&ts.reply.event);
  ts.reply.arm(0, -1, ts.readsTaken);
  reply({0xF0, 0x41, 0x00, 0x39, 0x4F, 0xF7});
  EXPECT_TRUE(posted());
  EXPECT_FALSE(ts.sending.load());
  EXPECT_FALSE(ts.receiving.load());
  EXPECT_EQ(ts.status.load(), STATUS_TRANSFER_FAILED);
}

// Which replies a message's reply slot passes over: one that carries the
// number the send thread named as the answer to the message before, and
// any read before the slot was armed (before the message's last byte went
// out). An abort ends the send all the same.
TEST_F(ReceiveByte, RepeatedAndEarlyRepliesDoNotSettleTheAwaitedMessage) {
  ts.handshakeOn = true;
  ts.protocol = &sampleDumpProtocol;
  struct Case {
    const char* what;
    Bytes in;
    bool readBeforeArming;
    ReplyKind credited;
  } cases[] = {
      {"ACK of the packet before", {0xF0, 0x7E, 0x00, 0x7F, 0x02, 0xF7}, false, REPLY_NONE},
      {"NAK of the packet before", {0xF0, 0x7E, 0x00, 0x7E, 0x02, 0xF7}, false, REPLY_NONE},
      {"WAIT of the packet before", {0xF0, 0x7E, 0x00, 0x7C, 0x02, 0xF7}, false, REPLY_NONE},
      {"ACK numbered as this packet", {0xF0, 0x7E, 0x00, 0x7F, 0x03, 0xF7}, false, REPLY_ACK},
      {"ACK numbered otherwise", {0xF0, 0x7E, 0x00, 0x7F, 0x40, 0xF7}, false, REPLY_ACK},
      {"ACK read before the slot was armed", {0xF0, 0x7E, 0x00, 0x7F, 0x03, 0xF7}, true, REPLY_NONE},
      {"CANCEL of the packet before", {0xF0, 0x7E, 0x00, 0x7D, 0x02, 0xF7}, false, REPLY_ABORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    eventReset(&ts.reply.event);
    ts.status = STATUS_OK;
    ts.framing.inPacket = false;
    ts.framing.replyLength = 0;
    ts.reply.arm(9, 2, ts.readsTaken);
    ts.sending = true;
    ts.receiving = true;
    if (c.readBeforeArming) {
      // The read that brought it was counted before the slot was armed.
      ts.reply.armedAfterRead = ts.readsTaken + 1;
      ts.readsTaken = ts.readsTaken + 1;
      receiveBytes(ts, c.in.data(), c.in.size(), true);
    } else {
      reply(c.in);
    }
    EXPECT_EQ(ts.reply.kind, c.credited);
    EXPECT_EQ(posted(), c.credited != REPLY_NONE);
    if (c.credited == REPLY_ACK) {
      EXPECT_EQ(ts.reply.number, c.in[4]);
    }
  }
}

// The reply a stopped send still waited for ends the watch for it and is
// credited to that send's message, never to a later one.
TEST_F(ReceiveByte, LateReplyOfAStoppedSendIsTheStoppedMessagesReply) {
  ts.handshakeOn = true;
  ts.reply.arm(5, -1, ts.readsTaken);
  ts.reply.lateReplyDue = true;
  ts.reply.lateReplyWatch = true;
  ts.sending = false;
  ts.receiving = false;
  for (uint8_t b : Bytes{0xF0, 0x41, 0x00, 0x39, 0x43, 0xF7}) takeRead(ts, &b, 1);
  EXPECT_FALSE(ts.reply.lateReplyDue);
  EXPECT_FALSE(ts.reply.lateReplyWatch.load());
  EXPECT_EQ(ts.reply.kind, REPLY_ACK);
  EXPECT_TRUE(posted());
  EXPECT_EQ(ts.status.load(), STATUS_OK);
}

TEST_F(ReceiveByte, SampleDumpWaitIsCreditedAsWait) {
  ts.handshakeOn = true;
  ts.protocol = &sampleDumpProtocol;
  ts.reply.arm(2, -1, ts.readsTaken);
  reply({0xF0, 0x7E, 0x00, 0x7C, 0x05, 0xF7});
  EXPECT_EQ(ts.reply.kind, REPLY_WAIT);
  EXPECT_TRUE(posted());
  // A WAIT may be followed by the real answer.
  eventReset(&ts.reply.event);
  reply({0xF0, 0x7E, 0x00, 0x7F, 0x05, 0xF7});
  EXPECT_EQ(ts.reply.kind, REPLY_ACK);
  EXPECT_TRUE(posted());
}

TEST_F(ReceiveByte, RepliesThatAreTooLongMatchNothing) {
  ts.reply.arm(1, -1, ts.readsTaken);
  reply({0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF7});
  EXPECT_FALSE(posted());
  reply({0xF0, 0x41, 0x00, 0x39, 0x43, 0xF7});
  EXPECT_TRUE(posted());
  EXPECT_EQ(ts.reply.kind, REPLY_ACK);
}

// A Sample Dump data packet: F0 7E 00 02 pp, 120 data bytes, checksum, F7.
Bytes sdsPacket(uint8_t number, uint8_t fill, bool goodChecksum = true) {
  Bytes p = {0xF0, 0x7E, 0x00, 0x02, number};
  for (int i = 0; i < 120; ++i) p.push_back(static_cast<uint8_t>((fill + i) & 0x7F));
  uint8_t sum = 0;
  for (size_t i = 1; i < p.size(); ++i) sum ^= p[i];
  p.push_back(static_cast<uint8_t>((sum & 0x7F) ^ (goodChecksum ? 0 : 1)));
  p.push_back(0xF7);
  return p;
}

Bytes sdsReply(uint8_t command, uint8_t number) { return {0xF0, 0x7E, 0x00, command, number, 0xF7}; }

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Each packet is kept once, in order: one with a wrong checksum gets a NAK
// naming it and is not kept; the same packet again replaces the one kept
// last. The ACKs count the acknowledgements as ever.
TEST_F(ReceiveByte, SampleDumpPacketsAreCheckedAndKeptOnce) {
  ts.handshakeOn = true;
  ts.protocol = &sampleDumpProtocol;
  const Bytes header = {0xF0, 0x7E, 0x00, 0x01, 0x01, 0x00, 0x10, 0xF7};
  const Bytes p0 = sdsPacket(0, 1), p1 = sdsPacket(1, 2), p1again = sdsPacket(1, 9), p2 = sdsPacket(2, 3);
  const Bytes got = dump(join({header, p0, sdsPacket(1, 2, false), p1, p1again, p2}));
  EXPECT_EQ(got, join({header, p0, p1again, p2}));
  EXPECT_EQ(ts.byteCount.load(), got.size());
  EXPECT_EQ(pty.receive(36), join({sdsReply(0x7F, 0), sdsReply(0x7F, 1), sdsReply(0x7E, 1), sdsReply(0x7F, 2),
                                   sdsReply(0x7F, 3), sdsReply(0x7F, 4)}));
  EXPECT_EQ(ts.packetNumber.load(), 5);
}
// Under either handshake a reply of either protocol, from any device,
// model or channel, is no part of the dump: it is neither kept nor
// answered, and the abort of the handshake in use ends the receive as
// failed. The messages around it are kept and acknowledged as ever.
TEST_F(ReceiveByte, RepliesInADumpAreNeitherKeptNorAnsweredAndTheAbortEndsIt) {
  const Bytes dt1 = {0xF0, 0x41, 0x10, 0x39, 0x12, 0x00, 0x00, 0x00, 0x01, 0x7F, 0xF7};
  const Bytes header = {0xF0, 0x7E, 0x00, 0x01, 0x01, 0x00, 0x10, 0xF7};
  struct Case {
    const char* what;
    const HandshakeProtocol* protocol;
    Bytes reply;
    bool ends;
  } cases[] = {
      {"Roland ACK under Roland", &rolandProtocol, {0xF0, 0x41, 0x00, 0x39, 0x43, 0xF7}, false},
      {"Roland ERR of another device and model", &rolandProtocol, {0xF0, 0x41, 0x10, 0x16, 0x4E, 0xF7}, false},
      {"Sample Dump WAIT under Roland", &rolandProtocol, {0xF0, 0x7E, 0x00, 0x7C, 0x05, 0xF7}, false},
      {"Sample Dump CANCEL under Roland", &rolandProtocol, {0xF0, 0x7E, 0x00, 0x7D, 0x05, 0xF7}, false},
      {"Roland RJC under Roland", &rolandProtocol, {0xF0, 0x41, 0x10, 0x39, 0x4F, 0xF7}, true},
      {"Sample Dump ACK under Sample Dump", &sampleDumpProtocol, {0xF0, 0x7E, 0x03, 0x7F, 0x01, 0xF7}, false},
      {"Sample Dump NAK", &sampleDumpProtocol, {0xF0, 0x7E, 0x00, 0x7E, 0x01, 0xF7}, false},
      {"Roland RJC under Sample Dump", &sampleDumpProtocol, {0xF0, 0x41, 0x00, 0x39, 0x4F, 0xF7}, false},
      {"Sample Dump CANCEL under Sample Dump", &sampleDumpProtocol, {0xF0, 0x7E, 0x7F, 0x7D, 0x00, 0xF7}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    beginTransfer(ts);
    ts.packetNumber = 0;
    ts.handshakeOn = true;
    ts.protocol = c.protocol;
    const bool roland = c.protocol == &rolandProtocol;
    const Bytes kept = roland ? dt1 : header;
    const Bytes got = dump(join({kept, c.reply, kept}));
    EXPECT_EQ(got, c.ends ? kept : join({kept, kept}));
    const Bytes first = roland ? Bytes{0xF0, 0x41, 0x00, 0x39, 0x43, 0xF7} : sdsReply(0x7F, 0);
    const Bytes second = roland ? first : sdsReply(0x7F, 1);
    EXPECT_EQ(pty.receive(c.ends ? 6 : 12), c.ends ? first : join({first, second}));
    EXPECT_TRUE(pty.receive(1, 50).empty()) << "the reply was answered";
    EXPECT_EQ(ts.receiving.load(), !c.ends);
    EXPECT_EQ(ts.status.load(), c.ends ? STATUS_TRANSFER_FAILED : STATUS_OK);
    EXPECT_EQ(ts.receiveFailure.load(), c.ends ? RECEIVE_FAILURE_ABORTED : RECEIVE_FAILURE_NONE);
  }
}

// What a dump-mode input leaves behind: the file, the counters and the
// answers on the wire.
struct Framed {
  Bytes file, answers;
  uint64_t byteCount = 0;
  uint32_t messages = 0;
  uint8_t packetNumber = 0;
  bool inPacket = false;
  bool operator==(const Framed&) const = default;
};

// The receive thread hands each read to the framer whole. Bursts of any
// size, cut anywhere (inside a run of data bytes, next to a real-time byte,
// between an F7 and its F0), are framed exactly as the same bytes one by
// one.
TEST_F(ReceiveByte, BurstsAreFramedAsTheirBytesOneByOne) {
  enum Handshake { NONE, ROLAND, SAMPLE_DUMP };
  const Bytes header = {0xF0, 0x7E, 0x00, 0x01, 0x01, 0x00, 0x10, 0xF7};
  Bytes longMessage(3000, 0x15);
  longMessage.front() = 0xF0;
  longMessage[1000] = 0xF8;
  longMessage.back() = 0xF7;
  // Data runs are scanned in blocks: a status byte at each place of one.
  Bytes clockEverywhere;
  for (size_t at = 0; at < 33; ++at) {
    Bytes m(40, 0x2A);
    m.front() = 0xF0;
    m[1 + at] = 0xF8;
    m.back() = 0xF7;
    clockEverywhere = join({clockEverywhere, m, {0xF0, 0x3C}, Bytes(at, 0x11), {0x90}});
  }
  struct Case {
    const char* what;
    Handshake handshake;
    Bytes in;
    size_t answers;  // six bytes each
  } cases[] = {
      {"plain, with clock, stray bytes and cut messages", NONE,
       {0x90, 0x40, 0x7F, 0xF0, 0x01, 0x02, 0xF8, 0x03, 0xF7, 0xF0, 0x05, 0xF0, 0x06, 0xF7, 0x05, 0xFE, 0xF0, 0x07,
        0x90, 0x08, 0xF7, 0xF7, 0xF0},
       0},
      {"plain, one message longer than a read", NONE, join({longMessage, {0xF0, 0x01, 0xF7}}), 0},
      {"plain, a clock byte and a cut at each place of a block of data bytes", NONE, clockEverywhere, 0},
      // The cut message is asked for again (ERR), and the next one is its
      // resend as far as its bytes tell.
      {"Roland handshake", ROLAND,
       join({{0xF0, 0x41, 0x10, 0xFE, 0x42, 0xF7, 0xF0, 0x41, 0x90, 0xF0, 0x41, 0x11, 0xF7}, longMessage}), 4},
      {"Sample Dump: a NAK, a repeat that replaces, clock inside a packet", SAMPLE_DUMP,
       join({header, sdsPacket(0, 1), sdsPacket(1, 2, false), sdsPacket(1, 2), sdsPacket(1, 9), {0xF8},
             sdsPacket(2, 3)}),
       6},
  };
  auto frame = [&](const Case& c, size_t burst) {
    ts.framing.inPacket = false;
    ts.byteCount = 0;
    ts.messageCount = 0;
    ts.packetNumber = 0;
    ts.framing.check = SdsReceiveCheck();
    ts.handshakeOn = c.handshake != NONE;
    ts.protocol = c.handshake == SAMPLE_DUMP ? &sampleDumpProtocol : &rolandProtocol;
    EXPECT_EQ(dumpCreate(&ts.dumpFile, path.c_str()), 0);
    ts.sending = false;
    ts.receiving = true;
    for (size_t at = 0; at < c.in.size(); at += burst)
      receiveBytes(ts, c.in.data() + at, std::min(burst, c.in.size() - at), false);
    EXPECT_EQ(dumpFinish(&ts.dumpFile, false), 0);
    Framed f;
    std::ifstream in(path, std::ios::binary);
    f.file = Bytes(std::istreambuf_iterator<char>(in), {});
    f.answers = pty.receive(6 * c.answers);
    f.byteCount = ts.byteCount;
    f.messages = ts.messageCount;
    f.packetNumber = ts.packetNumber;
    f.inPacket = ts.framing.inPacket;
    return f;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Framed one = frame(c, 1);
    EXPECT_EQ(one.answers.size(), 6 * c.answers);
    EXPECT_EQ(one.byteCount, one.file.size());
    for (size_t burst : {2, 3, 5, 127, 1000, 4096}) {
      SCOPED_TRACE("bursts of " + std::to_string(burst));
      EXPECT_TRUE(frame(c, burst) == one);
    }
  }
  EXPECT_TRUE(pty.receive(1, 50).empty()) << "nothing more was answered";
}

// Replies too: one that grows too long stops being one in the middle of a
// burst, the reply behind it in the same burst is recognised, and the rest
// of a last one that grew too long is not collected.
TEST_F(ReceiveByte, RepliesInOneBurstAreCreditedAsOneByOne) {
  ts.handshakeOn = true;
  const Bytes tooLongThenAck = {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF7, 0xF0, 0x41, 0x00, 0xFE,
                                0x39, 0x43, 0xF7, 0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  for (size_t burst : {1, 2, 7, 16}) {
    SCOPED_TRACE("bursts of " + std::to_string(burst));
    eventReset(&ts.reply.event);
    ts.framing.inPacket = false;
    ts.framing.replyLength = 0;
    ts.reply.arm(4, -1, ts.readsTaken);
    ts.sending = true;
    ts.receiving = true;
    for (size_t at = 0; at < tooLongThenAck.size(); at += burst) {
      // Each burst is a read of its own, as the receive thread counts them.
      ts.readsTaken = ts.readsTaken + 1;
      receiveBytes(ts, tooLongThenAck.data() + at, std::min(burst, tooLongThenAck.size() - at), true);
    }
    EXPECT_EQ(ts.reply.kind, REPLY_ACK);
    EXPECT_TRUE(posted());
    EXPECT_FALSE(ts.framing.inPacket);
    EXPECT_EQ(ts.framing.replyLength, 0u);
  }
}

// The next message of a handshaked send, offered while the one before
// awaits its reply, goes out from the receive thread on that message's ACK
// and on nothing else, once, with the slot armed for it just before: a
// second ACK in the same read does not settle it.
TEST_F(ReceiveByte, AnOfferedMessageGoesOutOnTheAwaitedMessagesAckOnly) {
  ts.handshakeOn = true;
  const Bytes ack = {0xF0, 0x41, 0x00, 0x39, 0x43, 0xF7};
  const Bytes err = {0xF0, 0x41, 0x00, 0x39, 0x4E, 0xF7};
  const Bytes next = {0xF0, 0x41, 0x00, 0x39, 0x42, 0x11, 0x22, 0xF7};
  Bytes twoAcks = ack;
  twoAcks.insert(twoAcks.end(), ack.begin(), ack.end());
  struct Case {
    const char* what;
    Bytes in;
    bool readBeforeArming;
    uint64_t offeredAfter;  // the message whose ACK is to send it
    bool stopped;
    bool goesOut;
  } cases[] = {
      {"ACK", ack, false, 5, false, true},
      {"two ACKs in one read", twoAcks, false, 5, false, true},
      {"ERR", err, false, 5, false, false},
      {"ACK read before the slot was armed", ack, true, 5, false, false},
      {"ACK, the offer made for another message", ack, false, 4, false, false},
      {"ACK after the send was stopped", ack, false, 5, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    eventReset(&ts.reply.event);
    ts.framing.inPacket = false;
    ts.framing.replyLength = 0;
    ts.bytesSent = 100;
    ts.reply.arm(5, -1, ts.readsTaken);
    HandOff& offer = ts.reply.next;
    std::copy(next.begin(), next.end(), offer.bytes);
    offer.ends[0] = static_cast<uint16_t>(next.size());
    offer.count = 1;
    offer.taken = 0;
    offer.after = c.offeredAfter;
    offer.firstSerial = 6;
    offer.transfer = ts.transferId;
    offer.state = HANDOFF_READY;
    ts.sending = true;
    ts.receiving = true;
    if (c.stopped) stopSending(ts);
    // One read, counted as the receive thread counts it.
    ts.readsTaken = ts.readsTaken + 1;
    if (c.readBeforeArming) ts.reply.armedAfterRead = ts.readsTaken;
    receiveBytes(ts, c.in.data(), c.in.size(), true);
    if (c.goesOut) {
      EXPECT_EQ(pty.receive(next.size() + 1, 300), next);
      EXPECT_EQ(offer.state, HANDOFF_DONE);
      EXPECT_EQ(offer.written, next.size());
      EXPECT_EQ(offer.err, 0);
      EXPECT_EQ(ts.bytesSent.load(), 100 + next.size());
      // Armed for it, and still awaiting its own reply.
      EXPECT_EQ(ts.reply.awaited, 6u);
      EXPECT_EQ(ts.reply.kind, REPLY_NONE);
      EXPECT_TRUE(posted());
    } else {
      EXPECT_TRUE(pty.receive(1, 100).empty());
      EXPECT_NE(offer.state, HANDOFF_TAKEN);
      EXPECT_NE(offer.state, HANDOFF_DONE);
      EXPECT_EQ(ts.bytesSent.load(), 100u);
      EXPECT_NE(ts.reply.awaited, 6u);
    }
  }
}

// A run of offered messages goes out one by one, each on the ACK to the one
// before, and only the end of the run wakes the send thread; a reply other
// than an ACK leaves the rest of the run unsent.
TEST_F(ReceiveByte, OfferedMessagesGoOutOneByOneOnEachAck) {
  ts.handshakeOn = true;
  const Bytes ack = {0xF0, 0x41, 0x00, 0x39, 0x43, 0xF7};
  const Bytes err = {0xF0, 0x41, 0x00, 0x39, 0x4E, 0xF7};
  const std::vector<Bytes> run = {{0xF0, 0x01, 0xF7}, {0xF0, 0x02, 0x02, 0xF7}, {0xF0, 0x03, 0x03, 0x03, 0xF7}};
  struct Case {
    const char* what;
    std::vector<Bytes> replies;  // one read each
    size_t sent;                 // messages of the run that went out
    bool wakes;                  // the last reply woke the send thread
  } cases[] = {
      {"an ACK to each", {ack, ack, ack}, 3, true},
      {"two ACKs so far", {ack, ack}, 2, false},
      {"ERR to the first of the run", {ack, err}, 1, true},
      {"ERR to the message before the run", {err}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ts.framing.inPacket = false;
    ts.framing.replyLength = 0;
    ts.bytesSent = 0;
    ts.messageCount = 0;
    ts.reply.arm(5, -1, ts.readsTaken);
    HandOff& offer = ts.reply.next;
    size_t filled = 0;
    Bytes all;
    for (size_t i = 0; i < run.size(); ++i) {
      std::copy(run[i].begin(), run[i].end(), offer.bytes + filled);
      filled += run[i].size();
      offer.ends[i] = static_cast<uint16_t>(filled);
    }
    offer.count = run.size();
    offer.taken = 0;
    offer.after = 5;
    offer.firstSerial = 6;
    offer.transfer = ts.transferId;
    offer.state = HANDOFF_READY;
    ts.sending = true;
    ts.receiving = true;
    Bytes want;
    for (size_t i = 0; i < c.sent; ++i) want.insert(want.end(), run[i].begin(), run[i].end());
    for (const Bytes& r : c.replies) {
      eventReset(&ts.reply.event);
      ts.readsTaken = ts.readsTaken + 1;
      receiveBytes(ts, r.data(), r.size(), true);
    }
    EXPECT_EQ(pty.receive(want.size() + 1, want.empty() ? 100 : 300), want);
    EXPECT_EQ(offer.taken, c.sent);
    EXPECT_EQ(ts.bytesSent.load(), want.size());
    EXPECT_EQ(ts.messageCount.load(), c.sent);
    EXPECT_EQ(posted(), c.wakes);
    // The slot waits for the last message sent, or has the reply to it.
    if (c.sent > 0) {
      EXPECT_EQ(ts.reply.awaited, 5 + c.sent);
    }
    EXPECT_EQ(offer.state, c.sent == run.size() ? HANDOFF_DONE : HANDOFF_READY);
  }
}

// A dump of 4 GiB and more is counted whole, not from 0 again.
TEST_F(ReceiveByte, CountsPastFourGigabytes) {
  ASSERT_EQ(dumpCreate(&ts.dumpFile, "/dev/null"), 0);
  ts.sending = false;
  ts.receiving = true;
  ts.framing.dumpAnnounced = true;
  ts.framing.inPacket = true;
  ts.byteCount = 0xFFFFFFFFull;
  for (uint8_t b : Bytes{0x01, 0xF7}) takeRead(ts, &b, 1);
  EXPECT_EQ(ts.byteCount.load(), 0x100000001ull);
  dumpFinish(&ts.dumpFile, false);
}

TEST_F(ReceiveByte, AWriteFailureStopsReceptionWithStatus5) {
  ASSERT_EQ(dumpCreate(&ts.dumpFile, "/dev/full"), 0);
  ts.sending = false;
  ts.receiving = true;
  Bytes message(70000, 0x11);
  message.front() = 0xF0;
  for (uint8_t b : message)
    if (ts.receiving) takeRead(ts, &b, 1);
  EXPECT_FALSE(ts.receiving.load());
  EXPECT_EQ(ts.status.load(), STATUS_TRANSFER_FAILED);
  dumpFinish(&ts.dumpFile, false);
}

// Each receive frames with its own state alone: two of them fed in turn,
// byte by byte, one under the Roland handshake with a model ID of its own
// and one under the Sample Dump handshake, keep their own files, counts,
// packet numbers and acknowledgements.
TEST(TransferStates, TwoReceivesSideBySideKeepToTheirOwnState) {
  struct Side {
    PtyPair pty;
    TransferState ts;
    std::string path;
    Bytes in;
  };
  const std::string pid = std::to_string(getpid());
  Side roland, sds;
  roland.path = "/tmp/pellorin-rx-roland-" + pid + ".syx";
  sds.path = "/tmp/pellorin-rx-sds-" + pid + ".syx";
  roland.ts.modelId = 0x10;
  roland.ts.protocol = &rolandProtocol;
  sds.ts.protocol = &sampleDumpProtocol;
  // DT1 messages with their checksums right, as the handshake's check asks.
  const Bytes rolandFirst = {0xF0, 0x41, 0x10, 0x10, 0x12, 0x00, 0x00, 0x01, 0x02, 0x7D, 0xF7};
  const Bytes rolandSecond = {0xF0, 0x41, 0x10, 0x10, 0x12, 0x00, 0x00, 0x02, 0x03, 0x7B, 0xF7};
  roland.in = join({rolandFirst, rolandSecond});
  const Bytes header = {0xF0, 0x7E, 0x00, 0x01, 0x01, 0x00, 0x10, 0xF7};
  const Bytes p0 = sdsPacket(0, 1), p1 = sdsPacket(1, 2);
  sds.in = join({header, p0, sdsPacket(1, 2, false), p1});
  for (Side* side : {&roland, &sds}) {
    char why[256];
    ASSERT_EQ(midiOpen(&side->ts.port, side->pty.nearPath.c_str(), why, sizeof why), 0) << why;
    ASSERT_EQ(dumpCreate(&side->ts.dumpFile, side->path.c_str()), 0);
    side->ts.handshakeOn = true;
    side->ts.receiving = true;
  }

  for (size_t i = 0; i < std::max(roland.in.size(), sds.in.size()); ++i)
    for (Side* side : {&roland, &sds})
      if (i < side->in.size()) takeRead(side->ts, &side->in[i], 1);

  struct Want {
    Side& side;
    Bytes file, answers;
    uint8_t packetNumber;
    uint32_t messages;
  } wants[] = {
      {roland, roland.in, join({{0xF0, 0x41, 0x00, 0x10, 0x43, 0xF7}, {0xF0, 0x41, 0x00, 0x10, 0x43, 0xF7}}), 2, 2},
      {sds, join({header, p0, p1}),
       join({sdsReply(0x7F, 0), sdsReply(0x7F, 1), sdsReply(0x7E, 1), sdsReply(0x7F, 2)}), 3, 3},
  };
  for (const Want& w : wants) {
    TransferState& ts = w.side.ts;
    SCOPED_TRACE(w.side.path);
    EXPECT_EQ(dumpFinish(&ts.dumpFile, false), 0);
    std::ifstream f(w.side.path, std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(f), {}), w.file);
    EXPECT_EQ(ts.byteCount.load(), w.file.size());
    EXPECT_EQ(w.side.pty.receive(w.answers.size()), w.answers);
    EXPECT_EQ(ts.packetNumber.load(), w.packetNumber);
    EXPECT_EQ(ts.messageCount.load(), w.messages);
    EXPECT_EQ(ts.status.load(), STATUS_OK);
    midiClose(&ts.port);
    unlink(w.side.path.c_str());
  }
}

}  // namespace
