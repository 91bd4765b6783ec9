/*
 * Runs a program under test on a pseudo-terminal, so that a test can type into it, wait for its
 * output and inspect the terminal it leaves behind. start() sets up the descriptors, spawns the
 * child and then launches one I/O thread, which collects the output and feeds queued bytes to the
 * stdin pipe. The test's thread waits on changed_ and moves a match position through the collected
 * text. lock_ guards the transcripts and the input queue, while the pid and exit status are left
 * to the test's thread. Once the program has exited, a marker sent through the terminal tells when
 * its output is complete.
 */
#include "rig/child_process.h"
#include "rig/console_rig.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace rig {
namespace {

using Clock = std::chrono::steady_clock;

// Written through the parent's own slave descriptor once the program has
// gone: the terminal delivers it after everything the program wrote, so its
// arrival proves the transcript complete. Upper case and no newline, so no
// output processing the program may have left on can alter it.
constexpr std::string_view kSyncMarker = "\x1b_PELLORIN-RIG-SYNC\x1b\\";

// Bytes at the end of a read that could be the start of the marker wait this
// long for the rest before they count as output.
constexpr Millis kHoldBack{20};

// Counted in bytes before escaping, so the printed tail can come out longer.
constexpr size_t kTailShown = 1500;

// Keeps the flags already set. ioLoop reads until EAGAIN, which a blocking descriptor would not
// report, leaving the thread stuck in read().
void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Resetting to -1 makes a second call do nothing, so cleanup can run over descriptors that were
// not opened or are already closed.
void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Cuts from the front: 1,800 bytes give "(300 bytes before)" and the last 1,500.
std::string tailOf(std::string_view text) {
  std::string shown;
  if (text.size() > kTailShown) {
    shown = "    ... (" + std::to_string(text.size() - kTailShown) + " bytes before)\n";
    text = text.substr(text.size() - kTailShown);
  }
  return shown + "    " + escapeText(text, true);
}

// The state a user's shell leaves: line editing, echo, signal keys, CR to
// LF on input and LF to CR LF on output.
void makeCooked(termios& t) {
  t.c_iflag &= ~(INLCR | IGNCR | IUCLC | IXANY | IXOFF | ISTRIP | IGNBRK);
  t.c_iflag |= ICRNL | IXON | BRKINT | IMAXBEL;
  t.c_oflag &= ~(OLCUC | OCRNL | ONOCR | ONLRET | OFILL | NLDLY | CRDLY | TABDLY | BSDLY | VTDLY | FFDLY);
  t.c_oflag |= OPOST | ONLCR;
  // CSIZE is a mask over several bits, so it is cleared before CS8 goes in.
  t.c_cflag &= ~(CSIZE | PARENB);
  t.c_cflag |= CS8 | CREAD;
  t.c_lflag &= ~(ECHONL | NOFLSH | TOSTOP | XCASE | ECHOPRT | EXTPROC);
  t.c_lflag |= ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
  t.c_cc[VINTR] = 0x03;
  t.c_cc[VQUIT] = 0x1c;
  t.c_cc[VERASE] = 0x7f;
  t.c_cc[VKILL] = 0x15;
  t.c_cc[VEOF] = 0x04;
  t.c_cc[VSTART] = 0x11;
  t.c_cc[VSTOP] = 0x13;
  t.c_cc[VSUSP] = 0x1a;
  // These two count only once a program turns ICANON off: read() then returns with the first byte,
  // and no timer runs.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

// Gives an empty string for equal values, which lets terminalRestored() join the results and test
// the sum for emptiness. From 012 to 06 it reports set 04 and cleared 010.
std::string flagDifferences(const char* field, tcflag_t now, tcflag_t before) {
  if (now == before) return {};
  char text[128];
  snprintf(text, sizeof text, "\n  %s: now %#o, was %#o (set %#o, cleared %#o)", field, now, before,
           now & ~before, before & ~now);
  return text;
}

}  // namespace

// Once io_ runs, the loop itself closes errRead_ and inWrite_, under lock_. master_, keeper_ and
// wake_ stay open until the destructor has joined the thread.
class Program::Impl {
 public:
  struct Stream {
    std::string text;
    // Everything before this offset has been matched or skipped. It stays valid because text does
    // not shrink.
    size_t matchPos = 0;
    bool ended = false;  // nothing more can come
  };

