// Start-up and shutdown through the real binary, its console on a
// pseudo-terminal and its MIDI port on another: the first screen and the
// menu, a port that does not open, /L, input that is no terminal, the
// terminal given back on every way out, and idle means asleep.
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

// What the terminal shows for program text: every "\n" as CR LF.
std::string onTerminal(std::string_view text) {
  std::string raw;
  for (char c : text) {
    if (c == '\n') raw += '\r';
    raw += c;
  }
  return raw;
}

std::string openFailure(const std::string& driverName) {
  return kBanner + "\nERROR: " + driverName + " MIDI driver didn't open!\n" + kUsage;
}

bool alsaHardwarePresent() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/snd", ec))
    if (entry.path().filename().string().rfind("midi", 0) == 0) return true;
  return false;
}

// ---------------------------------------------------------------------------
// The first screen and the menu

TEST(StartupE2E, BannerThenMenuWithoutAKeyByteForByte) {
  Session s;
  ASSERT_TRUE(s.start());
  EXPECT_TRUE(s.program.expectNoMoreOutput(500ms));
  EXPECT_EQ(rig::escapeText(s.program.rawTranscript(), true), rig::escapeText(onTerminal(kBanner + kMenu), true));
  EXPECT_TRUE(s.instrument.received().empty()) << emu::hex(s.instrument.received());
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
  EXPECT_TRUE(s.program.terminalRestored());
}

struct MenuKey {
  const char* name;
  std::string bytes;
  bool answered;  // with one menu; false: swallowed without a trace
};

// Cursor keys carry scan codes that equal command letters (Up is 0x48 "H",
// Insert 0x52 "R", Delete 0x53 "S"); none may start a command, and none may
// be taken for Esc.
TEST(StartupE2E, EveryKeyThatIsNoCommandIsAnsweredWithOneMenu) {
  const MenuKey keys[] = {
      {"x", "x", true},
      {"Enter", "\r", true},
      {"typed wake key code", "\x10", true},
      {"Backspace", "\x7f", true},
      {"Latin-1 byte", "\xe9", true},
      {"lower-case q", "q", true},
      {"Up", "\x1b[A", true},
      {"Down", "\x1b[B", true},
      {"Left, application mode", "\x1bOD", true},
      {"Home", "\x1b[H", true},
      {"Delete", "\x1b[3~", true},
      {"Insert", "\x1b[2~", true},
      {"PgDn", "\x1b[6~", true},
      {"F1", "\x1bOP", true},
      {"F5", "\x1b[15~", true},
      {"F12", "\x1b[24~", true},
      {"Ctrl-Up", "\x1b[1;5A", true},
      {"Shift-Tab, a sequence with no PC key", "\x1b[Z", false},
  };
  Session s;
  ASSERT_TRUE(s.start());
  for (const MenuKey& key : keys) {
    SCOPED_TRACE(key.name);
    s.program.pressKeys(key.bytes);
    if (key.answered) {
      ASSERT_TRUE(s.program.expectExact(kMenu));
    }
    ASSERT_TRUE(s.program.expectNoMoreOutput(200ms));
    ASSERT_TRUE(s.program.running());
  }
  EXPECT_TRUE(s.instrument.received().empty()) << emu::hex(s.instrument.received());
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
  EXPECT_EQ(s.program.unmatched(), "");
  EXPECT_TRUE(s.program.terminalRestored());
}

// ---------------------------------------------------------------------------
// A port that does not open

struct OpenFailure {
  const char* name;
  std::vector<std::string> args;
  std::string shownName;  // the driver name in the error message
  std::string why;        // part of the reason on standard error
  std::string ignored = {};  // the warning line before it for an argument ignored
};

void PrintTo(const OpenFailure& c, std::ostream* out) { *out << c.name; }

class StartupOpenFailure : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(StartupOpenFailure, ErrorUsageExit100AndOneReasonLine) {
  const OpenFailure& c = GetParam();
  rig::RunResult r = rig::runToEnd(c.args);
  ASSERT_FALSE(r.timedOut) << r.out;
  EXPECT_EQ(r.status, rig::ExitStatus::exited(100));
  EXPECT_EQ(rig::escapeText(r.out, true), rig::escapeText(openFailure(c.shownName), true));
  // One line on standard error, saying why, after the warning for an
  // argument that is ignored.
  ASSERT_EQ(r.err.substr(0, c.ignored.size()), c.ignored);
  const std::string why = r.err.substr(c.ignored.size());
  ASSERT_FALSE(why.empty());
  EXPECT_EQ(why.find('\n'), why.size() - 1) << rig::escapeText(r.err);
  EXPECT_NE(why.find(c.why), std::string::npos) << rig::escapeText(r.err);
}

