// Handshaked sends through the real binary where the instrument's replies
// come late, come for nothing, or ask the program to hold on: each reply
// must count for the message it answers and for no other, and "Send
// complete" must mean the instrument holds the whole file.
#include "e2e_support.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using emu::Bytes;
using rig::ExitStatus;
using namespace e2e;

constexpr uint8_t kModel = 0x1E;

Bytes join(const std::vector<Bytes>& messages) { return emu::joinMessages(messages); }

// Two DT1 messages, to two addresses, so the instrument's memory shows
// which of them it took.
std::vector<Bytes> twoDataSets() {
  const Bytes first = {0x11, 0x12, 0x13, 0x14}, second = {0x21, 0x22, 0x23, 0x24};
  return {emu::roland::dat(kModel, 0x000100, first, 0, emu::roland::kDT1),
          emu::roland::dat(kModel, 0x000200, second, 0, emu::roland::kDT1)};
}

// A sampler writing to disk answers late. The user stops the send during
// the first reply wait and starts it again at once: the stopped message's
// late ACK must not count for the new first message, or every reply after
// it is credited one message early, and an ERR for the second message goes
// unanswered while the screen says "Send complete".
struct LateCase {
  std::string name;
  emu::Duration delay;
  bool errOnSecond;  // the new send's second message is refused once
};

void PrintTo(const LateCase& c, std::ostream* out) { *out << c.name; }

class LateReply : public ::testing::TestWithParam<LateCase> {};

TEST_P(LateReply, OfAStoppedSendNeverCountsForTheNextOne) {
  const LateCase& c = GetParam();
  const std::vector<Bytes> messages = twoDataSets();
  const Bytes file = join(messages);
  Session s;
  s.dir.write("two.syx", asText(file));
  auto sampler = std::make_shared<emu::RolandSampler>();
  sampler->setModel(kModel);
  sampler->setAckDelay(c.delay);
  // Heard 0: the first message of the stopped send; 1 and 2: the new send's.
  if (c.errOnSecond) sampler->setReceiveFaults({{2, emu::ReceiveFault::ErrOnce}});
  s.instrument.setRole(sampler);
  ASSERT_TRUE(s.start({"/H11E"}));

  ASSERT_TRUE(beginSend(s.program, "two.syx"));
  ASSERT_TRUE(s.program.expectExact(kSending));
  ASSERT_TRUE(s.instrument.waitForMessages(1, rig::scaled(5000ms)));
  s.program.pressKeys(" ");
  ASSERT_TRUE(s.program.expectExact(stoppedEarly(messages[0].size(), file.size()) +
                                    sendComplete(messages[0].size()) + kMenu));
  ASSERT_TRUE(beginSend(s.program, "two.syx"));
  EXPECT_TRUE(s.program.expectExact(kSending + sendComplete(file.size()) + kMenu, 20000ms));

  // An ERR is answered by sending the second message again.
  std::vector<Bytes> expected = {messages[0], messages[0], messages[1]};
  if (c.errOnSecond) expected.push_back(messages[1]);
  ASSERT_TRUE(s.instrument.waitForMessages(expected.size(), rig::scaled(5000ms)));
  EXPECT_EQ(s.heard(), expected);
  EXPECT_TRUE(eventually([&] { return sampler->answersSent().size() == expected.size(); }));
  EXPECT_EQ(sampler->memoryWritten(),
            (std::vector<std::pair<uint32_t, Bytes>>{{0x100, {0x11, 0x12, 0x13, 0x14}},
                                                     {0x200, {0x21, 0x22, 0x23, 0x24}}}));
  EXPECT_TRUE(s.program.expectNoMoreOutput());
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));
}

INSTANTIATE_TEST_SUITE_P(SendRepliesE2E, LateReply,
                         ::testing::Values(LateCase{"SecondLateWithAnErr", 1s, true},
                                           LateCase{"SoonAfterTheStop", 300ms, false}),
                         [](const auto& tested) { return tested.param.name; });