  ~Impl();
  ::testing::AssertionResult start(std::vector<std::string> args, Options options);
  void ioLoop();
  void takeTerminalBytes(const char* data, size_t size);
  void commit(std::string_view bytes);  // under lock_
  void commitHeld();                    // under lock_
  bool pollExit();
  void drainAfterExit();
  bool waitQuiet(Millis quiet, Millis limit);
  template <class Done>
  bool waitUntil(Stream& stream, Clock::time_point deadline, Done done);
  ::testing::AssertionResult expectIn(Stream& stream, const char* where, std::string_view needle, Millis timeout);
  ::testing::AssertionResult expectExact(std::string_view text, Millis timeout);
  size_t rawOffsetOf(size_t textOffset) const;  // under lock_
  void writeTerminal(std::string_view bytes);
  void wake();
  std::string describe();

  Options options_;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  // Set by the first drain, so that the marker is written once and later exit checks do not wait
  // again.
  bool drained_ = false;
  int master_ = -1;
  int keeper_ = -1;  // the parent's own slave descriptor
  int errRead_ = -1;
  int inWrite_ = -1;
  int wake_ = -1;
  termios initial_{};
  std::thread io_;

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::string raw_;
  Stream screen_;  // normalised
  Stream err_;
  // End of the terminal output that may be the start of the marker; not yet in raw_ or screen_.
  std::string held_;
  // Complete markers seen so far; drainAfterExit() waits for this to change.
  unsigned syncs_ = 0;
  // Updated by both the terminal and the stderr pipe, so waitQuiet() covers the two together.
  Clock::time_point lastOutput_ = Clock::now();
  // The test's thread appends here and the I/O thread erases from the front what the pipe has
  // taken.
  std::string pendingInput_;
  bool closeInputWanted_ = false;
  bool inputPipeBroken_ = false;
  bool stop_ = false;
};

// The order matters: the child is ended first, then the loop is stopped and joined, and only then
// are the descriptors closed that the loop was polling.
Program::Impl::~Impl() {
  if (pid_ > 0 && !status_) status_ = detail::endChild(pid_, options_.killGrace);
  if (io_.joinable()) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    // The loop may be in a poll without a time limit and would not look at stop_ otherwise.
    wake();
    io_.join();
  }
  closeFd(master_);
  closeFd(keeper_);
  closeFd(errRead_);
  closeFd(inWrite_);
  closeFd(wake_);
}

