// /N and the two control requests at start-up, through the real binary on
// a pseudo-terminal in packet mode: the reset discards what is pending on
// the port both ways, and /N leaves it alone.
#include "e2e_support.h"
#include "e2e/own_pty.h"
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

// ---------------------------------------------------------------------------
// /N and the two control requests

struct ResetCase {
  const char* name;
  std::vector<std::string> args;  // "PORT" stands for the port option
  bool flushed;
};

void PrintTo(const ResetCase& c, std::ostream* out) { *out << c.name; }

class StartupReset : public ::testing::TestWithParam<ResetCase> {};

// The reset discards what is pending on the port in both directions; on a
// pseudo-terminal in packet mode the kernel reports that flush to the far
// end, which makes the request visible.
TEST_P(StartupReset, FlushOnlyWithoutN) {
  const ResetCase& c = GetParam();
  OwnPty pty(true);
  rig::Program program;
  std::vector<std::string> args = c.args;
  for (std::string& arg : args)
    if (arg == "PORT") arg = pty.portOption();
  // Apart from the warning an ignored argument gets on standard error.
  rig::Options options;
  options.separateStderr = true;
  ASSERT_TRUE(program.start(args, options));
  // Exact: no "DosDevIOCtl ... error" line either way.
  ASSERT_TRUE(program.expectExact(kBanner + kMenu));
  int flags = pty.takeControlFlags();
  if (c.flushed) {
    EXPECT_EQ(flags & (TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE), TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE) << flags;
  } else {
    EXPECT_EQ(flags & (TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE), 0) << flags;
  }
  program.pressKeys("\x1b");
  EXPECT_EQ(program.waitExit(), rig::ExitStatus::exited(0));
  EXPECT_EQ(program.unmatched(), "");
}

INSTANTIATE_TEST_SUITE_P(StartupE2E, StartupReset,
                         ::testing::Values(ResetCase{"Default", {"PORT"}, true},
                                           ResetCase{"N", {"PORT", "/N"}, false},
                                           ResetCase{"NBeforeD", {"/N", "PORT"}, false},
                                           ResetCase{"LowerCaseN", {"PORT", "/n"}, true},
                                           ResetCase{"NoResetLong", {"PORT", "--no-reset"}, false}),
                         [](const ::testing::TestParamInfo<ResetCase>& p) { return std::string(p.param.name); });

}  // namespace
