// Sending a dump with S, through the real binary: the file goes out on the
// emulated cable, with or without a handshake, and the screen and the exit
// status tell how it ended. The tables run on a pty and on an emulated ALSA
// card alike.
#include "e2e_support.h"

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using emu::Bytes;
using rig::ExitStatus;
using namespace e2e;

const std::string kUnitAborted = "ERROR: MIDI unit aborted the send!\n";
const std::string kTimeout = "ERROR: Timeout while awaiting ACK! Send is aborted.\n";

// The reply wait of the send thread, and room above it for a loaded machine.
constexpr auto kReplyWait = 15s;
constexpr rig::Millis kPastReplyWait{22000};

Bytes concat(const std::vector<Bytes>& pieces, const std::vector<size_t>& order) {
  Bytes out;
  for (size_t i : order) out.insert(out.end(), pieces[i].begin(), pieces[i].end());
  return out;
}

std::vector<size_t> upTo(size_t count) {
  std::vector<size_t> order(count);
  for (size_t i = 0; i < count; ++i) order[i] = i;
  return order;
}

// The order with piece `again` sent twice in a row.
std::vector<size_t> withResend(size_t count, size_t again) {
  std::vector<size_t> order = upTo(count);
  order.insert(order.begin() + static_cast<std::ptrdiff_t>(again), again);
  return order;
}

// Time since the F7 of the instrument's last complete message.
std::chrono::duration<double> sinceLastMessage(emu::Instrument& inst) {
  auto messages = inst.messages();
  if (messages.empty()) return std::chrono::duration<double>(-1);
  return emu::Clock::now() - messages.back().last;
}

std::shared_ptr<emu::RolandSampler> roland(uint8_t model, std::vector<emu::ReceiveFault> faults = {},
                                           emu::Duration ackDelay = {}) {
  auto sampler = std::make_shared<emu::RolandSampler>();
  sampler->setModel(model);
  sampler->setReceiveFaults(std::move(faults));
  sampler->setAckDelay(ackDelay);
  return sampler;
}

// WSD, three DAT packets, EOD.
std::vector<Bytes> rolandDump(uint8_t model, uint32_t startValue = 1) {
  return emu::roland::dumpMessages(model, emu::rolandPatchBank(3, startValue));
}

// ---------------------------------------------------------------------------
// Without a handshake the file goes out whole, as it is, and nothing is
// awaited: the recorder never answers, so any wait would show as a missing
// completion line.

struct PlainCase {
  std::string name;
  Bytes file;
};

void PrintTo(const PlainCase& c, std::ostream* out) { *out << c.name; }

class Plain : public CasesOverPortKinds<PlainCase> {};

TEST_P(Plain, FileGoesOutWholeAndIsReported) {
  const Bytes& file = testCase().file;
  Session s(portKind());
  s.dir.write("dump.syx", asText(file));
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(beginSend(s.program, "dump.syx"));
  EXPECT_TRUE(s.program.expectExact(kSending + sendComplete(file.size()) + kMenu));
  EXPECT_TRUE(sameBytes(wireAfter(s.instrument, file.size()), file));
  EXPECT_TRUE(s.program.expectNoMoreOutput());
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));
}

INSTANTIATE_TEST_SUITE_P(
    SendE2E, Plain,
    onAllPortKinds(::testing::Values(PlainCase{"HundredBytes", emu::plainBank(100, 25)},
                                      PlainCase{"TwoShortMessages", {0xF0, 0x01, 0xF7, 0xF0, 0x02, 0xF7}},
                                      PlainCase{"NoFinalF7", {0xF0, 0x01, 0xF7, 0xF0, 0x02, 0x03}},
                                      PlainCase{"BytesOutsideMessages",
                                                {0x90, 0x40, 0x7F, 0xF0, 0x01, 0xF7, 0x80, 0x40}},
                                      // More than one block of the file's reading and writing.
                                      PlainCase{"LargeBank", emu::plainBank(100000, 1000)})),
    CaseAndPortKindName());

