// Clocks, process figures and machine facts for the benchmarks. Every
// figure of the program is paired with a limit measured in the same run, so
// nothing here judges a number; it only takes it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace bench {

using Clock = std::chrono::steady_clock;

// A benchmark that cannot produce its figure (a lost byte, a prompt that
// never came) stops with this; a wrong transfer must never be timed.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
void need(const ::testing::AssertionResult& result, std::string_view what);
void need(bool ok, std::string_view what);

double secondsBetween(Clock::time_point from, Clock::time_point to);

// CPU time of a whole process, every thread included, in nanoseconds'
// resolution: /proc/PID/stat counts in 10 ms ticks, too coarse for a
// transfer that lasts a fraction of a second.
double cpuSecondsOf(pid_t pid);
// VmHWM of /proc/PID/status, in KiB.
long peakResidentKiB(pid_t pid);

double median(std::vector<double> values);

// Watches the input queue of a pseudo-terminal's slave side from a
// descriptor of its own, so it can tell when a reader has taken every byte
// without taking any itself.
class InputQueue {
 public:
  explicit InputQueue(const std::string& slavePath);
  ~InputQueue();
  InputQueue(const InputQueue&) = delete;
  InputQueue& operator=(const InputQueue&) = delete;

  size_t pending() const;
  // Two empty looks a millisecond apart: bytes just written can sit a
  // moment in the terminal's intermediate buffer, where no count shows
  // them. Returns the time of the first empty look of the final pair.
  Clock::time_point waitEmpty(std::chrono::seconds limit) const;

 private:
  int fd_ = -1;
};

// Looks every 100 µs, from construction on, for the moment a file being
// written reaches its full size: the moment a reader that writes what it
// reads has stored the last byte.
class FileFill {
 public:
  FileFill(std::filesystem::path file, size_t size);
  ~FileFill();
  FileFill(const FileFill&) = delete;
  FileFill& operator=(const FileFill&) = delete;

  // Nothing when the file is still short after `limit`.
  std::optional<Clock::time_point> waitFull(Clock::duration limit) const;

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> full_{false};
  std::atomic<Clock::rep> fullAt_{0};
  std::thread watcher_;
};

// A process the benchmark started to stand for the limit (cat), ended and
// reaped on destruction.
class Child {
 public:
  // stdinFd, stdoutFd: descriptors the child gets as 0 and 1; its standard
  // error is the benchmark's.
  Child(std::vector<std::string> argv, int stdinFd, int stdoutFd);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until the child sleeps (blocked in its first read) after exec.
  void waitUntilBlocked(std::chrono::milliseconds limit) const;
  // Waits for a normal exit; true with status 0.
  bool waitSuccess(std::chrono::seconds limit);
  void stop();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

int openOrFail(const std::filesystem::path& path, int flags);

// What the figures were measured on.
struct Machine {
  std::string cpus;    // as nproc counts them
  std::string model;   // from /proc/cpuinfo
  std::string kernel;  // uname -srm
  std::string date;    // UTC
};
Machine describeMachine();

}  // namespace bench
