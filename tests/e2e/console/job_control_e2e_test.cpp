// Ctrl-Z through the real binary under a job-control shell: the terminal
// given back until the program is continued, and single-key mode left
// where the kernel drops the stop.
#include "e2e_support.h"
#include "platform/midi_port.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace e2e;

// The state letter of /proc/PID/stat ('S' sleeping, 'T' stopped, ...).
char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return '?';
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

bool waitForState(pid_t pid, char state, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + rig::scaled(limit);
  while (processState(pid) != state) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

pid_t onlyChild(pid_t parent, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + rig::scaled(limit);
  for (;;) {
    std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    pid_t child = 0;
    if (in >> child && child > 0) return child;
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(5ms);
  }
}

// ---------------------------------------------------------------------------
// Ctrl-Z

// Runs the program the way a job-control shell does: in a process group of
// its own that owns the terminal, under a parent in the same session (the
// rig's child is a session leader, whose group the kernel never stops on
// Ctrl-Z). The parent waits for the end only, not for a stop.
const char* const kJobShell = R"(
use POSIX;
my $pid = fork();
if ($pid == 0) {
  setpgid(0, 0);
  $SIG{TTOU} = 'IGNORE';
  tcsetpgrp(0, $$);
  $SIG{TTOU} = 'DEFAULT';
  exec @ARGV or POSIX::_exit(127);
}
setpgid($pid, $pid);
waitpid($pid, 0);
exit($? & 127 ? 128 + ($? & 127) : $? >> 8);
)";

TEST(StartupE2E, CtrlZGivesTheTerminalBackUntilContinued) {
  if (access("/usr/bin/perl", X_OK) != 0) GTEST_SKIP() << "no perl for the job-control parent";
  emu::Instrument instrument;
  rig::Program program;
  rig::Options options;
  options.binary = "/usr/bin/perl";
  ASSERT_TRUE(program.start({"-e", kJobShell, rig::kPellorinBinary, instrument.portOption()}, options));
  ASSERT_TRUE(program.expectExact(kBanner + kMenu));
  pid_t pellorin = onlyChild(program.pid(), 2000ms);
  ASSERT_GT(pellorin, 0);
  ASSERT_TRUE(program.waitForTerminalMode(false));

  program.typeKeys("\x1a");
  ASSERT_TRUE(waitForState(pellorin, 'T', 3000ms)) << "state " << processState(pellorin);
  EXPECT_TRUE(program.terminalRestored()) << "while stopped";

  ASSERT_EQ(kill(pellorin, SIGCONT), 0);
  program.pressKeys("x");
  EXPECT_TRUE(program.expectExact(kMenu));
  EXPECT_FALSE(program.terminalIsSane()) << "single-key mode is back";
  program.pressKeys("\x1b");
  EXPECT_EQ(program.waitExit(), rig::ExitStatus::exited(0));
  EXPECT_TRUE(program.terminalRestored());
}

// Where the kernel drops the stop (an orphaned process group, as under
// setsid), the program must carry on in its own mode, not in the shell's.
TEST(StartupE2E, CtrlZThatCannotStopLeavesSingleKeyMode) {
  Session s;
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.program.waitForTerminalMode(false));
  // Twice: the second Ctrl-Z must meet the same handling.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    s.program.typeKeys("\x1a");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(processState(s.program.pid()), 'S');
    EXPECT_FALSE(s.program.terminalIsSane()) << "the program went on in the shell's line mode";
    s.program.typeKeys("x");
    ASSERT_TRUE(s.program.expectExact(kMenu));
  }
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
  EXPECT_TRUE(s.program.terminalRestored());
}

}  // namespace