// ---------------------------------------------------------------------------
// Sends that end before anything useful goes out: the message, status 5,
// and not a byte on the cable.

struct RefusedCase {
  std::string name;
  std::string typed;     // the file name line
  bool opens;            // reaches the start prompt
  std::string startKey;  // the answer there
  std::string message;   // what follows
  std::string why = {};  // the second line, on standard error, of a file that did not open
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, ReportsFailureAndSendsNothing) {
  const RefusedCase& c = GetParam();
  Session s;
  s.dir.write("empty.syx", "");
  s.dir.write("dump.syx", asText(emu::plainBank(100, 25)));
  std::filesystem::create_directory(s.dir / "folder.syx");
  ASSERT_TRUE(s.start());
  if (c.opens) {
    ASSERT_TRUE(askToSend(s.program, c.typed));
    s.program.pressKeys(c.startKey);
    EXPECT_TRUE(s.program.expectExact(c.message + kMenu));
  } else {
    s.program.pressKeys("S");
    ASSERT_TRUE(s.program.expectExact(kSendPrompt));
    s.program.enterLine(c.typed);
    EXPECT_TRUE(s.program.expectExact(c.typed + "\n" + c.message + c.why + kMenu));
  }
  EXPECT_TRUE(s.program.expectNoMoreOutput());
  EXPECT_EQ(s.quit(), ExitStatus::exited(5));
  EXPECT_TRUE(sameBytes(wireAfter(s.instrument, 0), {}));
}

INSTANTIATE_TEST_SUITE_P(
    SendE2E, Refused,
    ::testing::Values(RefusedCase{"EmptyFile", "empty.syx", true, " ", kNothingSent},
                      RefusedCase{"EscAtStartPrompt", "dump.syx", true, "\x1b", kUserAbort},
                      RefusedCase{"MissingFile", "nothere.syx", false, "", kNotFound,
                                  "pellorin: nothere.syx: No such file or directory\n"},
                      RefusedCase{"EmptyLine", "", false, "", kNotFound},
                      RefusedCase{"Directory", "folder.syx", false, "", kNotFound,
                                  "pellorin: folder.syx: Is a directory\n"},
                      // Opens as a regular file, but reading at offset 0 fails.
                      RefusedCase{"ReadError", "/proc/self/mem", true, " ",
                                  "ERROR: Can't read the file! Send is aborted.\n"}),
    [](const auto& tested) { return tested.param.name; });

// ---------------------------------------------------------------------------
// Under a handshake each message waits for the instrument's answer: an ACK
// lets the next one go, a retry reply brings the same message again from
// its first byte, an abort reply ends the send.

struct HandshakeCase {
  std::string name;
  std::vector<std::string> args;
  std::function<std::shared_ptr<emu::Role>()> instrument;
  std::vector<Bytes> pieces;  // the file, cut where the program waits
  std::vector<size_t> wire;   // the pieces as they go out
  int sendingLines = 1;       // "Sending dump..." is printed again when piece 0 is resent
  bool unitAborts = false;
  emu::Duration ackDelay{};   // the instrument's delay before each answer, when set
};

void PrintTo(const HandshakeCase& c, std::ostream* out) { *out << c.name; }

class Handshake : public CasesOverPortKinds<HandshakeCase> {};

TEST_P(Handshake, RepliesSteerTheSend) {
  const HandshakeCase& c = testCase();
  const Bytes file = concat(c.pieces, upTo(c.pieces.size()));
  Session s(portKind());
  s.dir.write("dump.syx", asText(file));
  s.instrument.setRole(c.instrument());
  ASSERT_TRUE(s.start(c.args));
  ASSERT_TRUE(beginSend(s.program, "dump.syx"));

  std::string shown;
  for (int i = 0; i < c.sendingLines; ++i) shown += kSending;
  shown += c.unitAborts ? kUnitAborted : sendComplete(file.size());
  EXPECT_TRUE(s.program.expectExact(shown + kMenu, 20000ms));
  const Bytes wire = concat(c.pieces, c.wire);
  EXPECT_TRUE(sameBytes(wireAfter(s.instrument, wire.size()), wire));
  if (c.ackDelay > emu::Duration::zero()) {
    // Each message starts only after the answer to the one before.
    auto messages = s.instrument.messages();
    for (size_t i = 1; i < messages.size(); ++i)
      EXPECT_GE(messages[i].first - messages[i - 1].last, c.ackDelay) << "message " << i;
  }
  EXPECT_TRUE(s.program.expectNoMoreOutput());
  EXPECT_EQ(s.quit(), ExitStatus::exited(c.unitAborts ? 5 : 0));
}

