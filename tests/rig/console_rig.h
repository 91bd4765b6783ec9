// Runs a program with its console on a pseudo-terminal, the way a user at a
// shell would meet it: keys typed on the keyboard side, the screen read on
// the other, and the terminal's state still readable after the program has
// gone. Every wait is bounded, so a program that hangs fails its test
// instead of stalling the suite.
//
// A Program is used from one thread (the test's); it keeps its own reader
// thread for the terminal and the pipes.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#ifndef PELLORIN_BINARY
#define PELLORIN_BINARY "pellorin"
#endif
#ifndef PELLORIN_EMU_BINARY
#define PELLORIN_EMU_BINARY "pellorin-emu"
#endif
#ifndef PELLORIN_TEST_DATA
#define PELLORIN_TEST_DATA "data"
#endif

namespace rig {

using Millis = std::chrono::milliseconds;
inline constexpr Millis kDefaultTimeout{5000};

inline constexpr const char* kPellorinBinary = PELLORIN_BINARY;
inline constexpr const char* kEmulatorBinary = PELLORIN_EMU_BINARY;
std::filesystem::path testData(std::string_view name);

// Upper bounds are multiplied by PELLORIN_RIG_TIME_SCALE (default 1) so a
// slow build (sanitizers, valgrind) can stretch them without code changes.
// Quiet periods are not scaled: they are what the test means by "idle".
Millis scaled(Millis timeout);

// The terminal turns each "\n" the program prints into "\r\n"; this undoes
// exactly that, so program text can be compared byte for byte.
std::string normalizeNewlines(std::string_view raw);
// Control characters, backslashes and non-ASCII bytes as C escapes; with
// breakLines an escaped "\n" is also followed by a real line break and
// indent, which keeps failure messages readable.
std::string escapeText(std::string_view bytes, bool breakLines = false);

struct ExitStatus {
  int code = -1;    // the exit code, or -1 when a signal ended the program
  int signal = 0;   // the terminating signal, 0 when the program exited
  bool coreDumped = false;

  static ExitStatus exited(int code) { return {code, 0, false}; }
  static ExitStatus killed(int signal) { return {-1, signal, false}; }
  bool operator==(const ExitStatus& other) const { return code == other.code && signal == other.signal; }
  std::string describe() const;
};
void PrintTo(const ExitStatus& status, std::ostream* out);
std::ostream& operator<<(std::ostream& out, const ExitStatus& status);

enum class Input {
  Terminal,  // standard input is the terminal, as from a shell
  Pipe,      // a pipe carrying Options::inputBytes, then closed
  Closed,    // descriptor 0 not open at all
};

struct Options {
  std::string binary = kPellorinBinary;  // a name without "/" is looked up in PATH
  std::string argv0;                     // empty: the binary's path
  std::filesystem::path cwd;             // empty: the test's own
  // "NAME=VALUE" sets, "NAME" removes; TERM=xterm is set unless changed here.
  std::vector<std::string> env;
  unsigned short rows = 24;
  unsigned short cols = 80;
  Input input = Input::Terminal;
  std::string inputBytes;
  bool keepInputOpen = false;  // Input::Pipe: leave it open for writeInput()
  bool separateStderr = false; // stderr to a pipe (stderrText) instead of the terminal
  // Changes the terminal's starting state, which is otherwise the cooked,
  // echoing mode a shell leaves.
  std::function<void(termios&)> adjustTerminal;
  Millis killGrace{500};  // SIGTERM to SIGKILL when a test ends with the program still running
};

// A place in the output: offsets into the normalised and the raw transcript.
struct Mark {
  size_t text = 0;
  size_t raw = 0;
};

class Program {
 public:
  Program();
  ~Program();  // ends a still running program (SIGTERM, then SIGKILL)
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Starts the binary with args (argv[0] excluded). Fails when a Program
  // was already started, or when the binary could not be executed.
  ::testing::AssertionResult start(std::vector<std::string> args, Options options = {});
  pid_t pid() const;
  bool running();

