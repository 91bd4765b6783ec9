// What a script reads from the program's outcome: standard output that
// can no longer take the text (a reader that has gone, as under "| head
// -1", or a full disk) ends every command at once with status 1, and a
// receive that a script's end of input kept from happening is no success.
#include "e2e_support.h"
#include "rig/child_process.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using emu::Bytes;
using rig::ExitStatus;
using namespace e2e;
namespace fs = std::filesystem;

// Where standard output goes.
enum class Output {
  Head,      // a pipe whose reader takes the first lines and goes
  FullDisk,  // /dev/full
};

// The program with standard input a pipe that stays open (no end of input
// ends anything), standard output as `output` says and standard error
// captured.
struct OutputRun {
  ExitStatus status;
  bool ended = false;  // within the limit
  std::string read;    // what the reader took before it went
  std::string err;
};

// With Output::Head the reader goes once it has read `until`, or the first
// line when that is empty.
OutputRun runWithOutput(std::vector<std::string> args, Output output, const std::string& until,
                        const fs::path& cwd, const std::vector<std::string>& env, rig::Millis limit) {
  OutputRun run;
  int in[2], err[2], out[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return run;
  }
  if (output == Output::Head) {
    if (pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << strerror(errno);
      return run;
    }
  } else {
    out[1] = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (out[1] < 0) {
      ADD_FAILURE() << "/dev/full: " << strerror(errno);
      return run;
    }
  }
  rig::Options options;
  options.cwd = cwd;
  rig::detail::ChildPlan plan = rig::detail::planFor(std::move(args), options);
  plan.env = rig::detail::buildEnvironment(env);
  plan.stdinFd = in[0];
  plan.stdoutFd = out[1];
  plan.stderrFd = err[1];
  rig::detail::Spawned spawned = rig::detail::spawnChild(plan);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (spawned.pid < 0) {
    ADD_FAILURE() << spawned.error;
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + rig::scaled(limit);
  auto left = [&] {
    return static_cast<int>(std::max<long>(
        0, std::chrono::duration_cast<rig::Millis>(deadline - std::chrono::steady_clock::now()).count()));
  };
  if (out[0] >= 0) {
    // head: the first lines, then the reader is gone.
    const std::string last = until.empty() ? "\n" : until;
    char c;
    pollfd p = {out[0], POLLIN, 0};
    while (!run.read.ends_with(last) && poll(&p, 1, left()) > 0 && read(out[0], &c, 1) == 1) run.read += c;
    close(out[0]);
  }
  char buffer[4096];
  for (;;) {
    pollfd p = {err[0], POLLIN, 0};
    if (poll(&p, 1, left()) <= 0) break;
    const ssize_t n = read(err[0], buffer, sizeof buffer);
    if (n <= 0) break;
    run.err.append(buffer, static_cast<size_t>(n));
  }
  close(err[0]);
  std::optional<ExitStatus> status = rig::detail::waitForExit(spawned.pid, rig::Millis{left()});
  run.ended = status.has_value();
  run.status = status ? *status : rig::detail::endChild(spawned.pid, rig::Millis{0});
  close(in[1]);
  return run;
}

struct LostOutputCase {
  std::string name;
  std::vector<std::string> args;  // "PORT" stands for the port option
  Output output;
  std::string until;  // Output::Head: the reader goes after this text (empty: the first line)
};

void PrintTo(const LostOutputCase& c, std::ostream* out) { *out << c.name; }

class LostOutputE2E : public ::testing::TestWithParam<LostOutputCase> {};

// Each command that prints for a pipe ends at once, whatever it waits for
// (a key, the port, the quiet time), with status 1 and the reason on
// standard error; a receive over an existing file leaves it as it was and
// no temporary file beside it.
TEST_P(LostOutputE2E, EndsAtOnceWithStatus1) {
  const LostOutputCase& c = GetParam();
  Session s;
  const Bytes old = {0xF0, 0x7D, 0x01, 0x02, 0xF7};
  s.dir.write("old.syx", asText(old));
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(a == "PORT" ? s.instrument.portOption() : a);
  const OutputRun run = runWithOutput(args, c.output, c.until, s.dir.path(), s.instrument.environment(), 10000ms);
  ASSERT_TRUE(run.ended) << "still running with its output gone";
  EXPECT_EQ(run.status, ExitStatus::exited(1));
  const std::string why = c.output == Output::Head ? strerror(EPIPE) : strerror(ENOSPC);
  EXPECT_TRUE(run.err.ends_with("pellorin: standard output: " + why + "; ending\n")) << run.err;
  if (c.output == Output::Head) {
    EXPECT_TRUE(run.read.ends_with(c.until.empty() ? kBanner.substr(0, kBanner.find('\n') + 1) : c.until)) << run.read;
  }
  EXPECT_TRUE(sameBytes(s.dir.read("old.syx"), old));
  EXPECT_EQ(std::distance(fs::directory_iterator(s.dir.path()), {}), 1) << "a temporary file is left";
}

INSTANTIATE_TEST_SUITE_P(
    StandardOutputE2E, LostOutputE2E,
    ::testing::Values(
        // pellorin /M | head -1
        LostOutputCase{"MonitorUnderHead", {"PORT", "/M"}, Output::Head, ""},
        // The reader goes while the program waits with nothing to print:
        // a monitor waiting on the port, with or without a quiet time, the
        // menu waiting for a key, a receive waiting for its dump with its
        // temporary file made.
        LostOutputCase{"MonitorWaitingUnderHead", {"PORT", "/M"}, Output::Head, "Esc ends it.\n"},
        LostOutputCase{"MonitorWithQuietTimeUnderHead", {"PORT", "/M", "/T60"}, Output::Head,
                       "Esc, or quiet, ends it.\n"},
        LostOutputCase{"MenuUnderHead", {"PORT"}, Output::Head, kMenu},
        LostOutputCase{"ReceiveOverAFileUnderHead", {"PORT", "/Rold.syx", "/T60"}, Output::Head, kStartDump},
        LostOutputCase{"MonitorOnAFullDisk", {"PORT", "/M"}, Output::FullDisk, ""},
        LostOutputCase{"MenuOnAFullDisk", {"PORT"}, Output::FullDisk, ""},
        LostOutputCase{"InspectionOnAFullDisk", {kNoPort, "/Iold.syx"}, Output::FullDisk, ""},
        LostOutputCase{"PortListOnAFullDisk", {"/L"}, Output::FullDisk, ""},
        LostOutputCase{"ReceiveOverAFileOnAFullDisk", {"PORT", "/Rold.syx", "/T60"}, Output::FullDisk, ""}),
    [](const ::testing::TestParamInfo<LostOutputCase>& param) { return param.param.name; });

// The overwrite question at the menu: a script's input that ends before
// it is answered is no "N" typed by a person. The receive asked for did
// not happen: status 5, a line on standard error, the old file kept. A
// person's N at a terminal keeps its meaning and its status.
TEST(StandardOutputE2E, AnOverwriteQuestionLeftUnansweredByAScriptIsAFailedReceive) {
  Session s;
  const Bytes old = {0xF0, 0x7D, 0x01, 0x02, 0xF7};
  s.dir.write("bank.syx", asText(old));
  rig::Options options = inDir(s.dir.path());
  options.separateStderr = true;
  addPortEnvironment(s.instrument, options);
  const rig::RunResult r = rig::runToEnd({s.instrument.portOption(), "/T3"}, "Rbank.syx\n", 20000ms, options);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, ExitStatus::exited(5));
  EXPECT_EQ(r.out, kBanner + kMenu + kSavePrompt + kOverwrite + kMenu);
  EXPECT_EQ(r.err, "pellorin: bank.syx: the input ended before the overwrite question was answered; nothing was "
                   "received\n");
  EXPECT_TRUE(sameBytes(s.dir.read("bank.syx"), old));
  EXPECT_TRUE(s.instrument.received().empty());

  ASSERT_TRUE(s.start({"/T3"}, options));
  ASSERT_TRUE(enterReceiveName(s.program, "bank.syx"));
  ASSERT_TRUE(s.program.expectExact(kOverwrite));
  s.program.pressKeys("n");
  EXPECT_TRUE(s.program.expectExact(kMenu));
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));
  EXPECT_EQ(s.program.stderrText(), "");
  EXPECT_TRUE(sameBytes(s.dir.read("bank.syx"), old));
}

}  // namespace