std::vector<HandshakeCase> handshakeCases() {
  using emu::ReceiveFault;
  using emu::SdsReceiveFault;
  std::vector<HandshakeCase> cases;
  const auto r1e = rolandDump(0x1E);
  const size_t n = r1e.size();

  cases.push_back({"RolandAcksEveryMessage", {"/H11E"}, [] { return roland(0x1E, {}, 20ms); }, r1e, upTo(n),
                   1, false, 20ms});
  cases.push_back({"RolandOtherModel", {"/H14A"}, [] { return roland(0x4A); }, rolandDump(0x4A), upTo(n)});
  cases.push_back({"RolandErrResendsThatMessage", {"/H11E"},
                   [] { return roland(0x1E, {{2, ReceiveFault::ErrOnce}}); }, r1e, withResend(n, 2)});
  cases.push_back({"RolandErrOnFirstMessage", {"/H11E"},
                   [] { return roland(0x1E, {{0, ReceiveFault::ErrOnce}}); }, r1e, withResend(n, 0), 2});
  cases.push_back({"RolandRjcEndsTheSend", {"/H11E"}, [] { return roland(0x1E, {{2, ReceiveFault::Reject}}); },
                   r1e, upTo(3), 1, true});

  // Bytes before the first F0 belong to the first message and go out again
  // with it.
  auto led = r1e;
  led[0].insert(led[0].begin(), {0x90, 0x40, 0x7F});
  cases.push_back({"RolandResendIncludesLeadingBytes", {"/H11E"},
                   [] { return roland(0x1E, {{0, ReceiveFault::ErrOnce}}); }, led, withResend(n, 0), 2});

  // No reply is awaited after a last byte that is not F7 (the recorder
  // would never answer it).
  std::vector<Bytes> cut = {r1e[0], r1e[1], Bytes{0xF0, 0x41, 0x00, 0x1E, 0x42, 0x01, 0x02}};
  cases.push_back({"RolandFileWithoutFinalF7", {"/H11E"}, [] { return roland(0x1E); }, cut, upTo(3)});

  // 300 data packets of 40 words each, behind the header.
  const auto sds = emu::sds::dumpMessages(emu::sds::makeSample(12000));
  const size_t m = sds.size();
  using Numbering = emu::SdsConfig::Numbering;
  auto sampler = [](std::vector<SdsReceiveFault> faults, emu::Duration delay = {},
                    Numbering numbering = Numbering::Own) {
    return [faults, delay, numbering] {
      emu::SdsConfig config;
      config.ackDelay = delay;
      config.numbering = numbering;
      auto role = std::make_shared<emu::SdsSampler>(config);
      role->setReceiveFaults(faults);
      return std::shared_ptr<emu::Role>(role);
    };
  };
  cases.push_back({"SampleDumpAckedThrough", {"/H2"}, sampler({}, 2ms), sds, upTo(m), 1, false, 2ms});
  // Packet 5 is piece 6, the header being piece 0.
  cases.push_back({"SampleDumpNakResendsPacket", {"/H2"}, sampler({{5, SdsReceiveFault::NakOnce}}), sds,
                   withResend(m, 6)});
  cases.push_back({"SampleDumpCancelAborts", {"/H2"}, sampler({{3, SdsReceiveFault::Cancel}}), sds, upTo(5), 1,
                   true});
  // Packet 2 is answered twice, 4 ms apart, and the first copy of packet 3
  // gets NAK: the second ACK, numbered 2, comes once packet 3 has gone and
  // must not count for it, or the NAK then brings packet 4 again and packet
  // 3 never arrives.
  SdsReceiveFault twice{2, SdsReceiveFault::AnswerTwice};
  twice.hold = 4ms;
  cases.push_back({"SampleDumpSecondAckOfThePacketBeforeIsPassedOver", {"/H2"},
                   sampler({twice, {3, SdsReceiveFault::NakOnce}}), sds, withResend(m, 4)});
  // Instruments that number their answers otherwise are answered all the
  // same: a NAK still brings its packet again, whatever number it carries.
  cases.push_back({"SampleDumpAnswersNumberedAsTheNextPacket", {"/H2"},
                   sampler({{5, SdsReceiveFault::NakOnce}}, {}, Numbering::Next), sds, withResend(m, 6)});
  cases.push_back({"SampleDumpAnswersAllNumberedZero", {"/H2"},
                   sampler({{5, SdsReceiveFault::NakOnce}}, {}, Numbering::Zero), sds, withResend(m, 6)});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(SendE2E, Handshake, onAllPortKinds(::testing::ValuesIn(handshakeCases())),
                         CaseAndPortKindName());

// ---------------------------------------------------------------------------
// A user's key during a long send stops it where it is.

struct InterruptCase {
  std::string name;
  std::string key;
  bool abort;  // Esc: the user's abort; any other key: complete as far as sent
};

void PrintTo(const InterruptCase& c, std::ostream* out) { *out << c.name; }

class Interrupted : public CasesOverPortKinds<InterruptCase> {};

TEST_P(Interrupted, KeyStopsALongSend) {
  const InterruptCase& c = testCase();
  const Bytes file = emu::plainBank(4 << 20, 1024);
  Session s(portKind());
  s.dir.write("big.syx", asText(file));
  s.instrument.setRole(std::make_shared<SlowReader>());
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(beginSend(s.program, "big.syx"));
  ASSERT_TRUE(s.program.expectExact(kSending));
  ASSERT_TRUE(s.instrument.waitForBytes(16 << 10, 5s));
  s.program.pressKeys(c.key);

  size_t reported = 0;
  if (c.abort) {
    EXPECT_TRUE(s.program.expectExact(kUserAbort + kMenu));
  } else {
    rig::Mark from = s.program.mark();
    ASSERT_TRUE(s.program.expect("Send complete."));
    ASSERT_TRUE(s.program.expect(" bytes sent.\n"));
    std::string lines = s.program.since(from);
    lines = lines.substr(0, lines.find(" bytes sent.\n", lines.find("Send complete.")) + 13);
    std::smatch found;
    // The key stopped the send early: the screen says how far it got.
    ASSERT_TRUE(std::regex_match(lines, found,
                                 std::regex("WARNING: Stopped before the end of the file: ([0-9]+) of " +
                                            std::to_string(file.size()) +
                                            " bytes sent\\.\nSend complete\\. ([0-9]+) bytes sent\\.\n")))
        << lines;
    EXPECT_EQ(found[1], found[2]);
    reported = std::stoul(found[2]);
    EXPECT_TRUE(s.program.expectExact(kMenu));
  }
  // The send thread's wake key, once it has let go, is one more key for
  // the menu.
  EXPECT_TRUE(s.program.expectExact(kMenu, 10000ms));

  const Bytes wire = wireAfter(s.instrument, 0);
  EXPECT_LT(wire.size(), file.size());
  EXPECT_TRUE(std::equal(wire.begin(), wire.end(), file.begin())) << "the bytes sent are the file's first bytes";
  if (!c.abort) {
    EXPECT_EQ(reported, wire.size()) << "the count is the count on the cable";
  }
  EXPECT_TRUE(s.program.expectNoMoreOutput());
  EXPECT_EQ(s.quit(), ExitStatus::exited(c.abort ? 5 : 0));
}

INSTANTIATE_TEST_SUITE_P(SendE2E, Interrupted,
                         onAllPortKinds(::testing::Values(InterruptCase{"Esc", "\x1b", true},
                                                           InterruptCase{"OtherKey", "x", false})),
                         CaseAndPortKindName());

// ---------------------------------------------------------------------------
// The exit status is that of the last transfer.

TEST(SendE2E, SuccessAfterAFailureEndsWithZero) {
  Session s;
  const auto dump = rolandDump(0x1E);
  const Bytes file = concat(dump, upTo(dump.size()));
  s.dir.write("dump.syx", asText(file));
  s.instrument.setRole(roland(0x1E, {{1, emu::ReceiveFault::Reject}}));
  ASSERT_TRUE(s.start({"/H11E"}));
  ASSERT_TRUE(beginSend(s.program, "dump.syx"));
  ASSERT_TRUE(s.program.expectExact(kSending + kUnitAborted + kMenu));
  ASSERT_TRUE(beginSend(s.program, "dump.syx"));
  EXPECT_TRUE(s.program.expectExact(kSending + sendComplete(file.size()) + kMenu));
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));
}