// Send after send: the signal that starts a send must never be taken for
// a reply, or a first message would be sent twice.
TEST(SendRepliesE2E, ManySendsInARowSendEachMessageOnce) {
  const std::vector<Bytes> messages = twoDataSets();
  const Bytes file = join(messages);
  constexpr int kSends = 25;
  Session s;
  s.dir.write("two.syx", asText(file));
  auto sampler = std::make_shared<emu::RolandSampler>();
  sampler->setModel(kModel);
  s.instrument.setRole(sampler);
  ASSERT_TRUE(s.start({"/H11E"}));
  for (int i = 0; i < kSends; ++i) {
    SCOPED_TRACE("send " + std::to_string(i + 1));
    ASSERT_TRUE(beginSend(s.program, "two.syx"));
    ASSERT_TRUE(s.program.expectExact(kSending + sendComplete(file.size()) + kMenu));
  }
  const Bytes wire = wireAfter(s.instrument, kSends * file.size());
  EXPECT_EQ(wire.size(), kSends * file.size()) << "every message exactly once";
  EXPECT_EQ(sampler->messagesReceived(), static_cast<size_t>(2 * kSends));
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));
}

// The user stops a Sample Dump send while the sampler is busy with a
// packet, saying WAIT, and starts it again: the sampler's WAITs keep the new
// send from starting until its answer to that packet has come, so no answer
// is taken for the wrong packet and the sampler ends holding the sample.
TEST(SendRepliesE2E, WaitAfterAStopHoldsTheNextSendUntilTheAnswer) {
  const emu::sds::Sample sample = emu::sds::makeSample(300);
  const Bytes file = join(emu::sds::dumpMessages(sample));
  Session s;
  s.dir.write("wave.syx", asText(file));
  auto sampler = std::make_shared<emu::SdsSampler>();
  sampler->setAckDelay(1s);
  emu::SdsReceiveFault busy{1, emu::SdsReceiveFault::WaitThenAck};
  busy.hold = 3s;
  busy.waitEvery = 1s;
  sampler->setReceiveFaults({busy, {0, emu::SdsReceiveFault::NakOnce}});
  s.instrument.setRole(sampler);
  ASSERT_TRUE(s.start({"/H2"}));
  ASSERT_TRUE(beginSend(s.program, "wave.syx"));
  ASSERT_TRUE(s.program.expectExact(kSending));
  ASSERT_TRUE(s.instrument.waitForMessages(3, rig::scaled(5000ms)));
  std::this_thread::sleep_for(300ms);
  s.program.pressKeys(" ");
  ASSERT_TRUE(s.program.expect("Send complete."));
  ASSERT_TRUE(s.program.expect(kMenu));
  std::this_thread::sleep_for(1900ms);
  ASSERT_TRUE(beginSend(s.program, "wave.syx"));
  EXPECT_TRUE(s.program.expect(sendComplete(file.size()) + kMenu, 40000ms));
  ASSERT_TRUE(eventually([&] { return sampler->heldSample().has_value() &&
                                      sampler->heldSample()->words.size() == sample.words.size(); },
                         10000ms));
  EXPECT_EQ(sampler->heldSample()->words, sample.words);
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));
}

// A busy sampler says WAIT: the send holds, longer than the reply wait,
// and goes on when the answer comes; Esc still ends it at once.
class SampleDumpWait : public ::testing::TestWithParam<bool> {};

TEST_P(SampleDumpWait, HoldsTheSendUntilTheAnswerOrEsc) {
  const bool esc = GetParam();
  const std::vector<Bytes> messages = emu::sds::dumpMessages(emu::sds::makeSample(300));
  const Bytes file = join(messages);
  Session s;
  s.dir.write("wave.syx", asText(file));
  auto sampler = std::make_shared<emu::SdsSampler>();
  emu::SdsReceiveFault busy{1, emu::SdsReceiveFault::WaitThenAck};
  busy.hold = esc ? 30s : 17s;
  busy.waitEvery = 5s;
  sampler->setReceiveFaults({busy});
  s.instrument.setRole(sampler);
  ASSERT_TRUE(s.start({"/H2"}));
  ASSERT_TRUE(beginSend(s.program, "wave.syx"));
  ASSERT_TRUE(s.program.expectExact(kSending));
  if (esc) {
    // Header and two packets heard: the second is held.
    ASSERT_TRUE(s.instrument.waitForMessages(3, rig::scaled(5000ms)));
    std::this_thread::sleep_for(1s);
    s.program.pressKeys("\x1b");
    EXPECT_TRUE(s.program.expectExact(kUserAbort + kMenu, 1000ms));
    EXPECT_EQ(s.instrument.messages().size(), 3u) << "nothing more went out";
    s.program.pressKeys("\x1b");
    EXPECT_TRUE(s.program.waitExit(rig::scaled(5000ms)).has_value());
    return;
  }
  EXPECT_TRUE(s.program.expectExact(sendComplete(file.size()) + kMenu, 40000ms));
  EXPECT_TRUE(sameBytes(wireAfter(s.instrument, file.size()), file));
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));
}

