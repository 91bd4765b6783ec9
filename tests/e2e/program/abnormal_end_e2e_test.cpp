// The ways out that are no Esc, through the real binary: a signal from
// outside or a crash, a start-up that cannot make its threads, and memory
// that runs out while the threads run. Each
// must give back the console and the MIDI port as the program found them
// and leave the disk as a failed dump does.
#include "e2e_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using emu::Bytes;
using rig::ExitStatus;
namespace fs = std::filesystem;
using namespace e2e;

const Bytes kDump = emu::plainBank(3000, 300, 9);

// The emulator keeps its side of the cable raw, so that the program's own
// raw mode changes nothing that could be seen. This gives the port the
// settings of a fresh terminal before the program opens it, and tells
// whether they are back afterwards.
class PortSettings {
 public:
  explicit PortSettings(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0 || tcgetattr(fd_, &cooked_) != 0) {
      ADD_FAILURE() << path << ": " << strerror(errno);
      return;
    }
    cooked_.c_iflag |= ICRNL | IXON | BRKINT;
    cooked_.c_oflag |= OPOST | ONLCR;
    cooked_.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    cooked_.c_cc[VMIN] = 1;
    if (tcsetattr(fd_, TCSANOW, &cooked_) != 0 || tcgetattr(fd_, &cooked_) != 0)
      ADD_FAILURE() << path << ": " << strerror(errno);
  }
  ~PortSettings() {
    if (fd_ >= 0) close(fd_);
  }
  PortSettings(const PortSettings&) = delete;
  PortSettings& operator=(const PortSettings&) = delete;

  ::testing::AssertionResult restored() const {
    termios now{};
    if (tcgetattr(fd_, &now) != 0) return ::testing::AssertionFailure() << strerror(errno);
    if (now.c_iflag == cooked_.c_iflag && now.c_oflag == cooked_.c_oflag && now.c_lflag == cooked_.c_lflag &&
        now.c_cflag == cooked_.c_cflag && memcmp(now.c_cc, cooked_.c_cc, sizeof now.c_cc) == 0)
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << std::oct << "port settings: iflag " << now.c_iflag << " (was "
                                         << cooked_.c_iflag << "), oflag " << now.c_oflag << " (was "
                                         << cooked_.c_oflag << "), lflag " << now.c_lflag << " (was "
                                         << cooked_.c_lflag << ")";
  }

 private:
  int fd_ = -1;
  termios cooked_{};
};

// The hidden files in dir: a replacing dump's temporary file, if any.
std::vector<std::string> hiddenFiles(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.front() == '.') names.push_back(name);
  }
  return names;
}

// Starts the program under prlimit without core files: the signals that
// dump core would otherwise leave one in the session's directory.
::testing::AssertionResult startWithoutCore(Session& s) {
  rig::Options options;
  options.binary = "/usr/bin/prlimit";
  options.cwd = s.dir.path();
  auto started = s.program.start({"--core=0", rig::kPellorinBinary, s.instrument.portOption()}, options);
  if (!started) return started;
  return s.program.expectExact(kBanner + kMenu);
}

// ---------------------------------------------------------------------------
// Signals