::testing::AssertionResult Program::Impl::start(std::vector<std::string> args, Options options) {
  // pid_ is set only after a successful spawn, so a start() that failed earlier may be tried
  // again.
  if (pid_ > 0) return ::testing::AssertionFailure() << "this Program was already started";
  options_ = std::move(options);

  int childSlave = -1;
  int errWrite = -1;
  int inRead = -1;
  auto closeAll = [&] {
    closeFd(childSlave);
    closeFd(errWrite);
    closeFd(inRead);
    closeFd(master_);
    closeFd(errRead_);
    closeFd(inWrite_);
  };
  auto failure = [&](const std::string& what) {
    // Saved first because the close() calls in closeAll may change errno.
    int saved = errno;
    closeAll();
    return ::testing::AssertionFailure() << what << ": " << strerror(saved);
  };

  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) return failure("posix_openpt");
  if (grantpt(master_) < 0 || unlockpt(master_) < 0) return failure("grantpt/unlockpt");
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) return failure("ptsname_r");
  // O_NOCTTY keeps this from becoming the test process's own controlling terminal; the child is
  // given it through the plan.
  childSlave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (childSlave < 0) return failure(std::string("open ") + name);

  termios t;
  if (tcgetattr(childSlave, &t) < 0) return failure("tcgetattr");
  makeCooked(t);
  if (options_.adjustTerminal) options_.adjustTerminal(t);
  if (tcsetattr(childSlave, TCSANOW, &t) < 0) return failure("tcsetattr");
  // Read back instead of copied from t, because tcsetattr succeeds even if it could apply only
  // some of the changes. This is the baseline for terminalRestored().
  tcgetattr(childSlave, &initial_);
  // Set before the spawn, so the program's first size query already sees these values.
  winsize size{};
  size.ws_row = options_.rows;
  size.ws_col = options_.cols;
  if (ioctl(master_, TIOCSWINSZ, &size) < 0) return failure("TIOCSWINSZ");

  if (options_.separateStderr) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0) return failure("pipe");
    errRead_ = p[0];
    errWrite = p[1];
  }
  if (options_.input == Input::Pipe) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0) return failure("pipe");
    inRead = p[0];
    inWrite_ = p[1];
  }

  std::vector<std::string> env{"TERM=xterm"};
  env.insert(env.end(), options_.env.begin(), options_.env.end());
  detail::ChildPlan plan = detail::planFor(std::move(args), options_);
  plan.env = detail::buildEnvironment(env);
  plan.controllingTerminal = childSlave;
  plan.stdoutFd = childSlave;
  // Without a separate pipe, error output lands in screen_, mixed with standard output in the
  // order it was written.
  plan.stderrFd = options_.separateStderr ? errWrite : childSlave;
  plan.stdinFd = options_.input == Input::Terminal ? childSlave : options_.input == Input::Pipe ? inRead : -1;

  detail::Spawned spawned = detail::spawnChild(plan);
  if (spawned.pid < 0) {
    errno = 0;
    closeAll();
    return ::testing::AssertionFailure() << spawned.error;
  }
  pid_ = spawned.pid;

  // Opened while the child's descriptor is still held here, so the terminal
  // never goes without a slave in between. Non-blocking so the marker write
  // cannot hang on a terminal the program left stopped (Ctrl-S).
  keeper_ = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // The run goes on without keeper_: drainAfterExit() then falls back on silence, and queries of
  // the terminal's state fail.
  if (keeper_ < 0) ADD_FAILURE() << "open " << name << ": " << strerror(errno);
  // The parent's copies have to go. An open errWrite would keep errRead_ from reaching end of
  // file, and an open inRead would hide that the program has closed its input.
  closeFd(childSlave);
  closeFd(errWrite);
  closeFd(inRead);

  setNonBlocking(master_);
  if (errRead_ >= 0) setNonBlocking(errRead_);
  if (inWrite_ >= 0) setNonBlocking(inWrite_);
  // Nothing will feed err_ in this case, and drainAfterExit() would otherwise wait out its whole
  // limit for it to end.
  if (!options_.separateStderr) err_.ended = true;
  // No lock is needed for these fields yet, since the thread that shares them starts last.
  pendingInput_ = options_.inputBytes;
  closeInputWanted_ = !options_.keepInputOpen;
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  io_ = std::thread([this] { ioLoop(); });
  return ::testing::AssertionSuccess();
}

// Adds one to the eventfd's counter. Several wakes before the loop reads it merge into one, which
// is enough because the loop rereads the shared fields each round.
void Program::Impl::wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
}

