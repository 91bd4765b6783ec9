// /R and /S through the real binary: one receive or the sends of the files
// named, without the menu, ending by themselves as a script needs; the
// checks made before the port is opened; the second line on standard error
// that names the file and the reason; and standard output that reaches a
// pipe line by line while the program runs.
#include "e2e_support.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using emu::Bytes;
using rig::ExitStatus;
using namespace e2e;

std::string savingAs(const std::string& name) { return kSavePrompt + name + "\n"; }
std::string sendingFile(const std::string& name) { return kSendPrompt + name + "\n"; }

// Starts the program for a one-shot run in the session's directory; no
// menu comes, so only the banner is waited for.
::testing::AssertionResult startOneShot(Session& s, std::vector<std::string> extra, rig::Options options = {}) {
  std::vector<std::string> args = {s.instrument.portOption()};
  args.insert(args.end(), extra.begin(), extra.end());
  options.cwd = s.dir.path();
  addPortEnvironment(s.instrument, options);
  auto started = s.program.start(args, options);
  if (!started) return started;
  return s.program.expectExact(kBanner);
}

// Standard input a pipe that has ended: no key can ever come.
rig::Options scriptInput(std::string bytes = {}) {
  rig::Options options;
  options.input = rig::Input::Pipe;
  options.inputBytes = std::move(bytes);
  options.separateStderr = true;
  return options;
}

// ------------------------------------------------------------------ /R

TEST(OneShotReceiveE2E, PlainDumpEndsAfterTheQuietTimeAndReplacesTheOldFile) {
  Session s;
  s.dir.write("bank.syx", "the old bank");
  // The script's input has ended before anything happens: that alone
  // must not end the receive.
  ASSERT_TRUE(startOneShot(s, {"/Rbank.syx", "/T1"}, scriptInput()));
  ASSERT_TRUE(s.program.expectExact(savingAs("bank.syx") + kStartDump));
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(s.program.running()) << s.program.describe();

  const Bytes bank = emu::plainBank(3 * 80, 80, 5);
  auto dumped = s.instrument.plainDump(bank);
  ASSERT_EQ(dumped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(s.program.waitExit(8s), ExitStatus::exited(0)) << s.program.describe();
  EXPECT_TRUE(sameBytes(s.dir.read("bank.syx"), bank));
  // No question about the existing file, no menu.
  EXPECT_EQ(s.program.transcript(),
            kBanner + savingAs("bank.syx") + kStartDump + kReceiving + receivedComplete(bank.size(), "bank.syx"));
  EXPECT_EQ(s.program.stderrText(), "");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(s.dir.path()), {}), 1) << "a temporary file is left";
}

TEST(OneShotReceiveE2E, EscOnTheTerminalAbortsAndLeavesTheOldFile) {
  Session s;
  s.dir.write("bank.syx", "the old bank");
  ASSERT_TRUE(startOneShot(s, {"/Rbank.syx"}));
  ASSERT_TRUE(s.program.expectExact(savingAs("bank.syx") + kStartDump));
  auto dumped = s.instrument.plainDump(emu::plainBank(2 * 50, 50, 9));
  ASSERT_EQ(dumped.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(s.program.expectExact(kReceiving));
  s.program.pressKeys("\x1b");
  EXPECT_EQ(s.program.waitExit(8s), ExitStatus::exited(5));
  EXPECT_EQ(s.program.since({}), kBanner + savingAs("bank.syx") + kStartDump + kReceiving + kUserAbort);
  EXPECT_EQ(s.dir.read("bank.syx"), "the old bank");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(s.dir.path()), {}), 1) << "a temporary file is left";
}

