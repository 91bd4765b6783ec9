// /W's pause and the drain before "Send complete", on a port that empties
// at MIDI speed: the instrument takes 3,125 bytes a second and records when
// each was taken, and the emulated ALSA card counts what it has not taken
// yet as the device's output queue, as a real USB interface does. Only
// such a port shows whether the program waits for its bytes to leave; a
// pseudo-terminal cannot tell its writer what the far end has not read.
//
// No time is asserted from above: each check is an order (what the
// instrument had taken when the program spoke) or a gap that can only be
// longer than the pause, never shorter, when the program is right.
#include "e2e_support.h"

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using emu::Bytes;
using rig::ExitStatus;
using namespace e2e;

Bytes concat(std::vector<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct PacingCase {
  std::string name;
  std::vector<std::string> extra;  // after the port and /Sa.syx
  std::chrono::milliseconds pause;
};

void PrintTo(const PacingCase& c, std::ostream* out) { *out << c.name; }

class SendPacingE2E : public ::testing::TestWithParam<PacingCase> {};

TEST_P(SendPacingE2E, ThePauseCountsFromTheLastByteLeavingAndSendCompleteComesOnceAllHaveLeft) {
  if (const std::string why = alsaSkipReason(); !why.empty()) GTEST_SKIP() << why;
  const PacingCase& c = GetParam();
  Session s(PortKind::Alsa);
  s.instrument.setTakeRate(emu::kMidiBytesPerSecond);
  // A long message (half a second on the cable), two short ones, a long one.
  const std::vector<Bytes> parts = {emu::plainBank(1500, 1500, 1), emu::plainBank(2 * 40, 40, 2),
                                    emu::plainBank(1000, 1000, 3)};
  const Bytes file = concat(parts);
  s.dir.write("a.syx", asText(file));
  rig::Options options;
  options.cwd = s.dir.path();
  options.input = rig::Input::Pipe;
  options.separateStderr = true;
  addPortEnvironment(s.instrument, options);
  std::vector<std::string> args = {s.instrument.portOption(), "/Sa.syx"};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  ASSERT_TRUE(s.program.start(args, options));
  ASSERT_TRUE(s.program.expectExact(kBanner + kSendPrompt + "a.syx\n" + kSending));
  ASSERT_TRUE(s.program.expectExact(sendComplete(file.size()), rig::scaled(20000ms)));
  // Said only once the instrument had taken every byte.
  EXPECT_EQ(s.instrument.received().size(), file.size()) << "\"Send complete\" came while bytes were still queued";
  EXPECT_EQ(s.program.waitExit(rig::scaled(5000ms)), ExitStatus::exited(0)) << s.program.describe();
  EXPECT_EQ(s.program.stderrText(), "");

  const std::vector<emu::Message> messages = s.instrument.messages();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_TRUE(sameBytes(s.instrument.received(), file));
  // The port did drain at MIDI speed: the long message took its time (at
  // least half of it, whatever the reader's own delays).
  EXPECT_GE(messages[0].last - messages[0].first,
            std::chrono::microseconds(1000000 * parts[0].size() / emu::kMidiBytesPerSecond / 2));
  // Each pause counts from the moment the message before it had left.
  for (size_t i = 1; i < messages.size(); ++i)
    EXPECT_GE(messages[i].first - messages[i - 1].last, c.pause) << "before message " << i;
}

// Without /W nothing waits between the messages, so the last one is still
// on the cable when the file has been written: only the drain holds
// "Send complete" back. With /W the pause after each message does.
INSTANTIATE_TEST_SUITE_P(SendPacingE2E, SendPacingE2E,
                         ::testing::Values(PacingCase{"WithoutPause", {}, 0ms},
                                           PacingCase{"WithPause", {"/W200"}, 200ms}),
                         [](const ::testing::TestParamInfo<PacingCase>& param) { return param.param.name; });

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

// ------------------------------------------------------------------ /W

// Gaps between the end of one message and the start of the next as the
// instrument heard them.
std::vector<double> gapsMs(const std::vector<emu::Message>& messages) {
  std::vector<double> gaps;
  for (size_t i = 1; i < messages.size(); ++i)
    gaps.push_back(std::chrono::duration<double, std::milli>(messages[i].first - messages[i - 1].last).count());
  return gaps;
}

std::string describeGaps(const std::vector<double>& gaps) {
  std::string out;
  char one[32];
  for (double g : gaps) {
    snprintf(one, sizeof one, "%.1f ms ", g);
    out += one;
  }
  return out;
}

// Sends the file at the prompts and returns once "Send complete" is shown.
void sendFile(Session& s, const std::string& name, size_t size, rig::Millis limit) {
  s.program.pressKeys("S");
  ASSERT_TRUE(s.program.expect(kSendPrompt));
  s.program.enterLine(name);
  ASSERT_TRUE(s.program.expect(kStartPrompt));
  s.program.pressKeys(" ");
  ASSERT_TRUE(s.program.expect(kSending));
  ASSERT_TRUE(s.program.expect(sendComplete(size), limit));
  ASSERT_TRUE(s.program.expect(kMenu));
}

TEST(PacingE2E, PauseFollowsEveryMessageOnTheWireWithoutHandshake) {
  Session s;
  ASSERT_TRUE(s.start({"/W200"}));
  const Bytes bank = emu::plainBank(6 * 24, 24, 5);
  s.dir.write("bank.syx", asText(bank));
  sendFile(s, "bank.syx", bank.size(), 10s);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(s.instrument.waitForMessages(6, 5s));
  EXPECT_EQ(s.instrument.received(), bank);
  const std::vector<double> gaps = gapsMs(s.instrument.messages());
  std::printf("[ pacing ] /W200 gaps between messages: %s\n", describeGaps(gaps).c_str());
  ASSERT_EQ(gaps.size(), 5u);
  for (double g : gaps) EXPECT_GE(g, 150.0) << describeGaps(gaps);
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));
}

TEST(PacingE2E, HandshakeSendIgnoresThePause) {
  Session s;
  auto roland = std::make_shared<emu::RolandSampler>();
  roland->setModel(0x1E);
  s.instrument.setRole(roland);
  // Ten seconds after each of four messages would hold the send for half a
  // minute; under the handshake each ACK lets the next message go.
  ASSERT_TRUE(s.start({"/H11E", "/W10000"}));
  const Bytes dump = emu::joinMessages(emu::roland::dumpMessages(0x1E, emu::rolandPatchBank(2, 7)));
  s.dir.write("roland.syx", asText(dump));
  sendFile(s, "roland.syx", dump.size(), 8s);
  if (HasFatalFailure()) return;
  EXPECT_EQ(s.instrument.received(), dump);
  const auto answers = roland->answersSent();
  ASSERT_EQ(answers.size(), 4u);
  for (const Bytes& a : answers) EXPECT_EQ(a, rolandAck(0x1E));
  std::printf("[ pacing ] /H11E /W10000 gaps between messages: %s\n",
              describeGaps(gapsMs(s.instrument.messages())).c_str());
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));
}

}  // namespace