// One WAIT, then no word for longer than the 15 s reply wait: the sampler
// is busy with the packet and answers once done, so the send waits for
// that answer however long and ends complete. One case, as it takes the
// 15 s and more.
TEST(SendRepliesE2E, OneWaitThenQuietPastTheReplyWaitStillEndsComplete) {
  const emu::sds::Sample sample = emu::sds::makeSample(300);
  const std::vector<Bytes> messages = emu::sds::dumpMessages(sample);
  const Bytes file = join(messages);
  Session s;
  s.dir.write("wave.syx", asText(file));
  auto sampler = std::make_shared<emu::SdsSampler>();
  emu::SdsReceiveFault busy{1, emu::SdsReceiveFault::WaitThenAck};
  busy.hold = 17s;
  sampler->setReceiveFaults({busy});
  s.instrument.setRole(sampler);
  ASSERT_TRUE(s.start({"/H2"}));
  ASSERT_TRUE(beginSend(s.program, "wave.syx"));
  EXPECT_TRUE(s.program.expectExact(kSending + sendComplete(file.size()) + kMenu, 40000ms));
  EXPECT_TRUE(sameBytes(wireAfter(s.instrument, file.size()), file));
  // The packet after the held one left only once the ACK came, past the
  // reply wait; one WAIT was all the sampler said meanwhile.
  const std::vector<emu::Message> heard = s.instrument.messages();
  ASSERT_EQ(heard.size(), messages.size());
  EXPECT_GE(heard[3].first - heard[2].last, 16s);
  const std::vector<Bytes> answers = sampler->answersSent();
  EXPECT_EQ(std::count(answers.begin(), answers.end(), emu::sds::handshake(emu::sds::kWait, 1)), 1);
  ASSERT_TRUE(eventually([&] { return sampler->heldSample().has_value() &&
                                      sampler->heldSample()->words.size() == sample.words.size(); }));
  EXPECT_EQ(sampler->heldSample()->words, sample.words);
  EXPECT_TRUE(s.program.expectNoMoreOutput());
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));
}

// The wait after a WAIT has no time-out, but a port that goes meanwhile
// ends it: the answer cannot come any more.
TEST(SendRepliesE2E, APortLostAfterAWaitEndsTheSendAtOnce) {
  const std::vector<Bytes> messages = emu::sds::dumpMessages(emu::sds::makeSample(300));
  const Bytes file = join(messages);
  Session s;
  s.dir.write("wave.syx", asText(file));
  auto sampler = std::make_shared<emu::SdsSampler>();
  emu::SdsReceiveFault busy{1, emu::SdsReceiveFault::WaitThenAck};
  busy.hold = 60s;
  sampler->setReceiveFaults({busy});
  s.instrument.setRole(sampler);
  ASSERT_TRUE(s.start({"/H2"}));
  ASSERT_TRUE(beginSend(s.program, "wave.syx"));
  ASSERT_TRUE(s.program.expectExact(kSending));
  ASSERT_TRUE(eventually([&] { return !sampler->answersSent().empty() &&
                                      sampler->answersSent().back() == emu::sds::handshake(emu::sds::kWait, 1); }));
  std::this_thread::sleep_for(300ms);
  s.instrument.hangUp();
  EXPECT_TRUE(s.program.expectExact(kPortGone + "ERROR: Driver didn't output MIDI byte! Send is aborted.\n" + kMenu,
                                    3000ms));
  EXPECT_EQ(s.quit(), ExitStatus::exited(5));
}

INSTANTIATE_TEST_SUITE_P(SendRepliesE2E, SampleDumpWait, ::testing::Values(false, true),
                         [](const auto& tested) { return tested.param ? "EscDuringTheHold" : "AnswerAfterTheHold"; });

}  // namespace
