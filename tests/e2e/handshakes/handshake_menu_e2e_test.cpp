// The H command (handshake settings), through the real binary: the screen
// byte for byte, and the acknowledgement that a following receive puts on
// the wire, which is the only place the chosen protocol and model ID show.
#include "e2e_support.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace e2e;

const std::string kHandshakeOff = "\nHandshaking is OFF.\n";

// Keys as a Linux terminal sends them. F7 and F10 have the scan codes 0x41
// and 0x44, "A" and "D": a scan code that leaked would be a hex digit.
const std::string kUp = "\x1b[A";
const std::string kInsert = "\x1b[2~";  // scan code 0x52, "R"
const std::string kF1 = "\x1bOP";
const std::string kF7 = "\x1b[18~";
const std::string kF10 = "\x1b[21~";

// A Roland DT1 message, 10 bytes.
const emu::Bytes kPatch = {0xF0, 0x41, 0x00, 0x10, 0x12, 0x01, 0x00, 0x00, 0x7F, 0xF7};

// Presses R, has the instrument send kPatch into a file and ends the dump.
// Returns the messages the instrument heard from the program meanwhile.
std::vector<emu::Bytes> receivePatch(Session& s, size_t expectedReplies) {
  const std::string name = "patch.syx";
  s.instrument.clearRecord();
  EXPECT_TRUE(beginReceive(s.program, name));
  EXPECT_TRUE(s.instrument.send(kPatch));
  EXPECT_TRUE(s.program.expectExact(kReceiving));
  if (expectedReplies > 0) {
    EXPECT_TRUE(s.instrument.waitForMessages(expectedReplies, 5s));
  } else {
    // The acknowledgement would go out before the message's F7 is stored.
    EXPECT_TRUE(s.instrument.drain(2s));
    EXPECT_FALSE(s.instrument.waitForBytes(1, 300ms));
  }
  s.program.pressKeys(" ");
  EXPECT_TRUE(s.program.expectExact(receivedComplete(10, name) + kMenu));
  EXPECT_EQ(rig::escapeText(rig::readFile(s.dir / name)), rig::escapeText(asText(kPatch)));
  return s.heard();
}

// ---------------------------------------------------------------- H, Roland

// One key press (or a burst) at a prompt, and exactly what the screen shows
// for it; an empty screen means the program shows nothing and keeps waiting.
struct Step {
  std::string keys;
  std::string screen;
};

struct ModelCase {
  const char* name;
  std::vector<Step> steps;  // after H and 1; the last one's screen is followed by kHandshakeOn
  uint8_t model;
};

void PrintTo(const ModelCase& c, std::ostream* out) { *out << c.name; }

class HandshakeModelE2E : public ::testing::TestWithParam<ModelCase> {};

TEST_P(HandshakeModelE2E, ChosenModelIdGoesOutInTheReceiveAck) {
  const ModelCase& c = GetParam();
  Session s;
  ASSERT_TRUE(s.start());
  s.program.pressKeys("H");
  ASSERT_TRUE(s.program.expectExact(kTypeMenu));
  s.program.pressKeys("1");
  ASSERT_TRUE(s.program.expectExact(kModelMenu));
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    SCOPED_TRACE("keys " + rig::escapeText(step.keys));
    s.program.pressKeys(step.keys);
    std::string screen = step.screen;
    if (i + 1 == c.steps.size()) screen += kHandshakeOn + kMenu;
    if (screen.empty()) {
      ASSERT_TRUE(s.program.expectNoMoreOutput());
    } else {
      ASSERT_TRUE(s.program.expectExact(screen));
    }
  }
  std::vector<emu::Bytes> wire = receivePatch(s, 1);
  EXPECT_EQ(wire, std::vector<emu::Bytes>{rolandAck(c.model)}) << emu::hex(wire.empty() ? emu::Bytes{} : wire[0]);
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
}

