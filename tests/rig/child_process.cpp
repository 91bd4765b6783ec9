/*
 * Launches a program in a forked child, reports whether it reached exec, and polls for, kills and
 * reaps it afterwards. planFor and buildEnvironment prepare what spawnChild consumes; the child
 * half, runChild, rewires descriptors and either execs or sends a ChildFailure back through a
 * pipe. Silence on that pipe means success. waitForExit does the reaping, and endChild builds on
 * it, also for spawnChild's own failed starts. Once a status has been returned, the pid must not
 * be waited for again.
 */
#include "rig/child_process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace rig::detail {
namespace {

enum ChildStage : int { STAGE_FDS = 1, STAGE_TERMINAL, STAGE_CWD, STAGE_EXEC };

struct ChildFailure {
  int stage;
  int error;
};

const char* stageName(int stage) {
  switch (stage) {
    case STAGE_FDS: return "setting up descriptors";
    case STAGE_TERMINAL: return "taking the controlling terminal";
    case STAGE_CWD: return "changing directory";
    case STAGE_EXEC: return "executing";
    default: return "starting";
  }
}

// Only async-signal-safe calls from here on: other threads of the test
// binary may hold locks the child would otherwise wait for forever.
[[noreturn]] void failInChild(int reportFd, int stage) {
  // errno is captured first, before write can change it.
  ChildFailure failure{stage, errno};
  [[maybe_unused]] ssize_t n = write(reportFd, &failure, sizeof failure);
  // _exit skips atexit handlers and stdio flushing, which would otherwise repeat output buffered
  // by the parent.
  _exit(127);
}

[[noreturn]] void runChild(const ChildPlan& plan, char* const* argv, char* const* envp, int reportFd,
                           int maxFd) {
  // The signal mask survives fork and exec, so a SIGPIPE blocked by SigpipeBlock in the calling
  // thread would stay blocked in the program.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Ignored signals survive exec; the program must start as from a shell.
  struct sigaction byDefault;
  memset(&byDefault, 0, sizeof byDefault);
  byDefault.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &byDefault, nullptr);

  // Must precede TIOCSCTTY, because only a session leader can take a controlling terminal. It also
  // makes the process group id equal the pid, which endChild relies on for kill(-pid).
  setsid();
  if (plan.controllingTerminal >= 0 && ioctl(plan.controllingTerminal, TIOCSCTTY, 0) < 0)
    failInChild(reportFd, STAGE_TERMINAL);

  // Lift every source above the standard numbers first, so a source that
  // happens to be 0, 1 or 2 is not overwritten before it is used.
  int in = plan.stdinFd >= 0 ? fcntl(plan.stdinFd, F_DUPFD, 10) : -1;
  int out = fcntl(plan.stdoutFd, F_DUPFD, 10);
  int err = fcntl(plan.stderrFd, F_DUPFD, 10);
  int report = fcntl(reportFd, F_DUPFD, 10);
  // Still reports through reportFd, since the lifted copy may be the one that failed.
  if (out < 0 || err < 0 || report < 0 || (plan.stdinFd >= 0 && in < 0)) failInChild(reportFd, STAGE_FDS);
  if (dup2(out, 1) < 0 || dup2(err, 2) < 0) failInChild(report, STAGE_FDS);
  if (in >= 0 ? dup2(in, 0) < 0 : (close(0), false)) failInChild(report, STAGE_FDS);
  // dup2 clears close-on-exec on the new descriptor, so it is set again; without it the pipe would
  // stay open in the program and the parent would never see end of file.
  if (dup2(report, 3) < 0 || fcntl(3, F_SETFD, FD_CLOEXEC) < 0) failInChild(report, STAGE_FDS);
  // Also drops the lifted copies, which have no close-on-exec flag. Where close_range fails, the
  // loop closes one by one up to maxFd.
  if (close_range(4, ~0U, 0) < 0) {
    for (int fd = 4; fd < maxFd; ++fd) close(fd);
  }
  // Comes before execve, so a relative plan.path is resolved from the new directory.
  if (!plan.cwd.empty() && chdir(plan.cwd.c_str()) < 0) failInChild(3, STAGE_CWD);
  execve(plan.path.c_str(), argv, envp);
  failInChild(3, STAGE_EXEC);
}

