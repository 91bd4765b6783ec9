// Ctrl-C during a receive, through the real binary: the program still ends
// with SIGINT, and standard error first says what became of the file; after
// the receive an interrupt says nothing of it.
#include "e2e_support.h"

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace e2e;

// --- An interrupt during a receive --------------------------------------------------

struct InterruptCase {
  const char* name;
  bool oldFile;
  size_t dumpBytes;  // 0: nothing is sent before the interrupt
  std::string line;
};
void PrintTo(const InterruptCase& c, std::ostream* out) { *out << c.name; }

class InterruptedReceive : public ::testing::TestWithParam<InterruptCase> {};

// Ctrl-C still ends the program with SIGINT, as it always did; standard
// error first says what became of the file.
TEST_P(InterruptedReceive, SaysWhatTheFileHoldsBeforeTheEnd) {
  const InterruptCase& c = GetParam();
  Session s;
  const std::string name = c.oldFile ? "old.syx" : "bank.syx";
  if (c.oldFile) s.dir.write(name, "OLD");
  rig::Options options;
  options.separateStderr = true;
  ASSERT_TRUE(s.start({}, options));
  ASSERT_TRUE(enterReceiveName(s.program, name));
  if (c.oldFile) {
    ASSERT_TRUE(s.program.expectExact(kOverwrite));
    s.program.pressKeys("Y");
  }
  ASSERT_TRUE(s.program.expectExact(kStartDump));
  const emu::Bytes dump = c.dumpBytes > 0 ? emu::plainBank(c.dumpBytes, 100, 7) : emu::Bytes{};
  if (c.dumpBytes > 0) {
    ASSERT_TRUE(s.instrument.send(dump));
    ASSERT_TRUE(s.program.expectExact(kReceiving));
    if (!c.oldFile) {
      ASSERT_TRUE(waitForSize(s.dir / name, dump.size()));
    }
  }
  ASSERT_TRUE(s.program.waitForTerminalMode(false));
  s.program.sendInterruptKey();
  EXPECT_EQ(s.program.waitExit(10000ms), rig::ExitStatus::killed(SIGINT));
  EXPECT_EQ(s.program.stderrText(), c.line);
  if (c.oldFile) {
    EXPECT_EQ(s.dir.read(name), "OLD");
  } else {
    EXPECT_TRUE(sameBytes(rig::readFile(s.dir / name), dump));
  }
}

INSTANTIATE_TEST_SUITE_P(
    MisusedFilesE2E, InterruptedReceive,
    ::testing::Values(InterruptCase{"NewFile", false, 6906, "pellorin: interrupted; bank.syx keeps the 6,906 bytes received\n"},
                      InterruptCase{"NewFileNothingYet", false, 0, "pellorin: interrupted; bank.syx is left empty\n"},
                      InterruptCase{"OldFile", true, 6906, "pellorin: interrupted; the old old.syx stays as it was\n"}),
    [](const ::testing::TestParamInfo<InterruptCase>& p) { return std::string(p.param.name); });

// After the receive the file is the user's: an interrupt at the menu says
// nothing about it.
TEST(MisusedFilesE2E, InterruptAfterTheReceiveSaysNothingOfTheFile) {
  Session s;
  rig::Options options;
  options.separateStderr = true;
  ASSERT_TRUE(s.start({}, options));
  const emu::Bytes dump = emu::plainBank(300, 100, 7);
  ASSERT_TRUE(beginReceive(s.program, "bank.syx"));
  ASSERT_TRUE(s.instrument.send(dump));
  ASSERT_TRUE(waitForSize(s.dir / "bank.syx", dump.size()));
  s.program.pressKeys(" ");
  ASSERT_TRUE(s.program.expectExact(kReceiving + receivedComplete(dump.size(), "bank.syx") + kMenu));
  ASSERT_TRUE(s.program.waitForTerminalMode(false));
  s.program.sendInterruptKey();
  EXPECT_EQ(s.program.waitExit(10000ms), rig::ExitStatus::killed(SIGINT));
  EXPECT_EQ(s.program.stderrText(), "");
}

}  // namespace
