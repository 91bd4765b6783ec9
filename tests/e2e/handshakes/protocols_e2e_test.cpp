// Every handshake protocol in the table through the real binary: the H menu
// lists it and its key turns it on (asking for a model ID where it takes
// one), and a receive under it asks for the dump where it does, puts its ACK
// on the wire for a message, and its abort message on Esc.
#include "e2e_support.h"

#include "app/line_input.h"
#include "transfer/protocols/protocol.h"
#include "transfer/transfer_state.h"

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace e2e;

// A Roland DT1 message: under any protocol a message to keep and ACK.
const emu::Bytes kPatch = {0xF0, 0x41, 0x00, 0x10, 0x12, 0x01, 0x00, 0x00, 0x7F, 0xF7};

// The reply as it goes out after `acked` messages were acknowledged.
emu::Bytes onTheWire(const ReplyPattern& r, uint8_t model, uint8_t acked) {
  emu::Bytes out;
  for (size_t i = 0; i < r.length; ++i) {
    uint8_t b = r.bytes[i];
    out.push_back(b == PATTERN_MODEL_ID ? model : b == PATTERN_WILDCARD ? acked : b);
  }
  return out;
}

// The protocol's models, two to a line.
std::string modelMenu(const HandshakeProtocol& p) {
  std::string menu = "Choose Model ID:\n";
  for (size_t i = 0; i < p.modelCount; ++i) {
    const bool lineEnds = i % 2 == 1 || i + 1 == p.modelCount;
    menu += std::string("    ") + p.models[i].key + "=" + p.models[i].models + (lineEnds ? "\n" : "");
  }
  return menu + "    Press any other key to directly enter Model ID.\n";
}

std::string typeMenu() {
  std::string menu = "\nChoose handshake type:\n";
  for (size_t i = 0; i < kHandshakeProtocolCount; ++i)
    menu += std::string("    ") + kHandshakeProtocols[i]->key + "=" + kHandshakeProtocols[i]->name + "\n";
  return menu;
}

// Built with the test table (tests/protocols/), the cases run the program
// that has it.
rig::Options tableProgram() {
  rig::Options options;
#ifdef PELLORIN_TABLE_BINARY
  options.binary = PELLORIN_TABLE_BINARY;
#endif
  return options;
}

class ProtocolE2E : public CasesOverPortKinds<const HandshakeProtocol*> {};

TEST_P(ProtocolE2E, MenuKeyTurnsItOnAndAReceiveSpeaksIt) {
  const HandshakeProtocol& p = *testCase();
  Session s(portKind());
  ASSERT_TRUE(s.start({}, tableProgram()));
  s.program.pressKeys("H");
  ASSERT_TRUE(s.program.expectExact(typeMenu()));
  s.program.pressKeys(std::string(1, p.key));
  // The last model the menu offers, or one typed where it offers none.
  uint8_t model = DEFAULT_MODEL_ID;
  if (p.takesModelId) {
    ASSERT_TRUE(s.program.expectExact(modelMenu(p)));
    if (p.modelCount > 0) {
      model = p.models[p.modelCount - 1].modelId;
      s.program.pressKeys(std::string(1, p.models[p.modelCount - 1].key));
    } else {
      model = 0x2A;
      s.program.pressKeys("x");
      ASSERT_TRUE(s.program.expectExact(kHexPrompt));
      s.program.pressKeys("2A");
      ASSERT_TRUE(s.program.expectExact("2A\n"));
    }
  }
  ASSERT_TRUE(s.program.expectExact(kHandshakeOn + kMenu));

  std::vector<emu::Bytes> expected;
  if (p.dumpRequest != nullptr) {
    ASSERT_TRUE(enterReceiveName(s.program, "dump.syx"));
    ASSERT_TRUE(s.program.expectExact(p.dumpRequest->prompt));
    s.program.enterLine("300");
    ASSERT_TRUE(s.program.expectExact("300\n" + kRequesting));
    uint8_t request[16];
    const size_t n = dumpRequestMessage(p, typedNumber("300", p.dumpRequest->modulus), request, sizeof request);
    expected.emplace_back(request, request + n);
    ASSERT_TRUE(s.instrument.waitForMessages(expected.size(), rig::scaled(5000ms)));
  } else {
    ASSERT_TRUE(beginReceive(s.program, "dump.syx"));
  }
  ASSERT_TRUE(s.instrument.send(kPatch));
  ASSERT_TRUE(s.program.expectExact(kReceiving));
  expected.push_back(onTheWire(*p.ack, model, 0));
  ASSERT_TRUE(s.instrument.waitForMessages(expected.size(), rig::scaled(5000ms)));
  s.program.pressKeys("\x1b");
  EXPECT_TRUE(s.program.expectExact(kUserAbort + kMenu));
  if (p.abort != nullptr) {
    expected.push_back(onTheWire(*p.abort, model, 1));
    ASSERT_TRUE(s.instrument.waitForMessages(expected.size(), rig::scaled(5000ms)));
  } else {
    EXPECT_TRUE(s.instrument.drain(2s));
  }
  EXPECT_EQ(s.heard(), expected);
  // The last transfer was aborted.
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(5));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProtocolE2E,
    onAllPortKinds(::testing::ValuesIn(kHandshakeProtocols, kHandshakeProtocols + kHandshakeProtocolCount)),
    [](const ::testing::TestParamInfo<std::tuple<const HandshakeProtocol*, PortKind>>& param) {
      return caseName(std::get<0>(param.param)->name, std::get<1>(param.param));
    });

}  // namespace