INSTANTIATE_TEST_SUITE_P(
    Handshake, HandshakeModelE2E,
    ::testing::Values(
        ModelCase{"MenuD70", {{"1", ""}}, 0x39},
        ModelCase{"MenuS10", {{"2", ""}}, 0x10},
        ModelCase{"MenuS50", {{"3", ""}}, 0x18},
        ModelCase{"MenuS330", {{"4", ""}}, 0x1E},
        // g is no digit: not echoed, not kept; each digit is echoed as it comes.
        ModelCase{"TypedWithNoise", {{"x", kHexPrompt}, {"g4", "4"}, {"b", "B\n"}}, 0x4B},
        ModelCase{"TypedHighBitMasked", {{"x", kHexPrompt}, {"FF", "FF\n"}}, 0x7F},
        // Esc does not cancel: it opens the prompt, where it is just no digit.
        ModelCase{"EscOpensPrompt", {{"\x1b", kHexPrompt}, {"\x1b", ""}, {"2a", "2A\n"}}, 0x2A},
        // A function key at the menu is one key, "any other key"; its scan
        // code must not become the first digit.
        ModelCase{"FunctionKeyAtMenuOpensPrompt", {{kF7, kHexPrompt}, {"34", "34\n"}}, 0x34},
        // Cursor and function keys at the prompt are ignored, before and
        // between the digits.
        ModelCase{"CursorAndFunctionKeysAtPromptIgnored",
                  {{"x", kHexPrompt}, {kUp + kF7 + kF1, ""}, {"1", "1"}, {kF10, ""}, {"2", "2\n"}},
                  0x12}),
    [](const ::testing::TestParamInfo<ModelCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- H, other

TEST(HandshakeE2E, SampleDumpNeedsNoModelAndAcksWithItsOwnMessage) {
  Session s;
  ASSERT_TRUE(s.start());
  s.program.pressKeys("H");
  ASSERT_TRUE(s.program.expectExact(kTypeMenu));
  s.program.pressKeys("2");
  ASSERT_TRUE(s.program.expectExact(kHandshakeOn + kMenu));

  ASSERT_TRUE(requestWave(s.program, "wave.syx", "300"));
  const emu::Bytes request = {0xF0, 0x7E, 0x00, 0x03, 0x2C, 0x02, 0xF7};
  ASSERT_TRUE(s.instrument.waitForMessages(1, 5s));
  EXPECT_EQ(s.heard(), std::vector<emu::Bytes>{request});
  // An SDS dump header for sample 300.
  const emu::Bytes header = {0xF0, 0x7E, 0x00, 0x01, 0x2C, 0x02, 0x10, 0x00, 0x20, 0x00,
                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF7};
  ASSERT_TRUE(s.instrument.send(header));
  // A header of no samples at all: the whole sample is there with it.
  ASSERT_TRUE(s.program.expectExact(kReceiving + wholeSampleCame(0)));
  ASSERT_TRUE(s.instrument.waitForMessages(2, 5s));
  const emu::Bytes ack = {0xF0, 0x7E, 0x00, 0x7F, 0x00, 0xF7};
  EXPECT_EQ(s.heard(), (std::vector<emu::Bytes>{request, ack}));
  s.program.pressKeys(" ");
  ASSERT_TRUE(s.program.expectExact(receivedComplete(21, "wave.syx") + kMenu));
  EXPECT_EQ(rig::escapeText(rig::readFile(s.dir / "wave.syx")), rig::escapeText(asText(header)));
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
}

TEST(HandshakeE2E, HWhileOnSwitchesOffWithOneLine) {
  Session s;
  ASSERT_TRUE(s.start({"/H14A"}));
  s.program.pressKeys("H");
  ASSERT_TRUE(s.program.expectExact(kHandshakeOff + kMenu));
  ASSERT_TRUE(s.program.expectNoMoreOutput());
  // Off for real: a receive acknowledges nothing, and the next H asks again.
  EXPECT_EQ(receivePatch(s, 0), std::vector<emu::Bytes>{});
  s.program.pressKeys("H");
  ASSERT_TRUE(s.program.expectExact(kTypeMenu));
  s.program.pressKeys("3");
  ASSERT_TRUE(s.program.expectExact(kMenu));
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
}

struct DeclineCase {
  const char* name;
  std::string key;
};

void PrintTo(const DeclineCase& c, std::ostream* out) { *out << c.name; }

class HandshakeDeclineE2E : public ::testing::TestWithParam<DeclineCase> {};

// A key other than 1 or 2 at the type menu leaves handshaking off and prints
// nothing; a cursor key's scan code ("H" for Up, "R" for Insert) must not
// reach the command loop as a command.
TEST_P(HandshakeDeclineE2E, OtherKeyAtTypeMenuLeavesHandshakingOff) {
  Session s;
  ASSERT_TRUE(s.start());
  s.program.pressKeys("H");
  ASSERT_TRUE(s.program.expectExact(kTypeMenu));
  s.program.pressKeys(GetParam().key);
  ASSERT_TRUE(s.program.expectExact(kMenu));
  ASSERT_TRUE(s.program.expectNoMoreOutput());
  // Still off: the next H offers the menu again instead of switching off.
  s.program.pressKeys("H");
  ASSERT_TRUE(s.program.expectExact(kTypeMenu));
  s.program.pressKeys("2");
  ASSERT_TRUE(s.program.expectExact(kHandshakeOn + kMenu));
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
}

INSTANTIATE_TEST_SUITE_P(Handshake, HandshakeDeclineE2E,
                         ::testing::Values(DeclineCase{"Three", "3"}, DeclineCase{"Esc", "\x1b"},
                                           DeclineCase{"Up", kUp}, DeclineCase{"Insert", kInsert}),
                         [](const ::testing::TestParamInfo<DeclineCase>& p) {
                           return std::string(p.param.name);
                         });

struct EndCase {
  const char* name;
  std::string input;   // all of standard input, a pipe
  std::string screen;  // after the first menu
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class HandshakeEndOfInputE2E : public ::testing::TestWithParam<EndCase> {};

// Input that ends inside the dialog ends the command, then the program, in
// order; no prompt waits for a key that cannot come.
TEST_P(HandshakeEndOfInputE2E, EndsCommandThenProgram) {
  const EndCase& c = GetParam();
  Session s;
  rig::Options options;
  options.cwd = s.dir.path();
  rig::RunResult r = rig::runToEnd({s.instrument.portOption()}, c.input, 10s, options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, rig::ExitStatus::exited(0));
  EXPECT_EQ(rig::escapeText(r.out, true), rig::escapeText(kBanner + kMenu + c.screen, true));
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Handshake, HandshakeEndOfInputE2E,
    ::testing::Values(
        EndCase{"AtTypeMenu", "H", kTypeMenu + kMenu},
        EndCase{"AtModelMenu", "H1", kTypeMenu + kModelMenu + kMenu},
        EndCase{"BeforeFirstDigit", "H1x", kTypeMenu + kModelMenu + kHexPrompt + kMenu},
        EndCase{"AfterFirstDigit", "H1xg7", kTypeMenu + kModelMenu + kHexPrompt + "7" + kMenu}),
    [](const ::testing::TestParamInfo<EndCase>& p) { return std::string(p.param.name); });

}  // namespace