// Each round builds the poll set under lock_, sleeps without it and then serves whatever is ready.
// An index of -1 means that descriptor is not in this round's set.
void Program::Impl::ioLoop() {
  detail::SigpipeBlock noSigpipe;
  bool masterOpen = true;
  char buffer[4096];
  for (;;) {
    pollfd fds[4];
    int count = 0;
    int masterAt = -1, errAt = -1, inAt = -1;
    bool holding;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (stop_) break;
      // Closing waits for an empty queue, so the program sees end of file only after the last
      // queued byte.
      if (inWrite_ >= 0 && pendingInput_.empty() && closeInputWanted_) closeFd(inWrite_);
      fds[count++] = {wake_, POLLIN, 0};
      if (masterOpen) {
        masterAt = count;
        fds[count++] = {master_, POLLIN, 0};
      }
      if (errRead_ >= 0) {
        errAt = count;
        fds[count++] = {errRead_, POLLIN, 0};
      }
      // POLLOUT is requested only while bytes are waiting. A pipe with free space is writable all
      // the time, and poll would return at once, round after round.
      if (inWrite_ >= 0 && !pendingInput_.empty()) {
        inAt = count;
        fds[count++] = {inWrite_, POLLOUT, 0};
      }
      holding = !held_.empty();
    }
    int r = poll(fds, static_cast<nfds_t>(count), holding ? static_cast<int>(kHoldBack.count()) : -1);
    if (r < 0 && errno == EINTR) continue;
    // Zero can come only from the hold-back limit, as the other wait has none. The held bytes were
    // no marker after all and become output.
    if (r == 0) {
      std::lock_guard<std::mutex> hold(lock_);
      commitHeld();
      continue;
    }
    // Reading resets the counter; without that, poll would report wake_ as ready forever.
    if (fds[0].revents != 0) {
      uint64_t value;
      [[maybe_unused]] ssize_t n = read(wake_, &value, sizeof value);
    }
    // Any event leads to a read, hang-ups included, so output still buffered is taken before the
    // end is noticed. Afterwards the master only leaves the poll set; it stays open.
    if (masterAt >= 0 && fds[masterAt].revents != 0) {
      for (;;) {
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n > 0) {
          takeTerminalBytes(buffer, static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EIO: no slave left open; nothing more can come.
        if (n == 0 || errno != EAGAIN) masterOpen = false;
        break;
      }
    }
    if (errAt >= 0 && fds[errAt].revents != 0) {
      for (;;) {
        ssize_t n = read(errRead_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        std::lock_guard<std::mutex> hold(lock_);
        if (n > 0) {
          err_.text.append(buffer, static_cast<size_t>(n));
          lastOutput_ = Clock::now();
        } else {
          // End of file and real read errors both end the stream, and the notification below lets
          // waiters give up early.
          closeFd(errRead_);
          err_.ended = true;
        }
        changed_.notify_all();
        if (n <= 0) break;
      }
    }
    if (inAt >= 0 && fds[inAt].revents != 0) {
      std::lock_guard<std::mutex> hold(lock_);
      // If the pipe takes 4,000 of 10,000 bytes, the erase leaves 6,000, the next write meets
      // EAGAIN and the rest waits for another POLLOUT. The lock is held throughout, but the
      // descriptor does not block.
      while (!pendingInput_.empty()) {
        ssize_t n = write(inWrite_, pendingInput_.data(), pendingInput_.size());
        if (n > 0) {
          pendingInput_.erase(0, static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        // EPIPE: the program closed its input; the rest has nowhere to go.
        pendingInput_.clear();
        inputPipeBroken_ = true;
        closeFd(inWrite_);
        break;
      }
    }
  }
  std::lock_guard<std::mutex> hold(lock_);
  commitHeld();
}

// Joins the new bytes to those held back, so a marker split over several reads is still found.
// Markers are cut out and counted, and reach neither transcript.
void Program::Impl::takeTerminalBytes(const char* data, size_t size) {
  std::lock_guard<std::mutex> hold(lock_);
  held_.append(data, size);
  for (size_t at; (at = held_.find(kSyncMarker)) != std::string::npos;) {
    commit(std::string_view(held_).substr(0, at));
    held_.erase(0, at + kSyncMarker.size());
    ++syncs_;
    // commit() stays silent when no text came before the marker, yet drainAfterExit() is waiting
    // for the count.
    changed_.notify_all();
  }
  size_t keep = 0;
  // Looks for the longest end of held_ that begins the marker, trying long ones first. If held_ is
  // "ok", an escape and "_PE", k stops at 4: "ok" is committed and four bytes stay. Whole markers
  // are already gone, hence the size minus one.
  for (size_t k = std::min(held_.size(), kSyncMarker.size() - 1); k > 0; --k) {
    if (std::string_view(held_).substr(held_.size() - k) == kSyncMarker.substr(0, k)) {
      keep = k;
      break;
    }
  }
  commit(std::string_view(held_).substr(0, held_.size() - keep));
  held_.erase(0, held_.size() - keep);
}

// The clear has to follow the commit, which works on a view into held_.
void Program::Impl::commitHeld() {
  commit(held_);
  held_.clear();
}

// Adds the bytes to both transcripts. A CR LF pair split over two calls is still joined, because
// the check looks at the last character stored: "a\r" followed by "\nb" gives the text "a\nb",
// three characters for four raw bytes.
void Program::Impl::commit(std::string_view bytes) {
  if (bytes.empty()) return;
  for (char c : bytes) {
    // The normalised text keeps one character per raw byte except for a
    // CR LF pair, so offsets already handed out stay valid.
    if (c == '\n' && !screen_.text.empty() && screen_.text.back() == '\r') {
      screen_.text.back() = '\n';
    } else {
      screen_.text.push_back(c);
    }
  }
  raw_.append(bytes);
  lastOutput_ = Clock::now();
  changed_.notify_all();
}

// Walks the raw bytes from the start with the same pairing as commit(). For raw "ab\r\ncd" and
// text offset 3 the steps are 1, 1 and 2, giving raw offset 4, the "c".
size_t Program::Impl::rawOffsetOf(size_t textOffset) const {
  size_t raw = 0;
  for (size_t text = 0; text < textOffset && raw < raw_.size(); ++text) {
    raw += raw_[raw] == '\r' && raw + 1 < raw_.size() && raw_[raw + 1] == '\n' ? 2 : 1;
  }
  return raw;
}

// Checks without waiting for the exit, but the call that first sees it also drains the output,
// which can take seconds. Call it without lock_, which the drain takes itself. It also returns
// true if nothing was started.
bool Program::Impl::pollExit() {
  if (pid_ <= 0) return true;
  if (!status_) status_ = detail::waitForExit(pid_, Millis{0});
  if (!status_) return false;
  drainAfterExit();
  return true;
}

void Program::Impl::drainAfterExit() {
  if (drained_) return;
  drained_ = true;
  std::unique_lock<std::mutex> hold(lock_);
  // Taken before the write, since the I/O thread may count the marker before this thread gets to
  // wait.
  unsigned before = syncs_;
  hold.unlock();
  bool synced = false;
  if (keeper_ >= 0 && write(keeper_, kSyncMarker.data(), kSyncMarker.size()) ==
                          static_cast<ssize_t>(kSyncMarker.size())) {
    hold.lock();
    synced = changed_.wait_for(hold, scaled(Millis{2000}), [&] { return syncs_ != before; });
    hold.unlock();
  }
  // Used when keeper_ is not open, the write fell short or the marker did not arrive in time.
  // lock_ is free here, as waitQuiet() needs it.
  if (!synced) waitQuiet(Millis{100}, scaled(Millis{2000}));
  hold.lock();
  // The marker says nothing about the stderr pipe. Its end of file can be held up by a process
  // that inherited the write end, hence the limit.
  changed_.wait_for(hold, scaled(Millis{2000}), [&] { return err_.ended; });
  screen_.ended = true;
  changed_.notify_all();
}

// Silence counts from the call or the last output, whichever is later. With quiet at 100 ms and
// output 60 ms after the call, it returns true at 160 ms. Steady output leads to false at the
// limit.
bool Program::Impl::waitQuiet(Millis quiet, Millis limit) {
  Clock::time_point start = Clock::now();
  Clock::time_point deadline = start + limit;
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    Clock::time_point from = std::max(start, lastOutput_);
    Clock::time_point now = Clock::now();
    if (now - from >= quiet) return true;
    if (now >= deadline) return false;
    changed_.wait_until(hold, std::min(from + quiet, deadline));
  }
}

// done() runs under lock_ and is tested before the stream's end and the deadline, so text that has
// already arrived counts even after the program has gone.
template <class Done>
bool Program::Impl::waitUntil(Stream& stream, Clock::time_point deadline, Done done) {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    if (done()) return true;
    if (stream.ended) return false;
    Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    // Woken by output; also now and then to notice that the program has
    // gone, so a wait for text that can no longer come ends early.
    changed_.wait_until(hold, std::min(deadline, now + Millis{20}));
    // pollExit() takes lock_ itself, so it is released here. The drain may bring in the awaited
    // text, and the next round looks for it before giving up.
    if (!status_) {
      hold.unlock();
      pollExit();
      hold.lock();
    }
  }
}

::testing::AssertionResult Program::Impl::expectIn(Stream& stream, const char* where, std::string_view needle,
                                                   Millis timeout) {
  if (pid_ <= 0) return ::testing::AssertionFailure() << "the program was not started";
  size_t found = std::string::npos;
  bool ok = waitUntil(stream, Clock::now() + scaled(timeout), [&] {
    // Searches again from matchPos each time, because the needle may be spread over several reads.
    found = stream.text.find(needle, stream.matchPos);
    return found != std::string::npos;
  });
  std::lock_guard<std::mutex> hold(lock_);
  if (ok) {
    // Stepping past the match keeps the next call from finding it again. In "a> b> " two searches
    // for "> " move matchPos to 3 and then 6. A failure leaves it where it was.
    stream.matchPos = found + needle.size();
    return ::testing::AssertionSuccess();
  }
  std::string_view rest = std::string_view(stream.text).substr(stream.matchPos);
  return ::testing::AssertionFailure()
         << "expected \"" << escapeText(needle) << "\" on " << where << " within " << scaled(timeout).count()
         << " ms\n  " << (stream.ended ? "its output has ended" : "time ran out") << "; the program "
         << (status_ ? status_->describe() : std::string("is still running")) << "\n  unmatched output ("
         << rest.size() << " bytes):\n"
         << tailOf(rest);
}

::testing::AssertionResult Program::Impl::expectExact(std::string_view text, Millis timeout) {
  if (pid_ <= 0) return ::testing::AssertionFailure() << "the program was not started";
  // Stops as soon as the output can no longer turn into text.
  auto decided = [&] {
    std::string_view rest = std::string_view(screen_.text).substr(screen_.matchPos);
    // A CR at the very end may be the first half of a CR LF still on its way.
    if (!rest.empty() && rest.back() == '\r' && !screen_.ended) rest.remove_suffix(1);
    size_t common = std::min(rest.size(), text.size());
    // While "ok\n" is expected, "ok\r" counts as "ok" and the wait goes on; when the LF arrives
    // the pair becomes "\n" and the case is decided. A wrong character decides it at once.
    return rest.size() >= text.size() || rest.substr(0, common) != text.substr(0, common);
  };
  // The result is not needed, as the comparison below judges whatever is there. An expected text
  // ending in CR may match only then.
  waitUntil(screen_, Clock::now() + scaled(timeout), decided);
  std::lock_guard<std::mutex> hold(lock_);
  std::string_view rest = std::string_view(screen_.text).substr(screen_.matchPos);
  // Only the beginning has to match; further output stays for the next expectation.
  if (rest.substr(0, text.size()) == text) {
    screen_.matchPos += text.size();
    return ::testing::AssertionSuccess();
  }
  std::string_view got = rest.substr(0, std::max(text.size(), size_t{200}));
  return ::testing::AssertionFailure() << "expected exactly\n    " << escapeText(text, true)
                                       << "\n  as the next output, got\n    " << escapeText(got, true)
                                       << (got.size() < rest.size() ? " ..." : "") << "\n  the program "
                                       << (status_ ? status_->describe() : std::string("is still running"));
}

// Bytes written to the master arrive as keystrokes, so echo, line editing and signal keys apply to
// them. This runs on the caller's thread and does not use the input queue.
void Program::Impl::writeTerminal(std::string_view bytes) {
  if (master_ < 0) {
    ADD_FAILURE() << "typing into a Program that was not started";
    return;
  }
  Clock::time_point deadline = Clock::now() + scaled(kDefaultTimeout);
  while (!bytes.empty()) {
    ssize_t n = write(master_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && Clock::now() < deadline) {
      // The program does not read and the terminal's input queue is full.
      pollfd out = {master_, POLLOUT, 0};
      // Short waits, so that the deadline is looked at again even if the program does not start
      // reading.
      poll(&out, 1, 20);
      continue;
    }
    ADD_FAILURE() << "typing failed with " << bytes.size() << " bytes left: "
                  << (n < 0 && errno != EAGAIN ? strerror(errno) : "the program does not read its input");
    return;
  }
}

// Polls first, so a program that has just ended is reported with its status. lock_ must not be
// held.
std::string Program::Impl::describe() {
  if (pid_ <= 0) return "not started";
  pollExit();
  std::string text = "pid " + std::to_string(pid_) + ", ";
  return text + (status_ ? status_->describe() : std::string("running"));
}

// --- Program

Program::Program() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, since deleting it needs the full type.
Program::~Program() = default;

::testing::AssertionResult Program::start(std::vector<std::string> args, Options options) {
  return impl_->start(std::move(args), std::move(options));
}

pid_t Program::pid() const { return impl_->pid_; }

// The call that first notices the exit also waits for the remaining output.
bool Program::running() { return impl_->pid_ > 0 && !impl_->pollExit(); }

::testing::AssertionResult Program::expect(std::string_view text, Millis timeout) {
  return impl_->expectIn(impl_->screen_, "the terminal", text, timeout);
}

::testing::AssertionResult Program::expectExact(std::string_view text, Millis timeout) {
  return impl_->expectExact(text, timeout);
}

::testing::AssertionResult Program::expectNoMoreOutput(Millis quiet) {
  // The result can be ignored: output that does not stop shows up as unmatched text. Text left
  // unmatched before this call fails it too.
  impl_->waitQuiet(quiet, scaled(Millis{10000}));
  std::string rest = unmatched();
  if (rest.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected no more output, got " << rest.size() << " bytes:\n"
                                       << tailOf(rest);
}

bool Program::waitQuiet(Millis quiet, Millis limit) { return impl_->waitQuiet(quiet, scaled(limit)); }

std::string Program::transcript() const {
  std::lock_guard<std::mutex> hold(impl_->lock_);
  return impl_->screen_.text;
}

std::string Program::rawTranscript() const {
  std::lock_guard<std::mutex> hold(impl_->lock_);
  return impl_->raw_;
}

std::string Program::unmatched() const {
  std::lock_guard<std::mutex> hold(impl_->lock_);
  return impl_->screen_.text.substr(impl_->screen_.matchPos);
}

// Marks the match position, not the end of the output, so since() also returns text that has
// arrived but is unmatched.
Mark Program::mark() const {
  std::lock_guard<std::mutex> hold(impl_->lock_);
  return {impl_->screen_.matchPos, impl_->rawOffsetOf(impl_->screen_.matchPos)};
}

std::string Program::since(Mark mark) const {
  std::lock_guard<std::mutex> hold(impl_->lock_);
  // Clamped because substr() throws for a start beyond the end.
  return impl_->screen_.text.substr(std::min(mark.text, impl_->screen_.text.size()));
}

std::string Program::rawSince(Mark mark) const {
  std::lock_guard<std::mutex> hold(impl_->lock_);
  return impl_->raw_.substr(std::min(mark.raw, impl_->raw_.size()));
}

void Program::skipPending() {
  std::lock_guard<std::mutex> hold(impl_->lock_);
  impl_->screen_.matchPos = impl_->screen_.text.size();
}

std::string Program::stderrText() const {
  std::lock_guard<std::mutex> hold(impl_->lock_);
  return impl_->err_.text;
}

::testing::AssertionResult Program::expectStderr(std::string_view text, Millis timeout) {
  if (!impl_->options_.separateStderr)
    return ::testing::AssertionFailure() << "standard error goes to the terminal; set Options::separateStderr";
  return impl_->expectIn(impl_->err_, "standard error", text, timeout);
}

void Program::typeKeys(std::string_view bytes) { impl_->writeTerminal(bytes); }

// keeper_ refers to the same terminal, so it shows the mode the program has set. There is nothing
// to wait on for such a change, hence the polling.
bool Program::waitForTerminalMode(bool lineMode, Millis timeout) {
  auto end = std::chrono::steady_clock::now() + scaled(timeout);
  for (;;) {
    termios t{};
    if (impl_->keeper_ < 0 || tcgetattr(impl_->keeper_, &t) < 0) return false;
    if (((t.c_lflag & ICANON) != 0) == lineMode) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Waits for line editing to be off, so that keys are not caught by the cooked mode the program
// starts in. If that takes too long, they are sent all the same.
void Program::pressKeys(std::string_view bytes) {
  waitForTerminalMode(false);
  typeKeys(bytes);
}

void Program::enterLine(std::string_view text) {
  waitForTerminalMode(true);
  typeLine(text);
}

// Pauses fall between bytes only: three bytes take two gaps.
void Program::typeKeysSpaced(std::string_view bytes, Millis gap) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(gap);
    impl_->writeTerminal(bytes.substr(i, 1));
  }
}

void Program::typeLine(std::string_view text) {
  // The Enter key sends CR. ICRNL turns it into LF in the initial mode, while a program that has
  // cleared that flag reads the CR.
  impl_->writeTerminal(std::string(text) + "\r");
}

// This is VEOF. With line editing on, it signals end of input only at the start of a line; after
// other text it just hands that text over.
void Program::sendEof() { impl_->writeTerminal("\x04"); }

// This is VINTR: with ISIG set the terminal turns it into SIGINT for the foreground process group,
// otherwise the program reads it as a byte.
void Program::sendInterruptKey() { impl_->writeTerminal("\x03"); }

void Program::sendSignal(int sig) {
  // Once the child has been reaped its pid may belong to another process, so no signal is sent
  // then.
  if (impl_->pid_ <= 0 || impl_->status_) {
    ADD_FAILURE() << "signal " << sig << " for a program that is not running (" << impl_->describe() << ")";
    return;
  }
  kill(impl_->pid_, sig);
}

// The kernel sends SIGWINCH to the foreground process group when the size really changes.
void Program::resize(unsigned short rows, unsigned short cols) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  if (impl_->master_ < 0 || ioctl(impl_->master_, TIOCSWINSZ, &size) < 0) ADD_FAILURE() << "resize failed";
}

void Program::writeInput(std::string_view bytes) {
  std::lock_guard<std::mutex> hold(impl_->lock_);
  if (impl_->options_.input != Input::Pipe || !impl_->options_.keepInputOpen) {
    ADD_FAILURE() << "writeInput needs Input::Pipe with keepInputOpen";
    return;
  }
  if (impl_->inWrite_ < 0 || impl_->closeInputWanted_) {
    ADD_FAILURE() << "writeInput after the input was closed"
                  << (impl_->inputPipeBroken_ ? " (the program closed its end)" : "");
    return;
  }
  // Only queues the bytes; the I/O thread writes them, so returning does not mean the program has
  // read them.
  impl_->pendingInput_.append(bytes);
  impl_->wake();
}

// Records the wish only. The loop closes the pipe after the bytes already queued have been
// written.
void Program::closeInput() {
  std::lock_guard<std::mutex> hold(impl_->lock_);
  impl_->closeInputWanted_ = true;
  impl_->wake();
}

// Also works after the program has exited, as keeper_ stays open. If reading fails, a test failure
// is recorded and the result is not meaningful.
termios Program::terminalState() const {
  termios t{};
  if (impl_->keeper_ < 0 || tcgetattr(impl_->keeper_, &t) < 0)
    ADD_FAILURE() << "cannot read the terminal's state: " << (impl_->keeper_ < 0 ? "not started" : strerror(errno));
  return t;
}

termios Program::initialTerminalState() const { return impl_->initial_; }

bool Program::terminalIsSane() const {
  termios t = terminalState();
  return (t.c_lflag & (ECHO | ICANON)) == (ECHO | ICANON);
}

::testing::AssertionResult Program::terminalRestored() const {
  termios now = terminalState();
  const termios& before = impl_->initial_;
  // The baseline includes any changes made by adjustTerminal. Line speeds are not compared.
  std::string differences = flagDifferences("c_iflag", now.c_iflag, before.c_iflag) +
                            flagDifferences("c_oflag", now.c_oflag, before.c_oflag) +
                            flagDifferences("c_cflag", now.c_cflag, before.c_cflag) +
                            flagDifferences("c_lflag", now.c_lflag, before.c_lflag);
  for (size_t i = 0; i < NCCS; ++i) {
    if (now.c_cc[i] != before.c_cc[i])
      differences += "\n  c_cc[" + std::to_string(i) + "]: now " + std::to_string(now.c_cc[i]) + ", was " +
                     std::to_string(before.c_cc[i]);
  }
  if (differences.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the terminal is not as the program found it:" << differences;
}

// An empty result on timeout leaves the program running, and the call can be repeated. Otherwise
// the output is drained before the status is returned.
std::optional<ExitStatus> Program::waitExit(Millis timeout) {
  if (impl_->pid_ <= 0) {
    ADD_FAILURE() << "waitExit on a Program that was not started";
    return std::nullopt;
  }
  if (!impl_->status_) impl_->status_ = detail::waitForExit(impl_->pid_, scaled(timeout));
  if (!impl_->status_) return std::nullopt;
  impl_->drainAfterExit();
  return impl_->status_;
}

double Program::cpuSeconds() const {
  if (impl_->pid_ <= 0 || impl_->status_) return std::nan("");
  std::ifstream in("/proc/" + std::to_string(impl_->pid_) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nan("");
  // The command name in parentheses may hold spaces; fields count from after it.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nan("");
  // Skips the parenthesis and the space, so the first field read is the state.
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // state is field 3; utime and stime are fields 14 and 15.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) utime = std::stoull(field);
    if (number == 15) stime = std::stoull(field);
  }
  // Set when the line had fewer fields than needed.
  if (!fields) return std::nan("");
  // Both values are in clock ticks: 150 and 50 at 100 ticks a second make 2.0 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string Program::describe() { return impl_->describe(); }

}  // namespace rig
