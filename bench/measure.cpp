/*
 * Takes the raw readings behind the benchmark figures: process counters, the moment a transfer is
 * complete, and the machine it ran on. Completion is seen from outside the reader, either by
 * polling a terminal's input queue until it stays empty or by a thread that polls a file's size.
 * Both stamp times with the same steady clock, so the results can be subtracted from other
 * readings of it. Reference processes are started and reaped here too. A reading that cannot be
 * taken is mostly thrown as Failure, while timeouts a caller may want to handle come back as an
 * empty or false result.
 */
#include "measure.h"

#include "rig/child_process.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

namespace bench {

void need(const ::testing::AssertionResult& result, std::string_view what) {
  if (!result) throw Failure(std::string(what) + ": " + result.message());
}

void need(bool ok, std::string_view what) {
  if (!ok) throw Failure(std::string(what));
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The clock counts from the start of the process, so the cost of one transfer is the difference of
// two readings. The process must not have been reaped yet.
double cpuSecondsOf(pid_t pid) {
  clockid_t clock;
  timespec ts;
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0)
    throw Failure("cannot read the CPU clock of process " + std::to_string(pid));
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long peakResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // stol skips the blanks after the colon and stops at the unit, so "VmHWM:   1234 kB" gives
    // 1234.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  throw Failure("no VmHWM in /proc/" + std::to_string(pid) + "/status");
}

// Takes a copy because it sorts. An even count averages the middle two: 4, 1, 3, 2 gives 2.5.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

InputQueue::InputQueue(const std::string& slavePath) {
  // O_NOCTTY keeps the terminal from becoming this process's controlling terminal, and O_CLOEXEC
  // keeps the descriptor out of children started later.
  fd_ = ::open(slavePath.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw Failure("open " + slavePath + ": " + std::strerror(errno));
}

InputQueue::~InputQueue() {
  if (fd_ >= 0) ::close(fd_);
}

size_t InputQueue::pending() const {
  int n = 0;
  if (::ioctl(fd_, FIONREAD, &n) != 0) throw Failure(std::string("FIONREAD: ") + std::strerror(errno));
  return static_cast<size_t>(std::max(n, 0));
}

Clock::time_point InputQueue::waitEmpty(std::chrono::seconds limit) const {
  // One deadline covers all rounds: bytes that turn up at the second look send the loop back
  // without granting more time.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    while (pending() != 0) {
      if (Clock::now() >= deadline) throw Failure("the reader stopped taking bytes");
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // Taken before the sleep, so the confirming millisecond is not counted in the transfer.
    const auto emptyAt = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (pending() == 0) return emptyAt;
  }
}

FileFill::FileFill(std::filesystem::path file, size_t size) {
  watcher_ = std::thread([this, file = std::move(file), size] {
    while (!stop_) {
      std::error_code missing;  // not created yet: keep looking
      const auto now = std::filesystem::file_size(file, missing);
      if (!missing && now >= size) {
        // The time is stored before the flag, because waitFull reads it as soon as it sees the
        // flag. The other way round it could return a time of zero.
        fullAt_ = Clock::now().time_since_epoch().count();
        full_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
}

FileFill::~FileFill() {
  // The flag has to come before the join, which would otherwise wait forever for a file that never
  // fills.
  stop_ = true;
  watcher_.join();
}

std::optional<Clock::time_point> FileFill::waitFull(Clock::duration limit) const {
  const auto deadline = Clock::now() + limit;
  while (!full_) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return Clock::time_point(Clock::duration(fullAt_.load()));
}

Child::Child(std::vector<std::string> argv, int stdinFd, int stdoutFd) {
  rig::detail::ChildPlan plan;
  // Resolved before the next line moves argv away.
  plan.path = rig::detail::resolveBinary(argv.front());
  plan.argv = std::move(argv);
  plan.env = rig::detail::buildEnvironment({});
  plan.stdinFd = stdinFd;
  plan.stdoutFd = stdoutFd;
  plan.stderrFd = STDERR_FILENO;
  rig::detail::Spawned spawned = rig::detail::spawnChild(plan);
  if (spawned.pid < 0) throw Failure(spawned.error);
  pid_ = spawned.pid;
}

Child::~Child() { stop(); }

void Child::waitUntilBlocked(std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  const std::string statPath = "/proc/" + std::to_string(pid_) + "/stat";
  while (Clock::now() < deadline) {
    std::ifstream in(statPath);
    std::string line;
    std::getline(in, line);
    // The process name stands in parentheses and may itself hold spaces or brackets, so the last
    // one is sought. In "123 (cat) S" it is at 8 and the state at 10.
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  throw Failure("the limit's reader never waited for input");
}

bool Child::waitSuccess(std::chrono::seconds limit) {
  auto status = rig::detail::waitForExit(pid_, std::chrono::duration_cast<rig::Millis>(limit));
  // On a timeout the child is left unreaped, so stop() can still end it.
  if (!status) return false;
  reaped_ = true;
  return status->code == 0;
}

void Child::stop() {
  // Once reaped, the process number may belong to another process, so it must not be used again.
  // This also makes a second call harmless.
  if (pid_ > 0 && !reaped_) rig::detail::endChild(pid_, rig::Millis{500});
  reaped_ = true;
}

int openOrFail(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) throw Failure("open " + path.string() + ": " + std::strerror(errno));
  return fd;
}

namespace {

std::string cpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  // x86 names the model; most ARM kernels only name the implementer.
  for (const char* key : {"model name", "Model", "Hardware", "cpu model"}) {
    // Reading to the end leaves the stream failed, and seekg would then not move, so later keys
    // would find no lines.
    in.clear();
    in.seekg(0);
    while (std::getline(in, line)) {
      if (line.rfind(key, 0) != 0) continue;
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      // A value of blanks alone is erased whole, and the search goes on.
      value.erase(0, value.find_first_not_of(" \t"));
      if (!value.empty()) return value;
    }
  }
  return "unknown";
}

}  // namespace

Machine describeMachine() {
  Machine m;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs this process may run on: 4 when it is confined to 4 of 16.
  m.cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? std::to_string(CPU_COUNT(&set))
                                                       : std::to_string(sysconf(_SC_NPROCESSORS_ONLN));
  m.model = cpuModel();
  utsname u;
  m.kernel = uname(&u) == 0 ? std::string(u.sysname) + " " + u.release + " " + u.machine : "unknown";
  const std::time_t now = std::time(nullptr);
  std::tm tm;
  gmtime_r(&now, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", &tm);
  m.date = date;
  return m;
}

}  // namespace bench