// ---------------------------------------------------------------------------
// The instrument stops answering. These wait out the real reply wait.

class SendSilenceE2E : public ::testing::Test {
 protected:
  // Starts a Roland send of dump.syx to an instrument that answers the
  // first `answered` messages only, and returns once it has heard one more.
  void startUnanswered(size_t answered) {
    dump = rolandDump(0x1E);
    file = concat(dump, upTo(dump.size()));
    s.dir.write("dump.syx", asText(file));
    sampler = roland(0x1E, {{answered, emu::ReceiveFault::SilentAfter}});
    s.instrument.setRole(sampler);
    ASSERT_TRUE(s.start({"/H11E"}));
    ASSERT_TRUE(beginSend(s.program, "dump.syx"));
    ASSERT_TRUE(s.program.expectExact(kSending));
    ASSERT_TRUE(s.instrument.waitForMessages(answered + 1, 5s));
    sentBeforeSilence = concat(dump, upTo(answered + 1));
  }

  // The late end of the reply wait, on one line, not before its time.
  void expectTimeoutAfterLastMessage(const std::string& before, const std::string& after) {
    EXPECT_TRUE(s.program.expectExact(before + kTimeout + after, kPastReplyWait));
    EXPECT_GE(sinceLastMessage(s.instrument), kReplyWait - 500ms);
  }

