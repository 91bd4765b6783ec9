// Every handshake protocol in the table, so that a new one is covered by
// adding it: its digit picks it on the command line, its patterns are
// whole messages the receive thread can tell apart, and what it sends is
// what it recognises.
#include "app/options.h"
#include "transfer/protocols/protocol.h"
#include "transfer/transfer_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

std::vector<const HandshakeProtocol*> allProtocols() {
  return std::vector<const HandshakeProtocol*>(kHandshakeProtocols, kHandshakeProtocols + kHandshakeProtocolCount);
}

std::vector<const ReplyPattern*> patternsOf(const HandshakeProtocol& p) {
  std::vector<const ReplyPattern*> out;
  for (const ReplyPattern* r : {p.ack, p.retry, p.abort, p.wait})
    if (r != nullptr) out.push_back(r);
  return out;
}

void parse(const std::string& arg, StartupSettings* settings) {
  char program[] = "pellorin";
  std::string copy = arg;
  char* argv[] = {program, copy.data()};
  parseOptions(2, argv, settings);
}

class EachProtocol : public ::testing::TestWithParam<const HandshakeProtocol*> {
 protected:
  TransferState ts;  // fresh for each test, as a run starts with
  const HandshakeProtocol& p = *GetParam();
};

TEST(ProtocolTable, NamesKeysAndHelpAreThereAndKeysDiffer) {
  std::set<char> keys;
  for (const HandshakeProtocol* p : allProtocols()) {
    SCOPED_TRACE(p->name);
    EXPECT_TRUE(p->key >= '1' && p->key <= '9');
    EXPECT_TRUE(keys.insert(p->key).second) << "digit " << p->key << " twice";
    EXPECT_EQ(protocolForKey(p->key), p);
    EXPECT_NE(std::string(p->name), "");
    EXPECT_NE(std::string(p->usageName), "");
    EXPECT_EQ(std::string(p->helpOption).substr(0, 3), std::string("/H") + p->key);
    EXPECT_NE(std::string(p->helpMeaning), "");
    EXPECT_NE(std::string(p->helpExample).find(std::string("/H") + p->key), std::string::npos);
    // An ACK and a retry at least: without them nothing is ever sent again.
    EXPECT_NE(p->ack, nullptr);
    EXPECT_NE(p->retry, nullptr);
    // Models only where there is a model ID, each by its own key.
    if (!p->takesModelId) {
      EXPECT_EQ(p->modelCount, 0u);
    }
    std::set<char> modelKeys;
    for (size_t i = 0; i < p->modelCount; ++i) {
      const ModelChoice& m = p->models[i];
      EXPECT_TRUE(modelKeys.insert(m.key).second) << "model key " << m.key << " twice";
      EXPECT_LT(m.modelId, 0x80) << m.models;
      EXPECT_NE(std::string(m.models), "");
    }
  }
  for (int key : {0, int{'0'}, int{'A'}, 0x1B, 0x10F}) {
    if (keys.count(static_cast<char>(key)) == 0) {
      EXPECT_EQ(protocolForKey(key), nullptr) << key;
    }
  }
}

TEST_P(EachProtocol, ItsDigitTurnsItOnFromTheCommandLine) {
  StartupSettings settings;
  parse(std::string("/H") + p.key, &settings);
  EXPECT_EQ(settings.error, "");
  EXPECT_TRUE(settings.handshake.on);
  EXPECT_EQ(settings.handshake.protocol, &p);
  EXPECT_EQ(settings.handshake.modelId, DEFAULT_MODEL_ID);
}

TEST_P(EachProtocol, AModelIdAfterTheDigitCountsOnlyWhereItIsTaken) {
  StartupSettings settings;
  parse(std::string("/H") + p.key + "1e", &settings);
  EXPECT_EQ(settings.error, "");
  EXPECT_EQ(settings.handshake.protocol, &p);
  EXPECT_EQ(settings.handshake.modelId, p.takesModelId ? 0x1E : DEFAULT_MODEL_ID);

  StartupSettings bad;
  parse(std::string("/H") + p.key + "zz", &bad);
  if (p.takesModelId) {
    EXPECT_EQ(bad.error,
              std::string("ERROR: /H") + p.key + " needs a model ID of two hexadecimal digits, not \"zz\"!\n");
    EXPECT_FALSE(bad.handshake.on);
  } else {
    EXPECT_EQ(bad.error, "");
    EXPECT_EQ(bad.handshake.protocol, &p);
  }
}

