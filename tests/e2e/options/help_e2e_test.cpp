// /?, --help and -h through the real binary: the same text for every
// spelling and no port, near misses that are no help, a help that cannot
// be written, and the help on a terminal.
#include "app/options.h"
#include "e2e_support.h"
#include "e2e/help_and_man.h"
#include "emulator/sds_format.h"
#include "transfer/transfer_state.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace e2e;

struct HelpCase {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const HelpCase& c, std::ostream* out) { *out << c.name; }

class HelpSpellings : public ::testing::TestWithParam<HelpCase> {};

// The same text for every spelling, whatever else the command line says:
// no banner, no port opened (the missing port would print "didn't open"
// and end with 100), nothing on standard error, status 0.
TEST_P(HelpSpellings, SameTextAndNoPort) {
  static const std::string reference = runHelp({"/?"}).out;
  ASSERT_EQ(reference.rfind("Usage: pellorin", 0), 0u);
  rig::RunResult r = runHelp(GetParam().args);
  EXPECT_EQ(r.status, rig::ExitStatus::exited(0));
  EXPECT_EQ(rig::escapeText(r.out, true), rig::escapeText(reference, true));
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    HelpE2E, HelpSpellings,
    ::testing::Values(HelpCase{"DoubleDashHelp", {"--help"}}, HelpCase{"DashH", {"-h"}},
                      HelpCase{"AfterAMissingPort", {"/D/dev/pellorin-no-such-port", "/?"}},
                      // The help wins over the version and over a bad value.
                      HelpCase{"WithVersion", {"/V", "--help"}}, HelpCase{"WithABadValue", {"/W99999", "-h"}},
                      HelpCase{"WithAFileToInspect", {"/Ino-such-file.syx", "/?"}}),
    [](const ::testing::TestParamInfo<HelpCase>& p) { return std::string(p.param.name); });

// Near misses are no help: an unknown GNU-style option is refused, with
// the option meant, before the port is tried; a bare word in a command
// line of the first options is ignored, with a warning, as it always was.
TEST(HelpE2E, NearMissesAreNotHelp) {
  struct Case {
    const char* arg;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"-help", 2, "pellorin: unknown option -help (--help?)\n"},
      {"--h", 2, "pellorin: unknown option --h (--help?)\n"},
      {"-?", 2, "pellorin: unknown option -?\n"},
      {"--help=1", 2, "pellorin: unknown option --help=1 (--help takes no value)\n"},
      {"-H", 2, "pellorin: unknown option -H (options are case-sensitive: -h?)\n"},
      {"help", 100, "pellorin: ignoring help\n"},
  };
  rig::Options options;
  options.separateStderr = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    rig::RunResult r = rig::runToEnd({"/D/dev/pellorin-no-such-port", c.arg}, {}, 10000ms, options);
    EXPECT_EQ(r.status, rig::ExitStatus::exited(c.status));
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    if (c.status == 2) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_EQ(r.out.rfind(e2e::kBanner, 0), 0u) << r.out;
    }
  }
}

TEST(HelpE2E, HelpThatCannotBeWrittenEndsWithStatus1) {
  rig::Options options;
  options.binary = "/bin/sh";
  rig::RunResult r =
      rig::runToEnd({"-c", std::string("exec \"$0\" --help >/dev/full"), rig::kPellorinBinary}, {}, 10000ms, options);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, rig::ExitStatus::exited(1));
}

// On a terminal, from a shell: the same text, the terminal as it was.
TEST(HelpE2E, OnATerminal) {
  rig::Program program;
  ASSERT_TRUE(program.start({"/?"}));
  EXPECT_EQ(program.waitExit(), rig::ExitStatus::exited(0));
  EXPECT_TRUE(program.expectExact(runHelp().out));
  EXPECT_TRUE(program.expectNoMoreOutput());
  EXPECT_TRUE(program.terminalRestored());
}

}  // namespace