  Session s;
  std::vector<Bytes> dump;
  Bytes file;
  Bytes sentBeforeSilence;
  std::shared_ptr<emu::RolandSampler> sampler;
};

TEST_F(SendSilenceE2E, TimesOutFifteenSecondsAfterTheFirstF7) {
  startUnanswered(0);
  expectTimeoutAfterLastMessage("", kMenu);
  EXPECT_TRUE(sameBytes(wireAfter(s.instrument, 0), sentBeforeSilence));
  EXPECT_TRUE(s.program.expectNoMoreOutput());
  EXPECT_EQ(s.quit(), ExitStatus::exited(5));
}

TEST_F(SendSilenceE2E, KeyDuringReplyWaitEndsAtOnceAndTheWaitTimesOutLater) {
  startUnanswered(1);
  s.program.pressKeys(" ");
  // The bytes so far, long before the reply wait is over.
  EXPECT_TRUE(s.program.expectExact(stoppedEarly(sentBeforeSilence.size(), file.size()) + sendComplete(sentBeforeSilence.size()) + kMenu));
  // Nobody started anything since: the old wait ends as it always did, and
  // its wake key brings the menu once more.
  expectTimeoutAfterLastMessage("", kMenu);
  EXPECT_TRUE(sameBytes(wireAfter(s.instrument, 0), sentBeforeSilence));
  EXPECT_TRUE(s.program.expectNoMoreOutput());
  EXPECT_EQ(s.quit(), ExitStatus::exited(5));
}

