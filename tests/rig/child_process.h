// Starting and reaping the program under test; shared by the terminal
// Program and the pipe-only runToEnd.
#pragma once

#include "rig/console_rig.h"

#include <csignal>
#include <optional>
#include <string>
#include <vector>

namespace rig::detail {

struct ChildPlan {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;  // the whole environment, "NAME=VALUE"
  std::string cwd;               // empty: inherited
  int stdinFd = -1;              // -1: descriptor 0 left closed
  int stdoutFd = -1;
  int stderrFd = -1;
  int controllingTerminal = -1;  // a terminal fd to become the child's controlling terminal
};

struct Spawned {
  pid_t pid = -1;
  std::string error;  // set when the child never reached the program
};

// The child always gets a session of its own, so it never shares the
// test runner's terminal.
Spawned spawnChild(const ChildPlan& plan);

std::string resolveBinary(const std::string& binary);
std::vector<std::string> buildEnvironment(const std::vector<std::string>& changes);
ChildPlan planFor(std::vector<std::string> args, const Options& options);

ExitStatus fromWaitStatus(int status);
// Polls for the child's end until timeout; nothing when it is still running.
std::optional<ExitStatus> waitForExit(pid_t pid, Millis timeout);
// SIGTERM, grace, then SIGKILL to the child and its process group.
ExitStatus endChild(pid_t pid, Millis grace);

// Writing to a pipe whose reader has gone must give EPIPE, not kill the
// whole test binary. Blocks SIGPIPE in the calling thread for its lifetime
// and swallows one that arrived meanwhile.
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t previous_;
  bool wasPending_ = false;
};

}  // namespace rig::detail
