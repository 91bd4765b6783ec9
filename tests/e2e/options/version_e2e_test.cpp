// /V and --version through the real binary: the version line first, the
// backends and libraries of this very build, no port opened, and a
// version that cannot be written is no version.
#include "e2e_support.h"
#include "e2e/own_pty.h"
#include "platform/midi_port.h"

#ifdef PELLORIN_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif
#ifdef PELLORIN_HAVE_SNDFILE
#include <sndfile.h>
#endif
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
// /V and --version

#ifdef PELLORIN_HAVE_ALSA
constexpr bool kBuiltWithAlsa = true;
#else
constexpr bool kBuiltWithAlsa = false;
#endif

// What /V must print for this very build: the version line first, then
// the backends and libraries, with the versions the libraries themselves
// report.
std::string versionText() {
  std::string backends = midiBackendNames();
  EXPECT_EQ(backends.find("ALSA") != std::string::npos, kBuiltWithAlsa) << backends;
  std::string text = "pellorin 1.0\nbuilt with: MIDI backends: " + backends;
#ifdef PELLORIN_HAVE_ALSA
  text += std::string("; libasound ") + snd_asoundlib_version();
#else
  text += "; without libasound";
#endif
#ifdef PELLORIN_HAVE_SNDFILE
  text += std::string("; ") + sf_version_string() + "\n";
#else
  text += "; without libsndfile\n";
#endif
  return text;
}

struct VersionCase {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const VersionCase& c, std::ostream* out) { *out << c.name; }

class StartupVersion : public ::testing::TestWithParam<VersionCase> {};

// No banner before the version line, no port opened (the default MPU401
// does not exist, so an open would print "didn't open"), nothing on
// standard error, status 0, whatever else the command line says.
TEST_P(StartupVersion, VersionLineFirstAndNoPort) {
  const VersionCase& c = GetParam();
  rig::RunResult r = rig::runToEnd(c.args);
  ASSERT_FALSE(r.timedOut) << r.out;
  EXPECT_EQ(r.status, rig::ExitStatus::exited(0));
  EXPECT_EQ(rig::escapeText(r.out, true), rig::escapeText(versionText(), true));
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    StartupE2E, StartupVersion,
    ::testing::Values(VersionCase{"V", {"/V"}}, VersionCase{"DoubleDashVersion", {"--version"}},
                      // Only the second character counts, as for every option.
                      VersionCase{"VWithMore", {"/Version"}},
                      VersionCase{"AfterAMissingPort", {"/D/dev/pellorin-no-such-port", "--version"}},
                      VersionCase{"BeforeL", {"/V", "/L"}},
                      VersionCase{"WithAFileToInspect", {"/Ino-such-file.syx", "/V"}},
                      // The version even where a bad value would end with status 2.
                      VersionCase{"WithABadValue", {"/W99999", "/V"}}),
    [](const ::testing::TestParamInfo<VersionCase>& p) { return std::string(p.param.name); });

// On a terminal, with a port that would open: the same two lines, the
// terminal as it was, and no reset request (which a pseudo-terminal in
// packet mode reports as a flush) nor any byte on the port.
TEST(StartupE2E, VersionOnATerminalLeavesAnOpenablePortAlone) {
  OwnPty pty(true);
  rig::Program program;
  ASSERT_TRUE(program.start({pty.portOption(), "/V"}));
  EXPECT_EQ(program.waitExit(), rig::ExitStatus::exited(0));
  EXPECT_TRUE(program.expectExact(versionText()));
  EXPECT_TRUE(program.expectNoMoreOutput());
  EXPECT_TRUE(program.terminalRestored());
  EXPECT_EQ(pty.takeControlFlags() & (TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE), 0);
  EXPECT_TRUE(pty.readAll().empty());
}

// A script must not take a version that never arrived for one.
TEST(StartupE2E, VersionThatCannotBeWrittenEndsWithStatus1) {
  rig::Options options;
  options.binary = "/bin/sh";
  rig::RunResult r =
      rig::runToEnd({"-c", std::string("exec \"$0\" --version >/dev/full"), rig::kPellorinBinary}, {}, 10000ms, options);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, rig::ExitStatus::exited(1));
  EXPECT_EQ(r.out, "");
}

}  // namespace