INSTANTIATE_TEST_SUITE_P(
    StartupE2E, StartupOpenFailure,
    ::testing::Values(
        // This machine has no ALSA hardware, so the default name finds nothing.
        OpenFailure{"NoArguments", {}, "MPU401", "MPU401"},
        OpenFailure{"EmptyName", {"/D"}, "", ""},
        OpenFailure{"MissingDevice", {"/D/dev/pellorin-no-such-port"}, "/dev/pellorin-no-such-port",
                    strerror(ENOENT)},
        OpenFailure{"Directory", {"/D/"}, "/", strerror(EISDIR)},
        OpenFailure{"AlsaSyntax", {"/Dhw:99,0"}, "hw:99,0", "hw:99,0"},
        OpenFailure{"NameLookUp", {"/DUM-ONE"}, "UM-ONE", "UM-ONE"},
        // Options are recognised by their upper-case letter only.
        OpenFailure{"LowerCaseD", {"/d/dev/null"}, "MPU401", "MPU401",
                    "pellorin: ignoring /d/dev/null (options are case-sensitive: /D/dev/null?)\n"},
        // Only the second character of an argument counts.
        OpenFailure{"NThenDInOneArgument", {"/N/D/dev/null"}, "MPU401", "MPU401"},
        OpenFailure{"ArgumentWithoutSlash", {"D/dev/null"}, "MPU401", "MPU401", "pellorin: ignoring D/dev/null\n"},
        // A later option overwrites an earlier one.
        OpenFailure{"LaterDWins", {"/D/dev/null", "/DMIDI9"}, "MIDI9", "MIDI9"},
        // Only "/V", "-V" and "--version" exactly ask for the version (and
        // "--version=1" is refused: tests/e2e/options/gnu_options_e2e_test.cpp).
        OpenFailure{"LowerCaseV", {"/v"}, "MPU401", "MPU401",
                    "pellorin: ignoring /v (options are case-sensitive: /V?)\n"},
        OpenFailure{"VersionWithoutDashes", {"version"}, "MPU401", "MPU401", "pellorin: ignoring version\n"}),
    [](const ::testing::TestParamInfo<OpenFailure>& p) { return std::string(p.param.name); });

// /dev/null is a character device that opens: the control case for the
// arguments above that must not reach the port.
TEST(StartupE2E, DevNullOpensAsAPortThatNeverSends) {
  rig::RunResult r = rig::runToEnd({"/D/dev/null"}, "x");
  EXPECT_EQ(r.status, rig::ExitStatus::exited(0));
  EXPECT_EQ(rig::escapeText(r.out, true), rig::escapeText(kBanner + kMenu + kMenu, true));
  EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------------------
// /L

TEST(StartupE2E, ListSaysNoPortAndOpensNothing) {
  if (alsaHardwarePresent()) GTEST_SKIP() << "this machine has ALSA MIDI hardware";
  const std::string listing = kBanner + "No MIDI port found.\n" +
                              "A serial port or pseudo-terminal is given by its path, as in /D/dev/ttyUSB0.\n";
  // With a port that cannot open: /L must not try.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/L"}, {"/D/dev/pellorin-no-such-port", "/L"}, {"/L", "/D"}}) {
    SCOPED_TRACE(args.back());
    rig::RunResult r = rig::runToEnd(args);
    EXPECT_EQ(r.status, rig::ExitStatus::exited(0));
    EXPECT_EQ(rig::escapeText(r.out, true), rig::escapeText(listing, true));
    EXPECT_EQ(r.err, "");
  }
}

// ---------------------------------------------------------------------------
// Standard input that is not a terminal

struct PipedInput {
  const char* name;
  std::string input;
  std::string shown;  // after the banner and the first menu
  int exitCode;
};

void PrintTo(const PipedInput& c, std::ostream* out) { *out << c.name; }

class StartupPipedInput : public ::testing::TestWithParam<PipedInput> {};

// At the end of its input the program ends as on Esc, with the status of
// the last transfer as its exit code.
TEST_P(StartupPipedInput, EndOfInputEndsInOrder) {
  const PipedInput& c = GetParam();
  emu::Instrument instrument;
  rig::TempDir dir;
  rig::Options options;
  options.cwd = dir.path();
  rig::RunResult r = rig::runToEnd({instrument.portOption()}, c.input, 10000ms, options);
  ASSERT_FALSE(r.timedOut) << r.out;
  EXPECT_EQ(r.status, rig::ExitStatus::exited(c.exitCode));
  EXPECT_EQ(rig::escapeText(r.out, true), rig::escapeText(kBanner + kMenu + c.shown, true));
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    StartupE2E, StartupPipedInput,
    ::testing::Values(
        PipedInput{"Nothing", "", "", 0},
        PipedInput{"OneKey", "x", kMenu, 0},
        // Bytes are keys as they come: no escape sequences on a pipe.
        PipedInput{"EscEndsBeforeTheRest", "x\x1bxx", kMenu, 0},
        // A file name that cannot be created fails the receive: status 5.
        PipedInput{"FailedReceive", "R\n", kSavePrompt + kCantOpen + kMenu, 5},
        // End of input at the file name: the receive does nothing.
        PipedInput{"EndAtFileName", "R", kSavePrompt + kMenu, 0}),
    [](const ::testing::TestParamInfo<PipedInput>& p) { return std::string(p.param.name); });