TEST(OneShotReceiveE2E, AKeyOnTheTerminalEndsTheDumpAsRDoes) {
  Session s;
  ASSERT_TRUE(startOneShot(s, {"/Rbank.syx"}));
  ASSERT_TRUE(s.program.expectExact(savingAs("bank.syx") + kStartDump));
  const Bytes bank = emu::plainBank(2 * 50, 50, 3);
  auto dumped = s.instrument.plainDump(bank);
  ASSERT_EQ(dumped.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(waitForSize(s.dir / "bank.syx", bank.size()));
  s.program.pressKeys(" ");
  EXPECT_EQ(s.program.waitExit(8s), ExitStatus::exited(0));
  EXPECT_TRUE(s.program.expectExact(kReceiving + receivedComplete(bank.size(), "bank.syx")));
  EXPECT_TRUE(sameBytes(s.dir.read("bank.syx"), bank));
}

// Under the Roland handshake the EOD ends the dump: no key, no quiet time.
TEST(OneShotReceiveE2E, RolandDumpEndsAtItsEod) {
  Session s;
  auto roland = std::make_shared<emu::RolandSampler>();
  roland->setModel(0x1E);
  s.instrument.setRole(roland);
  ASSERT_TRUE(startOneShot(s, {"/H11E", "/Rbank.syx"}, scriptInput()));
  ASSERT_TRUE(s.program.expectExact(savingAs("bank.syx") + kStartDump));
  const Bytes data = emu::rolandPatchBank(3, 21);
  auto done = roland->dump(data);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get().outcome, emu::DumpOutcome::Done);
  const Bytes expected = emu::joinMessages(emu::roland::dumpMessages(0x1E, data));
  EXPECT_EQ(s.program.waitExit(8s), ExitStatus::exited(0)) << s.program.describe();
  EXPECT_TRUE(sameBytes(s.dir.read("bank.syx"), expected));
  EXPECT_EQ(s.program.transcript(), kBanner + savingAs("bank.syx") + kStartDump + kReceiving +
                                        receivedComplete(expected.size(), "bank.syx"));
}

// Under the Sample Dump handshake the last packet that the header's length
// calls for ends it; a packet sent again after a NAK is not counted twice,
// so the dump does not end one packet early. The wave number comes from
// the script, and shows in the log as typed.
TEST(OneShotReceiveE2E, SampleDumpEndsAtItsLastPacket) {
  Session s;
  auto sampler = std::make_shared<emu::SdsSampler>();
  const emu::sds::Sample sample = emu::sds::makeSample(250, 16, 17);  // 7 packets
  sampler->setSample(sample);
  sampler->setDumpFaults({{3, emu::SdsDumpFault::Corrupt}, {5, emu::SdsDumpFault::Repeat}});
  s.instrument.setRole(sampler);
  ASSERT_TRUE(startOneShot(s, {"/H2", "/Rwave.syx"}, scriptInput("5\n")));
  EXPECT_EQ(s.program.waitExit(15s), ExitStatus::exited(0)) << s.program.describe();
  ASSERT_EQ(sampler->dumpRequests(), std::vector<uint16_t>{5});
  emu::sds::Sample asked = sample;
  asked.wave = 5;
  const Bytes expected = emu::joinMessages(emu::sds::dumpMessages(asked));
  EXPECT_TRUE(sameBytes(s.dir.read("wave.syx"), expected));
  EXPECT_EQ(s.program.transcript(), kBanner + savingAs("wave.syx") + kWavePrompt + "5\n" + kRequesting + kReceiving +
                                        receivedComplete(expected.size(), "wave.syx"));
}

// With /T, a receive that gets nothing at all gives up after
// max(sec, 30) seconds, both unattended and at the menu.
TEST(NothingComesE2E, OneShotReceiveGivesUpAfterThirtySeconds) {
  Session s;
  s.dir.write("bank.syx", "the old bank");
  ASSERT_TRUE(startOneShot(s, {"/Rbank.syx", "/T2"}, scriptInput()));
  ASSERT_TRUE(s.program.expectExact(savingAs("bank.syx") + kStartDump));
  const auto started = std::chrono::steady_clock::now();
  const auto status = s.program.waitExit(60s);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(status, ExitStatus::exited(5));
  EXPECT_GE(waited, 29s);
  EXPECT_EQ(s.program.transcript(), kBanner + savingAs("bank.syx") + kStartDump + kNothingReceived);
  EXPECT_EQ(s.dir.read("bank.syx"), "the old bank");
}

TEST(NothingComesE2E, TypedReceiveGivesUpAfterThirtySeconds) {
  Session s;
  ASSERT_TRUE(s.start({"/T1"}));
  ASSERT_TRUE(beginReceive(s.program, "bank.syx"));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.program.expectExact(kNothingReceived + kMenu, 60s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 29s);
  EXPECT_FALSE(std::filesystem::exists(s.dir / "bank.syx"));
  EXPECT_EQ(s.quit(), ExitStatus::exited(5));
}

