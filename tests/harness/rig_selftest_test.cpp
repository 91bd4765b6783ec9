// The console rig itself, run against the shell so that a rig fault is
// never mistaken for a fault of the program.
#include "e2e_support.h"
#include "rig/console_rig.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>

namespace {

using namespace std::chrono_literals;
using rig::ExitStatus;

// Points the rig at /bin/sh, so the argument list passed to start is the shell's own, "-c" and a
// script. Each call builds a fresh Options, so a test can change size, input or environment
// without touching another test.
rig::Options shell() {
  rig::Options options;
  options.binary = "/bin/sh";
  return options;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(RigTerminal, TypedLineIsEchoedAndReadInCookedMode) {
  rig::Program p;
  // The prompt has no newline and read then blocks, so once the prompt is matched the shell is
  // waiting for a line.
  ASSERT_TRUE(p.start({"-c", "printf 'name? '; read x; printf 'got <%s>\\n' \"$x\""}, shell()));
  ASSERT_TRUE(p.expect("name? "));
  EXPECT_TRUE(p.terminalIsSane());
  p.typeLine("abc");
  // The first "abc\n" is the terminal's echo of the typed line; only "got <abc>" is written by the
  // script.
  EXPECT_TRUE(p.expectExact("abc\ngot <abc>\n"));
  EXPECT_EQ(p.waitExit(), ExitStatus::exited(0));
  EXPECT_EQ(p.transcript(), "name? abc\ngot <abc>\n");
  // The raw form keeps the carriage return that ONLCR puts before each newline, while transcript()
  // gives the same text with plain "\n".
  EXPECT_EQ(p.rawTranscript(), "name? abc\r\ngot <abc>\r\n");
  EXPECT_TRUE(p.expectNoMoreOutput(50ms));
}

TEST(RigTerminal, KeysArriveUnchangedInRawMode) {
  struct Case {
    std::string keys;
    std::string bytes;
  };
  // Cooked mode would alter each of these: ICRNL turns "\r" into 0a, and 03 and 04 act as
  // interrupt and end of file instead of arriving as bytes.
  for (const Case& c : {Case{"\r", "0d"}, Case{"\x1b[A", "1b 5b 41"}, Case{"\x03\x04", "03 04"}}) {
    SCOPED_TRACE(rig::escapeText(c.keys));
    rig::Program p;
    std::string count = std::to_string(c.keys.size());
    // "ready" is printed after stty, so no key is sent while the terminal is still cooked. Raw
    // mode has no end-of-file key, so dd must stop by itself after exactly as many one-byte reads
    // as there are keys.
    ASSERT_TRUE(p.start({"-c", "stty raw -echo; echo ready; dd bs=1 count=" + count + " 2>/dev/null | od -An -tx1"},
                        shell()));
    ASSERT_TRUE(p.expect("ready"));
    p.typeKeys(c.keys);
    EXPECT_TRUE(p.expect(" " + c.bytes + "\n"));
    EXPECT_EQ(p.waitExit(), ExitStatus::exited(0));
  }
}

TEST(RigTerminal, StartsWithTheGivenSizeInAShellsModes) {
  rig::Options options = shell();
  options.rows = 30;
  options.cols = 100;
  rig::Program p;
  // The && chain prints "tty" only if both stdin and stderr are terminals, and a failed test would
  // also make the exit status nonzero.
  ASSERT_TRUE(p.start({"-c", "stty size; [ -t 0 ] && [ -t 2 ] && echo tty"}, options));
  EXPECT_TRUE(p.expectExact("30 100\ntty\n"));
  termios t = p.initialTerminalState();
  EXPECT_TRUE(t.c_iflag & ICRNL);
  // Masking and then comparing with the full mask requires both flags; testing the masked value
  // for nonzero would pass with just one of them.
  EXPECT_EQ(t.c_oflag & (OPOST | ONLCR), tcflag_t{OPOST | ONLCR});
  EXPECT_EQ(t.c_lflag & (ISIG | ICANON | ECHO), tcflag_t{ISIG | ICANON | ECHO});
  EXPECT_EQ(t.c_cc[VEOF], 0x04);
  EXPECT_EQ(t.c_cc[VINTR], 0x03);
  EXPECT_EQ(p.waitExit(), ExitStatus::exited(0));
}

TEST(RigTerminal, StateIsReadableAfterTheProgramHasGone) {
  struct Case {
    std::string script;
    bool sane;
    bool restored;
  };
  // Sane and restored are different questions. "stty -ixon" leaves echo and line mode on, so the
  // terminal is sane, yet it differs from its starting state. Switching echo and icanon off and on
  // again passes both.
  for (const Case& c : {Case{"true", true, true}, Case{"stty -echo", false, false}, Case{"stty -icanon", false, false},
                        Case{"stty -echo -icanon; stty echo icanon", true, true}, Case{"stty -ixon", true, false}}) {
    SCOPED_TRACE(c.script);
    rig::Program p;
    ASSERT_TRUE(p.start({"-c", c.script}, shell()));
    ASSERT_EQ(p.waitExit(), ExitStatus::exited(0));
    EXPECT_EQ(p.terminalIsSane(), c.sane);
    EXPECT_EQ(static_cast<bool>(p.terminalRestored()), c.restored);
  }
}

TEST(RigTerminal, StartingModesCanBeChanged) {
  rig::Options options = shell();
  options.adjustTerminal = [](termios& t) { t.c_lflag &= ~ECHOCTL; };
  rig::Program p;
  ASSERT_TRUE(p.start({"-c", "stty -a"}, options));
  EXPECT_TRUE(p.expect("-echoctl"));
  EXPECT_EQ(p.waitExit(), ExitStatus::exited(0));
  // ECHOCTL is still off here, so restored means equal to the adjusted starting modes, not to the
  // usual defaults.
  EXPECT_TRUE(p.terminalRestored());
}

TEST(RigMatching, FailedExpectShowsTheUnmatchedTailAndDoesNotMove) {
  rig::Program p;
  // exec sleep keeps the program alive past the 200ms waits, so they end by timeout and the
  // message can say "still running".
  ASSERT_TRUE(p.start({"-c", "printf 'one\\ttwo\\n'; exec sleep 10"}, shell()));
  ASSERT_TRUE(p.expect("one"));
  ::testing::AssertionResult missing = p.expect("three", 200ms);
  EXPECT_FALSE(missing);
  EXPECT_TRUE(contains(missing.message(), "\"three\"")) << missing.message();
  EXPECT_TRUE(contains(missing.message(), "\\ttwo\\n")) << missing.message();
  // "one" was consumed by the earlier match, so the tail shown starts at the tab after it.
  EXPECT_FALSE(contains(missing.message(), "one")) << missing.message();
  EXPECT_TRUE(contains(missing.message(), "still running")) << missing.message();

  // "\ttw" agrees before the "x" fails. The partial match must consume nothing, or the full
  // "\ttwo\n" on the next line could not match.
  EXPECT_FALSE(p.expectExact("\ttwx", 200ms));
  EXPECT_TRUE(p.expectExact("\ttwo\n"));
}

TEST(RigMatching, WaitEndsWhenTheProgramHasGone) {
  rig::Program p;
  ASSERT_TRUE(p.start({"-c", "echo bye; exit 4"}, shell()));
  auto begin = std::chrono::steady_clock::now();
  ::testing::AssertionResult missing = p.expect("never", 60s);
  EXPECT_FALSE(missing);
  // Well under the 60s limit, which shows that the exit ended the wait and not the timeout; the
  // margin leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
  EXPECT_TRUE(contains(missing.message(), "exited with code 4")) << missing.message();
  EXPECT_EQ(p.transcript(), "bye\n");
}

TEST(RigMatching, MarksQuietAndNoMoreOutput) {
  rig::Program p;
  ASSERT_TRUE(p.start({"-c", "echo a; read x; echo b"}, shell()));
  ASSERT_TRUE(p.expect("a\n"));
  rig::Mark mark = p.mark();
  EXPECT_TRUE(p.waitQuiet(50ms));
  EXPECT_TRUE(p.expectNoMoreOutput(20ms));
  p.typeLine("q");
  ASSERT_EQ(p.waitExit(), ExitStatus::exited(0));
  // The mark was set after "a\n", so this holds just the echoed "q" and the script's "b".
  EXPECT_EQ(p.since(mark), "q\nb\n");
  EXPECT_EQ(p.rawSince(mark), "q\r\nb\r\n");
  // Neither waitExit nor since moves the match position, so "q\nb\n" still counts as pending until
  // skipPending passes over it.
  EXPECT_FALSE(p.expectNoMoreOutput(20ms));
  p.skipPending();
  EXPECT_TRUE(p.expectNoMoreOutput(20ms));

  rig::Program chatty;
  ASSERT_TRUE(chatty.start({"-c", "while :; do echo x; sleep 0.01; done"}, shell()));
  // Output comes about every 10ms, so a 200ms gap never occurs and the 500ms cap ends the wait
  // with failure. The loop has no exit of its own; the program is ended along with its object.
  EXPECT_FALSE(chatty.waitQuiet(200ms, 500ms));
}

TEST(RigProcess, ExitIsReported) {
  struct Case {
    std::string script;
    std::function<void(rig::Program&)> act;
    ExitStatus expected;
  };
  auto nothing = [](rig::Program&) {};
  for (const Case& c : {
           Case{"exit 3", nothing, ExitStatus::exited(3)},
           Case{"kill -TERM $$", nothing, ExitStatus::killed(SIGTERM)},
           Case{"echo go; exec sleep 10", [](rig::Program& p) { p.sendSignal(SIGUSR1); }, ExitStatus::killed(SIGUSR1)},
           Case{"echo go; exec sleep 10", [](rig::Program& p) { p.sendInterruptKey(); }, ExitStatus::killed(SIGINT)},
           Case{"echo go; cat >/dev/null", [](rig::Program& p) { p.sendEof(); }, ExitStatus::exited(0)},
       }) {
    SCOPED_TRACE(c.script);
    rig::Program p;
    ASSERT_TRUE(p.start({"-c", c.script}, shell()));
    // Scripts that are acted on print "go" first. Waiting for it keeps the signal or key from
    // arriving before the script is running; the other scripts end by themselves and print
    // nothing.
    if (contains(c.script, "go")) {
      ASSERT_TRUE(p.expect("go"));
    }
    c.act(p);
    EXPECT_EQ(p.waitExit(), c.expected);
    EXPECT_FALSE(p.running());
  }
}

TEST(RigProcess, ProgramStillRunningIsEndedWithTheTest) {
  // An ignored signal stays ignored across exec, so the second sleep does not react to SIGTERM and
  // has to be ended by a signal it cannot ignore.
  for (const char* script : {"exec sleep 30", "trap '' TERM; exec sleep 30"}) {
    SCOPED_TRACE(script);
    // Declared outside the inner scope so the process can still be looked up after the Program has
    // been destroyed.
    pid_t pid;
    {
      rig::Options options = shell();
      options.killGrace = 100ms;
      rig::Program p;
      ASSERT_TRUE(p.start({"-c", script}, options));
      pid = p.pid();
      EXPECT_FALSE(p.waitExit(50ms));
      EXPECT_TRUE(p.running());
      double cpu = p.cpuSeconds();
      EXPECT_TRUE(std::isfinite(cpu) && cpu >= 0) << cpu;
    }
    // Signal 0 only probes for the pid. ESRCH requires the child to be reaped as well as dead,
    // since a zombie would still be found. Clearing errno keeps an old value from passing the
    // check.
    errno = 0;
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

TEST(RigProcess, StartFailureSaysWhy) {
  struct Case {
    std::string binary;
    std::string cwd;
    std::string why;
  };
  // The second row names a shell that exists, so its failure can come only from the directory, and
  // the message has to say so.
  for (const Case& c : {Case{"/nonexistent/pellorin", "", "No such file"},
                        Case{"/bin/sh", "/nonexistent/dir", "changing directory"}}) {
    rig::Options options;
    options.binary = c.binary;
    options.cwd = c.cwd;
    rig::Program p;
    ::testing::AssertionResult started = p.start({"-c", "true"}, options);
    EXPECT_FALSE(started);
    EXPECT_TRUE(contains(started.message(), c.why)) << started.message();
  }
}

TEST(RigStreams, StandardStreamsCanBePipesOrClosed) {
  struct Case {
    rig::Input input;
    bool separateStderr;
    std::string script;
    std::string screen;
    std::string err;
  };
  for (const Case& c : {
           Case{rig::Input::Terminal, true, "echo out; echo err >&2", "out\n", "err\n"},
           Case{rig::Input::Pipe, false, "[ -t 0 ] || echo notty; cat; [ -t 1 ] && echo tty", "notty\na\nb\ntty\n", ""},
           Case{rig::Input::Closed, false, "[ -e /proc/$$/fd/0 ] && echo open || echo closed", "closed\n", ""},
       }) {
    SCOPED_TRACE(c.script);
    rig::Options options = shell();
    options.input = c.input;
    // Set for every row, but only the Pipe row's cat shows it; the expected screens prove that the
    // bytes do not turn up in the other two. That cat finishes only because the pipe is closed
    // after the last byte.
    options.inputBytes = "a\nb\n";
    options.separateStderr = c.separateStderr;
    rig::Program p;
    ASSERT_TRUE(p.start({"-c", c.script}, options));
    ASSERT_EQ(p.waitExit(), ExitStatus::exited(0));
    EXPECT_EQ(p.transcript(), c.screen);
    EXPECT_EQ(p.stderrText(), c.err);
  }
}

TEST(RigStreams, InputPipeCanBeFedWhileRunning) {
  rig::Options options = shell();
  options.input = rig::Input::Pipe;
  // Without this the trailing cat could meet end of file early; with it, cat runs until
  // closeInput, which the failed 50ms wait below confirms.
  options.keepInputOpen = true;
  options.separateStderr = true;
  rig::Program p;
  ASSERT_TRUE(p.start({"-c", "read a; echo \"1:$a\" >&2; cat"}, options));
  p.writeInput("x\n");
  EXPECT_TRUE(p.expectStderr("1:x\n"));
  p.writeInput("y\n");
  EXPECT_TRUE(p.expect("y\n"));
  EXPECT_FALSE(p.waitExit(50ms));
  p.closeInput();
  EXPECT_EQ(p.waitExit(), ExitStatus::exited(0));
}

TEST(RigStreams, InputTheProgramNeverReadsIsDropped) {
  // More than a pipe holds, so the writer meets a closed pipe.
  std::string lots(1 << 20, 'x');
  rig::Options options = shell();
  options.input = rig::Input::Pipe;
  options.inputBytes = lots;
  rig::Program p;
  // The script closes its only reading end, so the writer gets a broken pipe partway through the
  // input. That must neither stop the test process nor change the reported exit.
  ASSERT_TRUE(p.start({"-c", "exec 0<&-; echo closed"}, options));
  EXPECT_TRUE(p.expect("closed"));
  EXPECT_EQ(p.waitExit(), ExitStatus::exited(0));

  rig::RunResult r = rig::runToEnd({"-c", "exec 0<&-; echo closed"}, lots, 5s, shell());
  EXPECT_EQ(r.status, ExitStatus::exited(0));
  EXPECT_EQ(r.out, "closed\n");
}

TEST(RigRunToEnd, CapturesBothStreamsAndTheExit) {
  // Exit code 7 is reached only when stdin is not a terminal, so the status also proves that the
  // input came some other way.
  rig::RunResult r = rig::runToEnd({"-c", "read x; echo \"out:$x\"; echo err >&2; [ -t 0 ] || exit 7"}, "hi\n",
                                   5s, shell());
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, ExitStatus::exited(7));
  EXPECT_EQ(r.out, "out:hi\n");
  EXPECT_EQ(r.err, "err\n");

  rig::TempDir dir;
  rig::Options options = shell();
  options.cwd = dir.path();
  // An entry with "=" sets a variable and a bare name removes it. ${HOME-unset} prints "unset"
  // only for a missing variable, not for an empty one.
  options.env = {"RIG_VALUE=5", "HOME"};
  r = rig::runToEnd({"-c", "pwd; echo \"$RIG_VALUE:${HOME-unset}\"; (: </dev/tty) 2>/dev/null || echo notty"},
                    "", 5s, options);
  EXPECT_EQ(r.status, ExitStatus::exited(0));
  // The path is made canonical because pwd may report it with symbolic links resolved. "notty"
  // means that /dev/tty could not be opened, so the program has no controlling terminal.
  EXPECT_EQ(r.out, std::filesystem::canonical(dir.path()).string() + "\n5:unset\nnotty\n");

  r = rig::runToEnd({"-c", "exec sleep 10"}, "", 200ms, shell());
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.status, ExitStatus::killed(SIGKILL));
}

TEST(RigTempDir, HoldsFilesAndIsRemovedWithEverythingInIt) {
  std::filesystem::path where;
  {
    rig::TempDir dir;
    where = dir.path();
    ASSERT_TRUE(std::filesystem::is_directory(where));
    // The explicit length of 3 is needed because the middle byte is zero and would end a C string
    // after the first byte.
    dir.write("a.syx", std::string("\xf0\x00\xf7", 3));
    EXPECT_EQ(dir.read("a.syx"), std::string("\xf0\x00\xf7", 3));
    std::filesystem::create_directory(dir / "locked");
    rig::writeFile(dir / "locked" / "b", "x");
    // Without write permission on the directory an ordinary user cannot delete "b" inside it, so
    // the clean-up has to deal with the permissions before it can remove the tree.
    std::filesystem::permissions(dir / "locked", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  EXPECT_FALSE(std::filesystem::exists(where));
}

}  // namespace

// The e2e helpers' own edge: the prefix of a shorter vector is all of it,
// so a comparison with it fails by saying what differs, never by reading
// past the end.
TEST(E2eSupport, PrefixOfAShorterVectorIsAllOfIt) {
  const emu::Bytes three = {1, 2, 3};
  EXPECT_EQ(e2e::prefix(three, 2), (emu::Bytes{1, 2}));
  EXPECT_EQ(e2e::prefix(three, 3), three);
  // A count far past the end gives the three elements, the same as the exact count of 3 above.
  EXPECT_EQ(e2e::prefix(three, 1000000), three);
  EXPECT_EQ(e2e::prefix({}, 5), emu::Bytes{});
}