// F0, data bytes or what the transfer fills in, F7, short enough for the
// receive thread's reply buffer.
TEST_P(EachProtocol, PatternsAreWholeMessages) {
  for (const ReplyPattern* r : patternsOf(p)) {
    SCOPED_TRACE(r->name);
    ASSERT_GE(r->length, 2u);
    EXPECT_LE(r->length, REPLY_MAX_BYTES);
    EXPECT_EQ(r->bytes[0], SYSEX_START);
    EXPECT_EQ(r->bytes[r->length - 1], SYSEX_END);
    for (size_t i = 1; i + 1 < r->length; ++i) {
      const uint8_t b = r->bytes[i];
      EXPECT_TRUE(b < 0x80 || b == PATTERN_WILDCARD || (b == PATTERN_MODEL_ID && p.takesModelId)) << "byte " << i;
    }
    EXPECT_NE(std::string(r->name), "");
  }
}

// What goes out for each pattern, with a model ID and packet number that
// differ from the defaults, is recognised as that reply and no other, and
// as none once the model ID differs where the protocol carries one.
TEST_P(EachProtocol, EachReplySentIsRecognisedAsItselfOnly) {
  ts.modelId = 0x1E;
  ts.protocol = &p;
  const std::vector<const ReplyPattern*> patterns = patternsOf(p);
  for (const ReplyPattern* sent : patterns) {
    SCOPED_TRACE(sent->name);
    const size_t length = sent->length;
    uint8_t message[REPLY_MAX_BYTES];
    patternMessage(ts, sent, 0x85, message);
    EXPECT_EQ(message[0], SYSEX_START);
    EXPECT_EQ(message[length - 1], SYSEX_END);
    for (size_t i = 1; i + 1 < length; ++i) EXPECT_LT(message[i], 0x80) << "byte " << i;
    // The receive thread collects a reply up to, not including, its F7.
    for (size_t i = 0; i + 1 < length; ++i) ts.framing.replyBuffer[i] = message[i];
    ts.framing.replyLength = length - 1;
    for (const ReplyPattern* other : patterns) EXPECT_EQ(matchReply(ts, other), other == sent) << other->name;
    EXPECT_EQ(replyShapeOf(p, message, length - 1), sent);
    int number = -2;
    EXPECT_NE(classifyReply(p, message, length - 1, 0x1E, &number), REPLY_NONE);
    EXPECT_EQ(number, replyNumberAt(sent) < 0 ? -1 : 0x05);
    if (p.takesModelId) {
      ts.modelId = 0x10;
      for (const ReplyPattern* other : patterns) EXPECT_FALSE(matchReply(ts, other)) << other->name;
      ts.modelId = 0x1E;
    }
    ts.framing.replyLength = length - 2;
    for (const ReplyPattern* other : patterns) EXPECT_FALSE(matchReply(ts, other)) << "cut short, " << other->name;
  }
}

TEST_P(EachProtocol, ADumpRequestIsAWholeMessageThatCarriesTheWave) {
  uint8_t request[16];
  const size_t n = dumpRequestMessage(p, 300, request, sizeof request);
  if (p.dumpRequest == nullptr) {
    EXPECT_EQ(n, 0u);
    return;
  }
  ASSERT_GE(n, 4u);
  EXPECT_EQ(request[0], SYSEX_START);
  EXPECT_EQ(request[n - 1], SYSEX_END);
  for (size_t i = 1; i + 1 < n; ++i) EXPECT_LT(request[i], 0x80) << "byte " << i;
  uint8_t other[16];
  const size_t m = dumpRequestMessage(p, 301, other, sizeof other);
  EXPECT_EQ(m, n);
  EXPECT_NE(memcmp(request, other, n), 0) << "the number is in the request";
  EXPECT_EQ(dumpRequestMessage(p, 300, request, n - 1), 0u) << "no room";
  EXPECT_NE(std::string(p.dumpRequest->prompt), "");
}

// The Sample Dump's request carries the wave number in two 7-bit bytes,
// low first, as the instrument reads it.
TEST(SampleDumpRequest, CarriesTheWaveLowSevenBitsFirst) {
  uint8_t request[16];
  ASSERT_EQ(dumpRequestMessage(sampleDumpProtocol, 300, request, sizeof request), 7u);
  const uint8_t expected[7] = {0xF0, 0x7E, 0x00, 0x03, 300 & 0x7F, 300 >> 7, 0xF7};
  EXPECT_EQ(memcmp(request, expected, sizeof expected), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, EachProtocol, ::testing::ValuesIn(allProtocols()),
                         [](const ::testing::TestParamInfo<const HandshakeProtocol*>& param) {
                           std::string name;
                           for (const char* c = param.param->name; *c != '\0'; ++c)
                             if (isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

}  // namespace