// ------------------------------------------------------------------ /S

TEST(OneShotSendE2E, SeveralFilesGoInOrderWithThePauseBetweenMessages) {
  Session s;
  const Bytes first = emu::plainBank(2 * 40, 40, 1);
  const Bytes second = emu::plainBank(2 * 30, 30, 2);
  s.dir.write("a.syx", asText(first));
  s.dir.write("b.syx", asText(second));
  // Bytes in the script's input are not keys: an Esc among them stops nothing.
  ASSERT_TRUE(startOneShot(s, {"/Sa.syx", "/Sb.syx", "/W150"}, scriptInput("x\x1b\n")));
  EXPECT_EQ(s.program.waitExit(10s), ExitStatus::exited(0)) << s.program.describe();
  Bytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_TRUE(sameBytes(wireAfter(s.instrument, both.size()), both));
  EXPECT_EQ(s.program.transcript(), kBanner + sendingFile("a.syx") + kSending + sendComplete(first.size()) +
                                        sendingFile("b.syx") + kSending + sendComplete(second.size()));
  const auto messages = s.instrument.messages();
  ASSERT_EQ(messages.size(), 4u);
  // The pause holds between the files as between any two messages.
  for (size_t i = 1; i < messages.size(); ++i)
    EXPECT_GE(messages[i].first - messages[i - 1].last, 100ms) << "before message " << i;
}

TEST(OneShotSendE2E, AFailureStopsTheRest) {
  Session s;
  auto roland = std::make_shared<emu::RolandSampler>();
  roland->setModel(0x1E);
  roland->setReceiveFaults({{1, emu::ReceiveFault::Reject}});
  s.instrument.setRole(roland);
  const Bytes first = emu::joinMessages(emu::roland::dumpMessages(0x1E, emu::rolandPatchBank(2, 4)));
  s.dir.write("a.syx", asText(first));
  s.dir.write("b.syx", asText(emu::joinMessages(emu::roland::dumpMessages(0x1E, emu::rolandPatchBank(1, 5)))));
  ASSERT_TRUE(startOneShot(s, {"/H11E", "/Sa.syx", "/Sb.syx"}, scriptInput()));
  EXPECT_EQ(s.program.waitExit(10s), ExitStatus::exited(5)) << s.program.describe();
  // The WSD and the rejected DAT reached the sampler; nothing of b.syx.
  const auto heard = s.heard();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(s.program.transcript().find(sendingFile("b.syx")), std::string::npos) << s.program.transcript();
  EXPECT_EQ(s.program.transcript().rfind(kBanner + sendingFile("a.syx") + kSending, 0), 0u)
      << s.program.transcript();
}

// ------------------------------------------------------------------ before the port

TEST(OneShotChecksE2E, WhatCannotWorkIsRefusedBeforeThePortIsOpened) {
  rig::TempDir dir;
  std::filesystem::create_directory(dir / "dumps");
  dir.write("a.syx", "\xF0\x7D\x01\xF7");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"/Rdumps"}, 5, "ERROR: Can't write dumps: Is a directory\n"},
      {{"/Rdumps", "/T3"}, 5, "ERROR: Can't write dumps: Is a directory\n"},
      // No terminal, no quiet time, no handshake: nothing could end it.
      {{"/Rbank.syx"}, 2,
       "ERROR: /R needs a way to end the dump: a terminal to press a key on, a quiet time (/T) or a handshake "
       "(/H1, /H2)!\n"},
      {{"/Smissing.syx"}, 5, "ERROR: Can't read missing.syx: No such file or directory\n"},
      // Every file is looked at before the first is sent.
      {{"/Sa.syx", "/Sdumps"}, 5, "ERROR: Can't read dumps: Is a directory\n"},
      {{"/Sa.syx", "/Sb.syx"}, 5, "ERROR: Can't read b.syx: No such file or directory\n"},
      {{"/R"}, 2, "ERROR: /R needs a file name!\n"},
      {{"/Sa.syx", "/S"}, 2, "ERROR: /S needs a file name!\n"},
      {{"/Rbank.syx", "/Sa.syx", "/T3"}, 2,
       "ERROR: /R and /S do not go together: a run either receives one dump or sends files!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(argsLine(c.args));
    rig::RunResult r = runWithoutPort(c.args, inDir(dir.path()));
    EXPECT_EQ(r.status, ExitStatus::exited(c.status));
    EXPECT_EQ(r.out, kBanner + "\n" + c.message);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "bank.syx"));
}

