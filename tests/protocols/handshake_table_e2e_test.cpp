// Every handshake protocol of the table through a real binary built with
// it, the test-only one (yamaha_bulk.cpp) among them, against the
// instrument role of each (protocol_instruments.h): a receive answers each
// message with the protocol's ACK and keeps the bytes, a send waits for the
// ACK of each message and sends one again on the retry reply, the
// instrument's abort ends a transfer as failed, Esc sends the protocol's
// abort where it has one, and the monitor names the protocol's replies.
// Nothing here names a protocol: a new one runs these cases by its line in
// the table and its instrument.
#include "e2e_support.h"
#include "protocols/protocol_instruments.h"

#include "transfer/protocols/protocol.h"

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace e2e;
using protocols::Answer;
using protocols::AnsweringRole;
using protocols::ProtocolInstrument;

#ifndef PELLORIN_TABLE_BINARY
#error "PELLORIN_TABLE_BINARY names the program built with the test table"
#endif

// The model ID a run has when /Hx gives none.
constexpr uint8_t kModel = 0x39;

// Roland DT1 messages: under any protocol messages to keep, send and ACK.
const emu::Bytes kFirst = {0xF0, 0x41, 0x00, 0x10, 0x12, 0x01, 0x00, 0x00, 0x7F, 0xF7};
const emu::Bytes kSecond = {0xF0, 0x41, 0x00, 0x10, 0x12, 0x01, 0x00, 0x01, 0x10, 0x6E, 0xF7};
const emu::Bytes kThird = {0xF0, 0x41, 0x00, 0x10, 0x12, 0x01, 0x00, 0x02, 0x20, 0x5D, 0xF7};

emu::Bytes joined(const std::vector<emu::Bytes>& messages) {
  emu::Bytes out;
  for (const emu::Bytes& m : messages) out.insert(out.end(), m.begin(), m.end());
  return out;
}

rig::Options tableProgram(const Session& s) {
  rig::Options options;
  options.binary = PELLORIN_TABLE_BINARY;
  options.cwd = s.dir.path();
  return options;
}

std::string handshakeOption(const HandshakeProtocol& p) { return std::string("/H") + p.key; }

class HandshakeTableE2E : public CasesOverPortKinds<const HandshakeProtocol*> {
 protected:
  const HandshakeProtocol& protocol() const { return *testCase(); }
  // The protocol's instrument; every protocol of the table has one.
  const ProtocolInstrument& instrument() const {
    const ProtocolInstrument* i = protocols::instrumentFor(protocol().key);
    if (i == nullptr) ADD_FAILURE() << "no instrument role for " << protocol().name;
    static const ProtocolInstrument none{};
    return i != nullptr ? *i : none;
  }

  // The program with the protocol turned on, waiting at the menu.
  ::testing::AssertionResult start(Session& s, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {handshakeOption(protocol())};
    args.insert(args.end(), extra.begin(), extra.end());
    return s.start(args, tableProgram(s));
  }

  // R up to the moment the dump may come: the protocol's request sent
  // (with the number 5) where it has one. `heard` gets what went out.
  ::testing::AssertionResult beginProtocolReceive(Session& s, std::vector<emu::Bytes>* heard) {
    const ProtocolInstrument& i = instrument();
    if (i.requestPrompt.empty()) return beginReceive(s.program, "dump.syx");
    if (auto named = enterReceiveName(s.program, "dump.syx"); !named) return named;
    if (auto asked = s.program.expectExact(i.requestPrompt); !asked) return asked;
    s.program.enterLine("5");
    if (auto sent = s.program.expectExact("5\n" + kRequesting); !sent) return sent;
    heard->push_back(i.request(5));
    if (!s.instrument.waitForMessages(heard->size(), rig::scaled(5000ms)))
      return ::testing::AssertionFailure() << "no dump request on the wire";
    return ::testing::AssertionSuccess();
  }

  // As beginProtocolReceive, then the dump's first message comes and is
  // acknowledged on the wire.
  ::testing::AssertionResult firstMessageAcknowledged(Session& s, std::vector<emu::Bytes>* heard) {
    if (auto begun = beginProtocolReceive(s, heard); !begun) return begun;
    if (!s.instrument.send(kFirst)) return ::testing::AssertionFailure() << "the first message did not leave";
    if (auto receiving = s.program.expectExact(kReceiving); !receiving) return receiving;
    heard->push_back(instrument().computerAck(kModel, 0));
    if (!s.instrument.waitForMessages(heard->size(), rig::scaled(5000ms)))
      return ::testing::AssertionFailure() << "no acknowledgement of the first message on the wire";
    return ::testing::AssertionSuccess();
  }
};

