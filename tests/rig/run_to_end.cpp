/*
 * Runs a program to its end on plain pipes instead of a terminal, giving it a fixed input and
 * collecting its two output streams separately. A single poll loop on the caller's thread writes
 * and reads in turn, so a full pipe on one side cannot stall the other. One deadline covers both
 * the loop and the wait for the exit.
 */
#include "rig/child_process.h"
#include "rig/console_rig.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace rig {

// Output read before a timeout stays in the result. If the pipes or the spawn fail, a test failure
// is recorded and the result is returned unfilled.
RunResult runToEnd(std::vector<std::string> args, std::string stdinBytes, Millis timeout, const Options& options) {
  using Clock = std::chrono::steady_clock;
  RunResult result;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  bool closedInput = options.input == Input::Closed;
  if ((!closedInput && pipe2(in, O_CLOEXEC) < 0) || pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
      if (fd >= 0) close(fd);
    return result;
  }

  detail::ChildPlan plan = detail::planFor(std::move(args), options);
  plan.env = detail::buildEnvironment(options.env);
  plan.stdinFd = in[0];
  plan.stdoutFd = out[1];
  plan.stderrFd = err[1];
  detail::Spawned spawned = detail::spawnChild(plan);
  // If the parent kept the write ends, its reads would not reach end of file.
  for (int fd : {in[0], out[1], err[1]})
    if (fd >= 0) close(fd);
  if (spawned.pid < 0) {
    ADD_FAILURE() << spawned.error;
    for (int fd : {in[1], out[0], err[0]})
      if (fd >= 0) close(fd);
    return result;
  }

  detail::SigpipeBlock noSigpipe;
  int inFd = in[1], outFd = out[0], errFd = err[0];
  for (int fd : {inFd, outFd, errFd})
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t written = 0;
  Clock::time_point deadline = Clock::now() + scaled(timeout);
  char buffer[4096];
  while (outFd >= 0 || errFd >= 0) {
    // Closing gives the program end of file. With empty input this happens in the first round.
    if (inFd >= 0 && written == stdinBytes.size()) {
      close(inFd);
      inFd = -1;
    }
    long left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.timedOut = true;
      break;
    }
    pollfd fds[3];
    int count = 0;
    int outAt = -1, errAt = -1, inAt = -1;
    if (outFd >= 0) fds[outAt = count++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[errAt = count++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[inAt = count++] = {inFd, POLLOUT, 0};
    int r = poll(fds, static_cast<nfds_t>(count), static_cast<int>(left));
    if (r <= 0) continue;
    auto drain = [&](int at, int& fd, std::string& into) {
      if (at < 0 || fds[at].revents == 0) return;
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0) into.append(buffer, static_cast<size_t>(n));
      // On end of file or a real error the descriptor becomes -1, which is what ends the outer
      // loop.
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(fd);
        fd = -1;
      }
    };
    drain(outAt, outFd, result.out);
    drain(errAt, errFd, result.err);
    if (inAt >= 0 && fds[inAt].revents != 0) {
      ssize_t n = write(inFd, stdinBytes.data() + written, stdinBytes.size() - written);
      if (n > 0) {
        written += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        written = stdinBytes.size();  // the program closed its input; the rest has nowhere to go
      }
    }
  }
  for (int fd : {inFd, outFd, errFd})
    if (fd >= 0) close(fd);

  std::optional<ExitStatus> status;
  if (!result.timedOut) {
    long left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    // A program can close its outputs and carry on, so the exit gets whatever time is left, but
    // not a negative amount.
    status = detail::waitForExit(spawned.pid, Millis{std::max(left, 0L)});
  }
  if (!status) {
    result.timedOut = true;
    status = detail::endChild(spawned.pid, Millis{0});
  }
  result.status = *status;
  return result;
}

}  // namespace rig