// What can end the receive lets it reach the port.
TEST(OneShotChecksE2E, AWayToEndTheReceiveLetsItReachThePort) {
  for (const std::vector<std::string>& extra : {std::vector<std::string>{"/T3"}, {"/H1"}, {"/H2"}}) {
    SCOPED_TRACE(extra[0]);
    std::vector<std::string> args = {kNoPort, "/Rbank.syx"};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_EQ(rig::runToEnd(args).status, ExitStatus::exited(100));
  }
}

// ------------------------------------------------------------------ second lines

TEST(ErrorSecondLineE2E, TheDialogsMessageStaysAndStandardErrorSaysWhy) {
  Session s;
  rig::Options options;
  options.separateStderr = true;
  ASSERT_TRUE(s.start({}, options));
  ASSERT_TRUE(enterReceiveName(s.program, "nodir/bank.syx"));
  ASSERT_TRUE(s.program.expectExact(kCantOpen + kMenu));
  ASSERT_TRUE(s.program.expectStderr("pellorin: nodir/bank.syx: No such file or directory\n"));

  s.program.pressKeys("S");
  ASSERT_TRUE(s.program.expectExact(kSendPrompt));
  s.program.enterLine("missing.syx");
  ASSERT_TRUE(s.program.expectExact("missing.syx\n" + kNotFound + kMenu));
  ASSERT_TRUE(s.program.expectStderr("pellorin: missing.syx: No such file or directory\n"));
  EXPECT_EQ(s.quit(), ExitStatus::exited(5));
  EXPECT_EQ(s.program.stderrText(),
            "pellorin: nodir/bank.syx: No such file or directory\npellorin: missing.syx: No such file or directory\n");
}

// ------------------------------------------------------------------ standard output to a pipe

// The program with standard output on a pipe (as under "| tee log") and
// standard input at its end; reads what comes, as it comes.
class PipedRun {
 public:
  PipedRun(const std::vector<std::string>& args, const std::filesystem::path& cwd,
           const std::vector<std::string>& env) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(out[1], 1);
      if (chdir(cwd.c_str()) != 0) _exit(127);
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv = {const_cast<char*>(rig::kPellorinBinary)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(rig::kPellorinBinary, argv.data());
      _exit(127);
    }
    close(out[1]);
    fd_ = out[0];
  }
  ~PipedRun() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // Reads until `text` has come or the limit has passed.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + rig::scaled(limit);
    while (seen_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fd_ < 0) return false;
      pollfd p = {fd_, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      char buffer[4096];
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return false;
      seen_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  int waitExit() {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& seen() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool exited_ = false;
  std::string seen_;
};

TEST(PipedOutputE2E, EachStepReachesThePipeWhileTheProgramRuns) {
  Session s;
  PipedRun run({s.instrument.portOption(), "/Rbank.syx", "/T1"}, s.dir.path(), s.instrument.environment());
  // The program waits for a dump that has not come: what it said so far
  // must already be in the pipe.
  ASSERT_TRUE(run.waitFor(savingAs("bank.syx") + kStartDump, 5000ms)) << run.seen();
  const Bytes bank = emu::plainBank(2 * 40, 40, 8);
  auto dumped = s.instrument.plainDump(bank);
  ASSERT_EQ(dumped.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(run.waitFor(kReceiving, 5000ms)) << run.seen();
  ASSERT_TRUE(run.waitFor(receivedComplete(bank.size(), "bank.syx"), 8000ms)) << run.seen();
  EXPECT_EQ(run.waitExit(), 0);
  EXPECT_EQ(run.seen(), kBanner + savingAs("bank.syx") + kStartDump + kReceiving +
                            receivedComplete(bank.size(), "bank.syx"));
}

}  // namespace