TEST_P(HandshakeTableE2E, AReceiveAcknowledgesEachMessageAndKeepsItsBytes) {
  const ProtocolInstrument& i = instrument();
  Session s(portKind());
  ASSERT_TRUE(start(s));
  std::vector<emu::Bytes> expected;
  ASSERT_TRUE(firstMessageAcknowledged(s, &expected));
  ASSERT_TRUE(s.instrument.send(kSecond));
  expected.push_back(i.computerAck(kModel, 1));
  ASSERT_TRUE(s.instrument.waitForMessages(expected.size(), rig::scaled(5000ms)));
  s.program.pressKeys(" ");
  const emu::Bytes dump = joined({kFirst, kSecond});
  EXPECT_TRUE(s.program.expectExact(receivedComplete(dump.size(), "dump.syx") + kMenu));
  EXPECT_EQ(s.heard(), expected);
  EXPECT_TRUE(sameBytes(rig::readFile(s.dir.path() / "dump.syx"), dump));
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
}

// The instrument's abort in the middle of its dump: the receive fails as
// the instrument said, and no file is left.
TEST_P(HandshakeTableE2E, TheInstrumentsAbortEndsAReceiveAsFailed) {
  const ProtocolInstrument& i = instrument();
  const emu::Bytes abort = i.answer(kFirst, Answer::Abort, kModel);
  if (abort.empty()) GTEST_SKIP() << protocol().name << " has no abort";
  Session s(portKind());
  ASSERT_TRUE(start(s));
  std::vector<emu::Bytes> expected;
  ASSERT_TRUE(firstMessageAcknowledged(s, &expected));
  ASSERT_TRUE(s.instrument.send(abort));
  ASSERT_TRUE(s.program.expectExact("ERROR: MIDI unit aborted the dump!\n"));
  s.program.pressKeys(" ");
  EXPECT_TRUE(s.program.expectExact(kMenu));
  EXPECT_TRUE(s.instrument.drain(1s));
  EXPECT_EQ(s.heard(), expected);
  EXPECT_FALSE(std::filesystem::exists(s.dir.path() / "dump.syx"));
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(5));
}

// Esc in the middle of a dump sends the protocol's abort, where it has
// one, and nothing else.
TEST_P(HandshakeTableE2E, EscSendsTheProtocolsAbort) {
  const ProtocolInstrument& i = instrument();
  Session s(portKind());
  ASSERT_TRUE(start(s));
  std::vector<emu::Bytes> expected;
  ASSERT_TRUE(firstMessageAcknowledged(s, &expected));
  s.program.pressKeys("\x1b");
  EXPECT_TRUE(s.program.expectExact(kUserAbort + kMenu));
  const emu::Bytes abort = i.computerAbort(kModel, 1);
  if (!abort.empty()) {
    expected.push_back(abort);
    ASSERT_TRUE(s.instrument.waitForMessages(expected.size(), rig::scaled(5000ms)));
  }
  EXPECT_TRUE(s.instrument.drain(1s));
  EXPECT_EQ(s.heard(), expected);
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(5));
}

// The second message's ACK is held back: the third does not go before it.
TEST_P(HandshakeTableE2E, ASendWaitsForTheAckOfEachMessage) {
  const ProtocolInstrument& i = instrument();
  Session s(portKind());
  auto role = std::make_shared<AnsweringRole>(i, kModel, std::map<size_t, Answer>{}, 1);
  s.instrument.setRole(role);
  const emu::Bytes file = joined({kFirst, kSecond, kThird});
  ASSERT_TRUE(rig::writeFile(s.dir.path() / "out.syx", asText(file)));
  ASSERT_TRUE(start(s));
  ASSERT_TRUE(beginSend(s.program, "out.syx"));
  ASSERT_TRUE(s.program.expectExact(kSending));
  ASSERT_TRUE(s.instrument.waitForMessages(2, rig::scaled(5000ms)));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s.instrument.messages().size(), 2u) << "sent before the ACK came";
  role->release();
  EXPECT_TRUE(s.program.expectExact(sendComplete(file.size()) + kMenu));
  EXPECT_TRUE(sameBytes(s.instrument.received(), file));
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
}

// The retry reply to the second message sends it again, once, and the
// send goes on to its end.
TEST_P(HandshakeTableE2E, TheRetryReplySendsTheMessageAgain) {
  const ProtocolInstrument& i = instrument();
  Session s(portKind());
  s.instrument.setRole(std::make_shared<AnsweringRole>(i, kModel, std::map<size_t, Answer>{{1, Answer::Retry}}));
  const emu::Bytes file = joined({kFirst, kSecond, kThird});
  ASSERT_TRUE(rig::writeFile(s.dir.path() / "out.syx", asText(file)));
  ASSERT_TRUE(start(s));
  ASSERT_TRUE(beginSend(s.program, "out.syx"));
  ASSERT_TRUE(s.program.expectExact(kSending));
  EXPECT_TRUE(s.program.expect(sendComplete(file.size()) + kMenu));
  EXPECT_TRUE(sameBytes(wireAfter(s.instrument, file.size() + kSecond.size()),
                        joined({kFirst, kSecond, kSecond, kThird})));
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
}