struct SignalCase {
  std::string name;
  int sig;
  bool oldFile;  // the dump replaces a file; otherwise it makes a new one
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class FatalSignal : public ::testing::TestWithParam<SignalCase> {};

// In the middle of a receive there is the most to undo: the console in
// single-key mode, the port raw, a temporary file beside the old one.
TEST_P(FatalSignal, EndsWithItAndLeavesTerminalPortAndDiskAsBefore) {
  const SignalCase& c = GetParam();
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
  Session s;
  PortSettings port(s.instrument.portPath());
  const std::string name = c.oldFile ? "old.syx" : "new.syx";
  if (c.oldFile) s.dir.write(name, "OLD");
  ASSERT_TRUE(startWithoutCore(s));
  ASSERT_TRUE(enterReceiveName(s.program, name));
  if (c.oldFile) {
    ASSERT_TRUE(s.program.expectExact(kOverwrite));
    s.program.pressKeys("Y");
  }
  ASSERT_TRUE(s.program.expectExact(kStartDump));
  ASSERT_TRUE(s.instrument.send(kDump));
  ASSERT_TRUE(s.program.expectExact(kReceiving));
  if (c.oldFile) {
    ASSERT_TRUE(eventually([&] { return hiddenFiles(s.dir.path()).size() == 1; }));
  }
  const fs::path written = s.dir / (c.oldFile ? hiddenFiles(s.dir.path()).front() : name);
  ASSERT_TRUE(waitForSize(written, kDump.size()));
  ASSERT_TRUE(s.program.waitForTerminalMode(false));
  ASSERT_FALSE(port.restored()) << "the port is raw: there is something to undo";

  s.program.sendSignal(c.sig);
  EXPECT_EQ(s.program.waitExit(10000ms), ExitStatus::killed(c.sig));
  EXPECT_TRUE(s.program.terminalRestored());
  EXPECT_TRUE(port.restored());
  EXPECT_EQ(hiddenFiles(s.dir.path()), std::vector<std::string>{});
  if (c.oldFile) {
    EXPECT_EQ(s.dir.read(name), "OLD");
  } else {
    // What was received so far stays, as after a write failure.
    EXPECT_TRUE(sameBytes(rig::readFile(s.dir / name), kDump));
  }
}

std::vector<SignalCase> signalCases() {
  std::vector<SignalCase> cases;
  const std::pair<const char*, int> all[] = {
      {"SIGINT", SIGINT},   {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP},   {"SIGQUIT", SIGQUIT},
      {"SIGABRT", SIGABRT}, {"SIGSEGV", SIGSEGV}, {"SIGBUS", SIGBUS},   {"SIGFPE", SIGFPE},
      {"SIGPIPE", SIGPIPE}, {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2}, {"SIGALRM", SIGALRM},
      {"SIGILL", SIGILL},   {"SIGXCPU", SIGXCPU}, {"SIGSYS", SIGSYS},   {"SIGRTMIN_3", SIGRTMIN + 3},
  };
  for (const auto& [name, sig] : all) cases.push_back({std::string(name) + "_OldFile", sig, true});
  for (const auto& [name, sig] : {std::pair<const char*, int>{"SIGINT", SIGINT}, {"SIGSEGV", SIGSEGV}})
    cases.push_back({std::string(name) + "_NewFile", sig, false});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(WayOutE2E, FatalSignal, ::testing::ValuesIn(signalCases()),
                         [](const auto& tested) { return tested.param.name; });

// ---------------------------------------------------------------------------
// A start-up that cannot make its threads

struct ThreadFailure {
  const char* name;
  int failingCall;  // the receive thread is made first, then the send thread
  std::string message;
};

void PrintTo(const ThreadFailure& c, std::ostream* out) { *out << c.name; }

class ThreadStartFailure : public ::testing::TestWithParam<ThreadFailure> {};

// The port is open by then: it must be given back, and the receive thread
// that did start must end instead of spinning on a port that was woken.
TEST_P(ThreadStartFailure, EndsWithItsMessageAndStatus99) {
  const ThreadFailure& c = GetParam();
  Session s;
  PortSettings port(s.instrument.portPath());
  rig::Options options;
  options.cwd = s.dir.path();
  const char* asan = getenv("ASAN_OPTIONS");
  // The shim comes before the sanitizer's run-time library, which then
  // must not insist on being first.
  options.env = {std::string("LD_PRELOAD=") + PELLORIN_FAIL_THREAD_SHIM,
                 "PELLORIN_FAIL_PTHREAD_CREATE=" + std::to_string(c.failingCall),
                 std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                     "verify_asan_link_order=0"};
  ASSERT_TRUE(s.program.start({s.instrument.portOption()}, options));
  EXPECT_TRUE(s.program.expectExact(kBanner + c.message, 10000ms));
  EXPECT_EQ(s.program.waitExit(10000ms), ExitStatus::exited(99)) << s.program.describe();
  EXPECT_TRUE(s.program.expectNoMoreOutput(100ms));
  EXPECT_TRUE(s.program.terminalRestored());
  EXPECT_TRUE(port.restored());
  EXPECT_TRUE(s.instrument.received().empty()) << emu::hex(s.instrument.received());
}

// Out of memory in the main thread while both transfer threads run (a
// wave number line too long for what is left): the program still ends
// with the message and status 99 at once, the port given back; the send
// thread waiting at its idle point does not hold that end up.
TEST(WayOutE2E, OutOfMemoryWhileTheThreadsRunEndsWithStatus99) {
  Session s;
  PortSettings port(s.instrument.portPath());
  rig::Options options;
  options.cwd = s.dir.path();
  options.input = rig::Input::Pipe;
  options.inputBytes = "Rwave.syx\n" + std::string(1 << 19, '0') + "1\n";
  const char* asan = getenv("ASAN_OPTIONS");
  options.env = {std::string("LD_PRELOAD=") + PELLORIN_FAIL_NEW_SHIM, "PELLORIN_FAIL_NEW_ABOVE=65536",
                 std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                     "verify_asan_link_order=0"};
  ASSERT_TRUE(s.start({"/H2"}, options));
  EXPECT_TRUE(s.program.expect(kWavePrompt + "ERROR: Out of memory!\n", 10000ms));
  EXPECT_EQ(s.program.waitExit(10000ms), ExitStatus::exited(99)) << s.program.describe();
  EXPECT_TRUE(port.restored());
}

INSTANTIATE_TEST_SUITE_P(
    WayOutE2E, ThreadStartFailure,
    ::testing::Values(ThreadFailure{"ReceiveThread", 1, "ERROR: Can't start MIDI Receive thread!\n"},
                      ThreadFailure{"SendThread", 2, "ERROR: Can't start MIDI Send thread!\n"}),
    [](const ::testing::TestParamInfo<ThreadFailure>& p) { return std::string(p.param.name); });

}  // namespace