  // --- What the program shows. Matching works on the normalised text and
  // moves a match position forward; the raw bytes stay available.
  // Waits until text appears after the match position and moves past it.
  ::testing::AssertionResult expect(std::string_view text, Millis timeout = kDefaultTimeout);
  // The next output, from the match position, is exactly text.
  ::testing::AssertionResult expectExact(std::string_view text, Millis timeout = kDefaultTimeout);
  // After quiet of the given length nothing unmatched is left.
  ::testing::AssertionResult expectNoMoreOutput(Millis quiet = Millis{300});
  // Waits until nothing new has come for quiet, counted from this call
  // (output caused by keys typed just before still counts). False when
  // the output never stopped within limit.
  bool waitQuiet(Millis quiet, Millis limit = Millis{10000});
  std::string transcript() const;
  std::string rawTranscript() const;
  std::string unmatched() const;
  Mark mark() const;  // the match position
  std::string since(Mark mark) const;
  std::string rawSince(Mark mark) const;
  void skipPending();  // moves the match position to the end of what has come

  // --- Standard error, when Options::separateStderr.
  std::string stderrText() const;
  ::testing::AssertionResult expectStderr(std::string_view text, Millis timeout = kDefaultTimeout);

  // --- Keys, typed on the terminal (also when standard input is a pipe).
  void typeKeys(std::string_view bytes);  // "\x1b" is Esc, "\x1b[A" the Up key
  void typeKeysSpaced(std::string_view bytes, Millis gap);  // one key per write
  void typeLine(std::string_view text);  // text and Enter, which sends CR
  // As a person at the program's prompts: each first waits (bounded) until
  // the program has put the terminal into the mode that prompt reads in,
  // single keys or lines, so nothing typed is echoed or held back by a
  // mode switch that has not happened yet.
  void pressKeys(std::string_view bytes);
  void enterLine(std::string_view text);
  // True once the terminal is in line mode (canonical) or single-key mode.
  bool waitForTerminalMode(bool lineMode, Millis timeout = Millis{2000});
  void sendEof();           // Ctrl-D; ends input only at the start of a line
  void sendInterruptKey();  // Ctrl-C
  void sendSignal(int sig);
  void resize(unsigned short rows, unsigned short cols);  // also raises SIGWINCH
  // Input::Pipe with keepInputOpen.
  void writeInput(std::string_view bytes);
  void closeInput();

  // --- The terminal's state, readable also after the program has gone.
  termios terminalState() const;
  termios initialTerminalState() const;
  bool terminalIsSane() const;  // ECHO and ICANON set
  // The modes and control characters are back as the program found them.
  ::testing::AssertionResult terminalRestored() const;

  // --- The end. After a reported exit, everything the program wrote has
  // been collected, so transcript() and stderrText() are complete.
  std::optional<ExitStatus> waitExit(Millis timeout = kDefaultTimeout);
  // utime + stime of the running program; NaN (fails every comparison)
  // when it cannot be read, e.g. after the program has gone.
  double cpuSeconds() const;
  // One line about the program's state, for failure messages.
  std::string describe();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

struct RunResult {
  ExitStatus status;
  bool timedOut = false;  // killed with SIGKILL at the time limit
  std::string out;
  std::string err;
};
// Runs the binary with no terminal at all: standard input a pipe carrying
// stdinBytes (or closed with Input::Closed), standard output and error
// captured, no controlling terminal. Options' terminal fields are ignored.
RunResult runToEnd(std::vector<std::string> args, std::string stdinBytes = {},
                   Millis timeout = Millis{10000}, const Options& options = {});

// A fresh directory, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  std::filesystem::path write(std::string_view name, std::string_view bytes) const;
  std::string read(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

// Whole-file helpers; they fail the test (and return empty/false) on errors.
std::string readFile(const std::filesystem::path& path);
bool writeFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace rig