TEST_F(SendSilenceE2E, LateTimeoutAtTheStartPromptIsNoAnswer) {
  startUnanswered(1);
  s.program.pressKeys(" ");
  ASSERT_TRUE(s.program.expectExact(stoppedEarly(sentBeforeSilence.size(), file.size()) + sendComplete(sentBeforeSilence.size()) + kMenu));
  const auto next = rolandDump(0x1E, 7);
  const Bytes nextFile = concat(next, upTo(next.size()));
  s.dir.write("next.syx", asText(nextFile));
  ASSERT_TRUE(askToSend(s.program, "next.syx"));
  // The old wait ends while the user is at the prompt; its wake key must
  // not start the new send.
  expectTimeoutAfterLastMessage("", "");
  EXPECT_TRUE(s.program.expectNoMoreOutput(500ms));
  EXPECT_EQ(s.instrument.received().size(), sentBeforeSilence.size()) << "nothing sent before the user's key";

  sampler->setReceiveFaults({});
  s.instrument.clearRecord();
  s.program.pressKeys(" ");
  EXPECT_TRUE(s.program.expectExact(kSending + sendComplete(nextFile.size()) + kMenu));
  EXPECT_TRUE(sameBytes(wireAfter(s.instrument, nextFile.size()), nextFile));
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));
}

TEST_F(SendSilenceE2E, NewSendRightAfterAStoppedOneGoesOutWhole) {
  startUnanswered(1);
  s.program.pressKeys(" ");
  ASSERT_TRUE(s.program.expectExact(stoppedEarly(sentBeforeSilence.size(), file.size()) + sendComplete(sentBeforeSilence.size()) + kMenu));
  const auto oldEnd = s.instrument.messages().back().last;

  const auto next = rolandDump(0x1E, 7);
  const Bytes nextFile = concat(next, upTo(next.size()));
  s.dir.write("next.syx", asText(nextFile));
  sampler->setReceiveFaults({});
  s.instrument.clearRecord();
  ASSERT_TRUE(beginSend(s.program, "next.syx"));
  EXPECT_TRUE(s.program.expectExact(kSending + sendComplete(nextFile.size()) + kMenu));
  EXPECT_TRUE(sameBytes(wireAfter(s.instrument, nextFile.size()), nextFile));

  // Past the old wait's time-out: nothing of it shows.
  std::this_thread::sleep_until(oldEnd + kReplyWait + 1500ms);
  EXPECT_TRUE(s.program.expectNoMoreOutput());
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));
}

TEST_F(SendSilenceE2E, ReceiveRightAfterAStoppedSendKeepsGoing) {
  startUnanswered(1);
  s.program.pressKeys(" ");
  ASSERT_TRUE(s.program.expectExact(stoppedEarly(sentBeforeSilence.size(), file.size()) + sendComplete(sentBeforeSilence.size()) + kMenu));
  const auto oldEnd = s.instrument.messages().back().last;

  s.instrument.setRole(std::make_shared<emu::PlainRole>());
  s.instrument.clearRecord();
  ASSERT_TRUE(beginReceive(s.program, "in.syx"));

  // Half the dump before the old wait ends, half after; the program
  // acknowledges each message, which shows it has stored it.
  const Bytes first = emu::plainBank(300, 100, 3);
  const Bytes second = emu::plainBank(200, 100, 4);
  ASSERT_EQ(s.instrument.plainDump(first).get().outcome, emu::DumpOutcome::Done);
  ASSERT_TRUE(s.instrument.waitForMessages(3, 5s));
  ASSERT_TRUE(s.program.expectExact(kReceiving));
  std::this_thread::sleep_until(oldEnd + kReplyWait + 1500ms);
  EXPECT_TRUE(s.program.expectNoMoreOutput());
  ASSERT_EQ(s.instrument.plainDump(second).get().outcome, emu::DumpOutcome::Done);
  EXPECT_TRUE(s.instrument.waitForMessages(5, 5s)) << "acknowledgements after the old wait's end";

  s.program.pressKeys(" ");
  EXPECT_TRUE(s.program.expectExact(receivedComplete(500, "in.syx") + kMenu));
  EXPECT_TRUE(sameBytes(emu::readFile((s.dir / "in.syx").string()), concat({first, second}, {0, 1})));
  EXPECT_TRUE(s.program.expectNoMoreOutput());
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));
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

}  // namespace