// The instrument's abort in answer to the second message ends the send as
// failed: the third never goes.
TEST_P(HandshakeTableE2E, TheInstrumentsAbortEndsASendAsFailed) {
  const ProtocolInstrument& i = instrument();
  if (i.answer(kFirst, Answer::Abort, kModel).empty()) GTEST_SKIP() << protocol().name << " has no abort";
  Session s(portKind());
  s.instrument.setRole(std::make_shared<AnsweringRole>(i, kModel, std::map<size_t, Answer>{{1, Answer::Abort}}));
  ASSERT_TRUE(rig::writeFile(s.dir.path() / "out.syx", asText(joined({kFirst, kSecond, kThird}))));
  ASSERT_TRUE(start(s));
  ASSERT_TRUE(beginSend(s.program, "out.syx"));
  ASSERT_TRUE(s.program.expectExact(kSending));
  EXPECT_TRUE(s.program.expect("ERROR: MIDI unit aborted the send!\n"));
  EXPECT_TRUE(s.program.expect(kMenu));
  EXPECT_TRUE(sameBytes(wireAfter(s.instrument, kFirst.size() + kSecond.size()), joined({kFirst, kSecond})));
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(5));
}

// /M: each reply of the protocol, from its instrument, is named as the
// protocol names it.
TEST_P(HandshakeTableE2E, TheMonitorNamesTheProtocolsReplies) {
  const ProtocolInstrument& i = instrument();
  Session s(portKind());
  rig::Options options = tableProgram(s);
  options.cols = 400;
  addPortEnvironment(s.instrument, options);
  ASSERT_TRUE(s.program.start({s.instrument.portOption(), "/M"}, options));
  ASSERT_TRUE(s.program.expect("Esc ends it.\n"));
  ASSERT_FALSE(i.namedReplies.empty());
  for (const auto& [reply, words] : i.namedReplies) {
    SCOPED_TRACE(words);
    ASSERT_TRUE(s.instrument.send(reply));
    EXPECT_TRUE(s.program.expect("  " + words));
    EXPECT_TRUE(s.program.expect("  " + emu::hex(reply) + "\n"));
  }
  s.program.pressKeys("\x1b");
  EXPECT_TRUE(s.program.expect("Monitor ended: " + std::to_string(i.namedReplies.size()) + " SysEx messages"));
}

// The text with each run of white space (line breaks and the indent after
// them) as one space, so that words wrapped to the usage's width are found.
std::string oneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\r';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
}

// The usage (after a port that did not open) and the help name every
// protocol of the table in their forms: its digit with its usage name, its
// model ID's sentence, its option and its meaning.
TEST(HandshakeTableTexts, TheUsageAndTheHelpNameEveryProtocol) {
  rig::Options options;
  options.binary = PELLORIN_TABLE_BINARY;
  const rig::RunResult usage = rig::runToEnd({kNoPort}, {}, rig::Millis{10000}, options);
  const rig::RunResult help = rig::runToEnd({"--help"}, {}, rig::Millis{10000}, options);
  const std::string usageText = oneLine(usage.out);
  const std::string helpText = oneLine(help.out);
  for (size_t i = 0; i < kHandshakeProtocolCount; ++i) {
    const HandshakeProtocol& p = *kHandshakeProtocols[i];
    SCOPED_TRACE(p.name);
    EXPECT_NE(usageText.find(std::string(1, p.key) + " for " + p.usageName), std::string::npos) << usage.out;
    if (p.modelIdSentence != nullptr) {
      EXPECT_NE(usageText.find(p.modelIdSentence), std::string::npos) << usage.out;
    }
    EXPECT_NE(helpText.find(std::string("--") + p.longOption), std::string::npos) << help.out;
    EXPECT_NE(helpText.find(p.helpOption), std::string::npos) << help.out;
    EXPECT_NE(helpText.find(p.helpMeaning), std::string::npos) << help.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HandshakeTableE2E,
    onBothPortKinds(::testing::ValuesIn(kHandshakeProtocols, kHandshakeProtocols + kHandshakeProtocolCount)),
    [](const ::testing::TestParamInfo<std::tuple<const HandshakeProtocol*, PortKind>>& param) {
      return caseName(std::get<0>(param.param)->name, std::get<1>(param.param));
    });

}  // namespace