// Keys from a pipe while the screen is a terminal: the terminal is never
// switched, and closing the pipe ends the program.
TEST(StartupE2E, PipeInputWithTerminalOutput) {
  Session s;
  rig::Options options;
  options.input = rig::Input::Pipe;
  options.keepInputOpen = true;
  ASSERT_TRUE(s.start({}, options));
  s.program.writeInput("x");
  ASSERT_TRUE(s.program.expectExact(kMenu));
  EXPECT_TRUE(s.program.terminalRestored());
  s.program.closeInput();
  EXPECT_EQ(s.program.waitExit(), rig::ExitStatus::exited(0));
  EXPECT_TRUE(s.program.expectNoMoreOutput());
  EXPECT_TRUE(s.program.terminalRestored());
}

// ---------------------------------------------------------------------------
// Every way out gives the shell its terminal back

struct WayOut {
  const char* name;
  std::function<void(rig::Program&)> act;
  rig::ExitStatus expected;
};

void PrintTo(const WayOut& c, std::ostream* out) { *out << c.name; }

class StartupWayOut : public ::testing::TestWithParam<WayOut> {};

TEST_P(StartupWayOut, TerminalRestored) {
  const WayOut& c = GetParam();
  Session s;
  ASSERT_TRUE(s.start());
  // The program is in single-key mode at the menu: there is something to undo.
  ASSERT_TRUE(s.program.waitForTerminalMode(false));
  ASSERT_FALSE(s.program.terminalIsSane());
  c.act(s.program);
  EXPECT_EQ(s.program.waitExit(10000ms), c.expected);
  EXPECT_TRUE(s.program.terminalRestored());
}

INSTANTIATE_TEST_SUITE_P(
    StartupE2E, StartupWayOut,
    ::testing::Values(
        WayOut{"Esc", [](rig::Program& p) { p.pressKeys("\x1b"); }, rig::ExitStatus::exited(0)},
        // Signal keys stay on in single-key mode.
        WayOut{"CtrlC", [](rig::Program& p) { p.sendInterruptKey(); }, rig::ExitStatus::killed(SIGINT)},
        WayOut{"CtrlBackslash", [](rig::Program& p) { p.typeKeys("\x1c"); }, rig::ExitStatus::killed(SIGQUIT)},
        WayOut{"SIGTERM", [](rig::Program& p) { p.sendSignal(SIGTERM); }, rig::ExitStatus::killed(SIGTERM)},
        WayOut{"SIGHUP", [](rig::Program& p) { p.sendSignal(SIGHUP); }, rig::ExitStatus::killed(SIGHUP)}),
    [](const ::testing::TestParamInfo<WayOut>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Idle means asleep

struct IdleCase {
  const char* name;
  std::function<void(Session&)> prepare;
  std::function<void(Session&)> leave;  // back to the menu
  int exitCode;
};

void PrintTo(const IdleCase& c, std::ostream* out) { *out << c.name; }

class StartupIdle : public ::testing::TestWithParam<IdleCase> {};

TEST_P(StartupIdle, AlmostNoCpuAndEscStillEnds) {
  const IdleCase& c = GetParam();
  Session s;
  ASSERT_TRUE(s.start());
  c.prepare(s);
  double before = s.program.cpuSeconds();
  std::this_thread::sleep_for(3s);
  double after = s.program.cpuSeconds();
  EXPECT_LT(after - before, 0.1) << "CPU seconds in 3 s of idling, from " << before << " to " << after;
  c.leave(s);
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(c.exitCode));
  EXPECT_TRUE(s.program.terminalRestored());
}

INSTANTIATE_TEST_SUITE_P(
    StartupE2E, StartupIdle,
    ::testing::Values(
        IdleCase{"AtTheMenu", [](Session&) {}, [](Session&) {}, 0},
        // Reads from a port whose far end is gone fail at once, every time.
        IdleCase{"AfterTheInstrumentHungUp", [](Session& s) { s.instrument.hangUp(); },
                 [](Session&) {}, 0},
        IdleCase{"WaitingForTheEndOfAReceive",
                 [](Session& s) {
                   s.program.pressKeys("R");
                   s.program.enterLine("dump.syx");
                   ASSERT_TRUE(s.program.expect("I'm waiting...\n"));
                 },
                 [](Session& s) {
                   s.program.pressKeys("\x1b");
                   EXPECT_TRUE(s.program.expect(kUserAbort + kMenu));
                 },
                 5}),
    [](const ::testing::TestParamInfo<IdleCase>& p) { return std::string(p.param.name); });


}  // namespace
