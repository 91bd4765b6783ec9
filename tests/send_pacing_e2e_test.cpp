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

}  // namespace