std::vector<char*> pointersTo(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

Spawned spawnChild(const ChildPlan& plan) {
  Spawned result;
  // Built before fork because they allocate, which the child must not do. The pointers borrow from
  // plan's strings.
  std::vector<char*> argv = pointersTo(plan.argv);
  std::vector<char*> envp = pointersTo(plan.env);
  long openMax = sysconf(_SC_OPEN_MAX);
  // An unlimited (-1) or huge limit becomes 65536; 1024 stays 1024.
  int maxFd = openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536;

  int report[2];
  if (pipe2(report, O_CLOEXEC) < 0) {
    result.error = std::string("pipe: ") + strerror(errno);
    return result;
  }
  pid_t pid = fork();
  if (pid < 0) {
    result.error = std::string("fork: ") + strerror(errno);
    close(report[0]);
    close(report[1]);
    return result;
  }
  if (pid == 0) {
    close(report[0]);
    runChild(plan, argv.data(), envp.data(), report[1], maxFd);
  }
  // While the parent holds a write end, read can't return end of file after the exec.
  close(report[1]);

  // The report pipe closes on a successful exec; bounded anyway.
  ChildFailure failure{0, 0};
  size_t got = 0;
  pollfd wait = {report[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + scaled(Millis{10000});
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      result.error = "the child did not reach exec in time";
      break;
    }
    int r = poll(&wait, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // A poll timeout loops back, so the check on left sets the error.
    if (r <= 0) continue;
    ssize_t n = read(report[0], reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file with got at 0 is the successful case.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got == sizeof failure) break;
  }
  close(report[0]);
  if (got == sizeof failure) {
    result.error = std::string(stageName(failure.stage)) + " " + plan.path + ": " + strerror(failure.error);
  }
  if (!result.error.empty()) {
    // Zero grace skips SIGTERM; this also reaps the child, so no zombie remains.
    endChild(pid, Millis{0});
    return result;
  }
  result.pid = pid;
  return result;
}

std::string resolveBinary(const std::string& binary) {
  if (binary.find('/') != std::string::npos) return binary;
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty PATH entry means the current directory: ":/bin" tries "." and then "/bin".
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + binary;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return binary;  // execve reports the failure
}

std::vector<std::string> buildEnvironment(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& change : changes) {
    size_t eq = change.find('=');
    std::string name = change.substr(0, eq);
    // Requiring '=' right after the name means "TERM=xterm" replaces "TERM=vt100" but leaves
    // "TERMINFO=x" alone. Erasing before appending keeps one entry per name, so the last change
    // wins.
    std::erase_if(env, [&](const std::string& entry) {
      return entry.compare(0, name.size(), name) == 0 && entry.size() > name.size() && entry[name.size()] == '=';
    });
    if (eq != std::string::npos) env.push_back(change);
  }
  return env;
}

// Leaves env and the descriptors for the caller. stdoutFd and stderrFd must be set, since
// duplicating -1 fails in the child.
ChildPlan planFor(std::vector<std::string> args, const Options& options) {
  ChildPlan plan;
  plan.path = resolveBinary(options.binary);
  plan.argv.push_back(options.argv0.empty() ? plan.path : options.argv0);
  for (std::string& arg : args) plan.argv.push_back(std::move(arg));
  plan.cwd = options.cwd.string();
  return plan;
}

// Exit code 3 gives code 3, signal 0; death by SIGKILL gives code -1, signal 9.
ExitStatus fromWaitStatus(int status) {
  ExitStatus result;
  if (WIFEXITED(status)) {
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.coreDumped = WCOREDUMP(status);
  }
  return result;
}

std::optional<ExitStatus> waitForExit(pid_t pid, Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return fromWaitStatus(status);
    if (r < 0 && errno != EINTR) return ExitStatus{};  // not ours any more: nothing to wait for
    // Checked after waitpid, so a zero timeout still polls once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(Millis{2});
  }
}

ExitStatus endChild(pid_t pid, Millis grace) {
  if (std::optional<ExitStatus> gone = waitForExit(pid, Millis{0})) return *gone;
  if (grace.count() > 0) {
    kill(pid, SIGTERM);
    if (std::optional<ExitStatus> gone = waitForExit(pid, grace)) {
      kill(-pid, SIGKILL);  // whatever it left behind in its group
      return *gone;
    }
  }
  kill(-pid, SIGKILL);
  // Reaches a child that has not yet called setsid and so has no group of its own.
  kill(pid, SIGKILL);
  if (std::optional<ExitStatus> gone = waitForExit(pid, Millis{10000})) return *gone;
  return ExitStatus{};
}

SigpipeBlock::SigpipeBlock() {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous_);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE already pending here belongs to someone else, so the destructor then leaves it in
  // place.
  wasPending_ = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeBlock::~SigpipeBlock() {
  if (!wasPending_) {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pending;
    int taken;
    // Only waits when one is pending, so it never blocks.
    while (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1 && sigwait(&pipeOnly, &taken) == 0) {
    }
  }
  // Restored last: unblocking before the pending signal is consumed would deliver it.
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace rig::detail
