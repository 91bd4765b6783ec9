// What a terminal can send that a pipe cannot, through the real binary:
// Ctrl-D at a line prompt, which ends that line and nothing more, and an
// escape sequence longer than all the program holds of its input at once.
#include "e2e_support.h"

#include <filesystem>
#include <string>

namespace {

using namespace std::chrono_literals;
using emu::Bytes;
using rig::ExitStatus;
namespace fs = std::filesystem;
using namespace e2e;

// On a pipe, the end of input ends the program (see StartupPipedInput);
// on a terminal, Ctrl-D ends the prompt as that end would, and the
// program goes on at the menu.
TEST(TerminalInputE2E, CtrlDAtEachLinePromptEndsOnlyThatPrompt) {
  struct Prompt {
    std::string keys;    // from the menu to the prompt
    std::string screen;  // up to the prompt
  };
  const Prompt prompts[] = {
      {"R", kSavePrompt},
      {"S", kSendPrompt},
      {"F", kListPrompt},
  };
  Session s;
  ASSERT_TRUE(s.start());
  for (const Prompt& p : prompts) {
    SCOPED_TRACE(p.keys);
    s.program.pressKeys(p.keys);
    ASSERT_TRUE(s.program.expectExact(p.screen));
    ASSERT_TRUE(s.program.waitForTerminalMode(true));
    s.program.sendEof();
    EXPECT_TRUE(s.program.expectExact(kMenu));
    ASSERT_TRUE(s.program.running());
  }
  // The wave number of a Sample Dump receive: the receive fails, as at
  // the end of a script.
  s.program.pressKeys("H");
  ASSERT_TRUE(s.program.expectExact(kTypeMenu));
  s.program.pressKeys("2");
  ASSERT_TRUE(s.program.expectExact(kHandshakeOn + kMenu));
  ASSERT_TRUE(enterReceiveName(s.program, "wave.syx"));
  ASSERT_TRUE(s.program.expectExact(kWavePrompt));
  ASSERT_TRUE(s.program.waitForTerminalMode(true));
  s.program.sendEof();
  EXPECT_TRUE(s.program.expectExact(kMenu));
  ASSERT_TRUE(s.program.running());
  EXPECT_FALSE(fs::exists(s.dir / "wave.syx"));
  // Keys still count.
  s.program.pressKeys("x");
  EXPECT_TRUE(s.program.expectExact(kMenu));
  EXPECT_TRUE(s.instrument.received().empty()) << emu::hex(s.instrument.received());
  EXPECT_EQ(s.quit(), ExitStatus::exited(5));
  EXPECT_TRUE(s.program.terminalRestored());
}

// Longer than the program's 4 KiB of input: such a sequence is one key
// that means nothing, however it arrives, and never the end of input.
struct Overlong {
  const char* name;
  std::string bytes;
};

std::vector<Overlong> overlongSequences() {
  return {
      {"DigitsThenA", "\x1b[" + std::string(5000, '1') + "A"},
      {"TildeKey", "\x1b[" + std::string(9000, '2') + "~"},
      {"ParametersAndIntermediates", "\x1b[" + std::string(6000, ';') + "1;5 A"},
      // Nothing ends it: the pause does, as it does a lone Esc.
      {"NoFinalByte", "\x1b[" + std::string(4200, '3')},
  };
}

void PrintTo(const Overlong& c, std::ostream* out) { *out << c.name; }

class OverlongSequence : public ::testing::TestWithParam<Overlong> {};

TEST_P(OverlongSequence, IsOneKeyWithoutMeaningAtTheMenuAndDuringAReceive) {
  const Overlong& c = GetParam();
  const Bytes dump = emu::plainBank(200, 50, 5);
  Session s;
  ASSERT_TRUE(s.start());
  s.program.pressKeys(c.bytes);
  EXPECT_TRUE(s.program.expectNoMoreOutput(300ms)) << "no menu for any part of it";
  ASSERT_TRUE(s.program.running());
  s.program.pressKeys("x");
  EXPECT_TRUE(s.program.expectExact(kMenu));
  EXPECT_TRUE(s.program.expectNoMoreOutput(100ms));

  // While a dump comes in, it neither ends nor aborts the dump.
  ASSERT_TRUE(beginReceive(s.program, "dump.syx"));
  ASSERT_TRUE(s.instrument.send(dump));
  ASSERT_TRUE(s.program.expectExact(kReceiving));
  s.program.pressKeys(c.bytes);
  ASSERT_TRUE(waitForSize(s.dir / "dump.syx", dump.size()));
  EXPECT_TRUE(s.program.expectNoMoreOutput(300ms));
  s.program.pressKeys(" ");
  EXPECT_TRUE(s.program.expectExact(receivedComplete(dump.size(), "dump.syx") + kMenu));
  EXPECT_TRUE(sameBytes(rig::readFile(s.dir / "dump.syx"), dump));
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));
}

INSTANTIATE_TEST_SUITE_P(TerminalInputE2E, OverlongSequence, ::testing::ValuesIn(overlongSequences()),
                         [](const ::testing::TestParamInfo<Overlong>& p) { return std::string(p.param.name); });

}  // namespace
