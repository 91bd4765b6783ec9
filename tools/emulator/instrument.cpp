#include "emulator/instrument.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace emu {

namespace {
// How long bytes the program has just written may take to cross the
// kernel's pty buffer when the output queue is asked for.
constexpr int OUTPUT_IN_FLIGHT_MS = 10;
}  // namespace

Instrument::Instrument() : Instrument(nullptr, 0, 0) {}

Instrument::Instrument(const AlsaCardSpec& card)
    : Instrument(std::make_shared<AlsaBed>(std::vector<AlsaCardSpec>{card}), 0, 0) {}

Instrument::Instrument(std::shared_ptr<AlsaBed> bed, size_t card, size_t port)
    : Instrument(std::move(bed), card, port, nullptr, 0) {}

Instrument::Instrument(std::shared_ptr<SeqBed> seq, size_t client) : Instrument(nullptr, 0, 0, std::move(seq), client) {}

Instrument::Instrument(const SeqClientSpec& client)
    : Instrument(std::make_shared<SeqBed>(std::vector<SeqClientSpec>{client}), 0) {}

Instrument::Instrument(std::shared_ptr<AlsaBed> bed, size_t card, size_t port, std::shared_ptr<SeqBed> seq,
                       size_t client)
    : bed_(std::move(bed)),
      seq_(std::move(seq)),
      pty_(bed_   ? Pty(bed_->masterFd(card, port), bed_->slavePath(card, port))
           : seq_ ? Pty(seq_->masterFd(client), seq_->slavePath(client))
                  : Pty()),
      path_(pty_.slavePath()),
      option_("/D" + (bed_ ? AlsaBed::deviceName(card, port) : seq_ ? seq_->address(client) : path_)),
      card_(card),
      port_(port) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  role_ = std::make_shared<PlainRole>();
  role_->attach(this);
  try {
    reader_ = std::thread(&Instrument::readLoop, this);
    worker_ = std::thread(&Instrument::workLoop, this);
  } catch (...) {
    stopping_ = true;
    wakeEveryone();
    if (reader_.joinable()) reader_.join();
    ::close(wakeFd_);
    throw;
  }
}

Instrument::~Instrument() {
  if (bed_) bed_->setOutputHeld(card_, port_, nullptr);
  role()->attach(nullptr);
  {
    std::lock_guard lock(workMutex_);
    stopping_ = true;
  }
  wakeEveryone();
  worker_.join();
  setActiveSensing(false);
  if (reader_.joinable()) reader_.join();
  ::close(wakeFd_);
}

std::vector<std::string> Instrument::environment() const {
  return bed_ ? bed_->environment() : seq_ ? seq_->environment() : std::vector<std::string>{};
}

void Instrument::wakeEveryone() {
  const uint64_t one = 1;
  // The counter cannot overflow from a handful of wake-ups, and EINTR is
  // impossible on a non-blocking eventfd write, so one try is enough.
  if (::write(wakeFd_, &one, sizeof one) != static_cast<ssize_t>(sizeof one))
    log(std::string("cannot wake threads: ") + std::strerror(errno));
  { std::lock_guard lock(workMutex_); }
  // Passing through workMutex_ first means that a waiter which tested its condition before the
  // flags changed is by now really waiting, and so gets this notice.
  workChanged_.notify_all();
}

void Instrument::setRole(std::shared_ptr<Role> role) {
  if (!role) role = std::make_shared<PlainRole>();
  std::shared_ptr<Role> old;
  {
    std::lock_guard lock(roleMutex_);
    old = std::exchange(role_, role);
  }
  // Setting the same role again must not detach it. Both attach calls run outside roleMutex_, so a
  // role may call role() from there.
  if (old != role) old->attach(nullptr);
  role->attach(this);
  {
    std::lock_guard lock(workMutex_);
    roleChanged_ = true;
  }
  workChanged_.notify_all();
  log("role: " + role->name());
}

std::shared_ptr<Role> Instrument::role() const {
  std::lock_guard lock(roleMutex_);
  return role_;
}

void Instrument::setLog(std::function<void(const std::string&)> log) {
  std::lock_guard lock(logMutex_);
  log_ = std::move(log);
}

void Instrument::log(const std::string& line) {
  std::lock_guard lock(logMutex_);
  // Called under logMutex_, so lines from different threads reach the callback one at a time.
  if (log_) log_(line);
}

bool Instrument::send(std::span<const uint8_t> bytes) {
  if (stopping()) return false;
  std::lock_guard lock(writeMutex_);
  // Tested again because hangUp() may have closed the pty while this thread waited for
  // writeMutex_. Holding that lock for the whole write keeps an active sensing byte out of the
  // middle of a dump's send.
  if (!pty_.isOpen() || stopping()) return false;
  return writeAll(pty_.master(), bytes, wakeFd_);
}

bool Instrument::sendFile(const std::string& path) { return send(readFile(path)); }

std::future<DumpResult> Instrument::plainDump(Bytes sysex, PlainDumpOptions options) {
  return post([sysex = std::move(sysex), options](Link& link) {
    return runPlainDump(link, sysex, options);
  });
}

void Instrument::setTakeRate(size_t bytesPerSecond) {
  takeRate_ = bytesPerSecond;
  if (!bed_) return;
  if (bytesPerSecond == 0) {
    bed_->setOutputHeld(card_, port_, nullptr);
    return;
  }
  bed_->setOutputHeld(card_, port_, [this] {
    {
      std::lock_guard lock(heldMutex_);
      const size_t held = held_.size() + pty_.unreadByMaster();
      if (held != 0) return held;
    }
    // Bytes the program has just written are on their way through the
    // kernel's pty buffer (the line discipline is fed by a work queue), where
    // neither count sees them yet: a queue asked for right after a write
    // would read empty. They are given a moment to arrive; an empty queue
    // answers that much later.
    // The reader may take them meanwhile, so the count is asked again
    // whatever the wait saw.
    pty_.waitForMasterInput(OUTPUT_IN_FLIGHT_MS);
    std::lock_guard lock(heldMutex_);
    return held_.size() + pty_.unreadByMaster();
  });
}

size_t Instrument::untaken() const {
  std::lock_guard lock(heldMutex_);
  return held_.size();
}

bool Instrument::drain(Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  int quietLooks = 0;
  // Two empty looks in a row: bytes can sit briefly between the master and
  // the slave's queue where FIONREAD does not count them.
  while (quietLooks < 2) {
    size_t unread;
    {
      std::lock_guard lock(writeMutex_);
      if (!pty_.isOpen()) return false;
      unread = pty_.unreadBySlave();
    }
    // One look that finds bytes starts the count over. The pause between looks is taken without
    // writeMutex_, so other threads can still send.
    quietLooks = unread == 0 ? quietLooks + 1 : 0;
    if (Clock::now() >= deadline) return false;
    if (!pause(std::chrono::milliseconds(5))) return false;
  }
  return true;
}

void Instrument::hangUp() {
  std::lock_guard guard(hangUpMutex_);
  if (hungUp_) return;
  {
    std::lock_guard lock(workMutex_);
    hungUp_ = true;
  }
  wakeEveryone();
  // A role may hang up from onBytes, on the reader thread itself, which cannot join itself; it
  // then leaves at its next poll and the destructor joins it. In the other case the join comes
  // before the close, so the reader never polls a closed descriptor.
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  setActiveSensing(false);
  {
    std::lock_guard lock(writeMutex_);
    pty_.close();
  }
  log("hung up");
}

void Instrument::setActiveSensing(bool on, Duration period) {
  // Held throughout, so that starts and stops cannot overlap on sensingThread_. sensingMutex_ is
  // released before the join, as sensingLoop needs it to see the change and finish.
  std::lock_guard control(sensingControl_);
  {
    std::lock_guard lock(sensingMutex_);
    if (on == sensingOn_) return;
    if (on && stopping()) return;
    sensingOn_ = on;
  }
  if (on) {
    sensingThread_ = std::thread(&Instrument::sensingLoop, this, period);
  } else {
    sensingChanged_.notify_all();
    sensingThread_.join();
  }
}

bool Instrument::activeSensing() const {
  std::lock_guard lock(sensingMutex_);
  return sensingOn_;
}

void Instrument::sensingLoop(Duration period) {
  static constexpr uint8_t kSensing[] = {kActiveSensing};
  std::unique_lock lock(sensingMutex_);
  // A timeout returns false and sends one byte, so the first goes out a period after the start.
  // The lock is dropped while sending, because a blocked write would otherwise hold up
  // activeSensing() and the switch-off.
  while (!sensingChanged_.wait_for(lock, period, [&] { return !sensingOn_; })) {
    lock.unlock();
    const bool sent = send(kSensing);
    lock.lock();
    // sensingOn_ stays true here, so a later switch-off still joins the finished thread.
    if (!sent) break;  // cable gone: nothing more to sense
  }
}

std::optional<Message> Instrument::nextMessage(Duration timeout) {
  std::unique_lock lock(workMutex_);
  workChanged_.wait_for(lock, timeout,
                        [&] { return stopping_ || hungUp_ || !inbox_.empty(); });
  // Messages already queued are still handed out after a hang-up; only an empty inbox gives
  // nullopt. A job on the worker can collect its replies here, since workLoop takes nothing from
  // the inbox while the job runs.
  if (inbox_.empty()) return std::nullopt;
  Message m = std::move(inbox_.front());
  inbox_.pop_front();
  return m;
}

bool Instrument::pause(Duration length) {
  std::unique_lock lock(workMutex_);
  // True when the full length passed, false when a stop or hang-up cut it short.
  return !workChanged_.wait_for(lock, length, [&] { return stopping_ || hungUp_; });
}

bool Instrument::stopping() const { return stopping_ || hungUp_; }

bool Instrument::busyReceiving(Duration quiet) const {
  return recorder_.busy(Clock::now(), quiet);
}

std::future<DumpResult> Instrument::post(std::function<DumpResult(Link&)> job) {
  std::packaged_task<DumpResult(Link&)> task(std::move(job));
  auto future = task.get_future();
  std::unique_lock lock(workMutex_);
  // Read under workMutex_, where the worker also sets it, so a job is either queued in time to be
  // run or run right here.
  if (workerDone_) {
    // Too late for the worker; the job sees the instrument stopping and
    // ends at once, so its future is still satisfied.
    lock.unlock();
    task(*this);
    return future;
  }
  jobs_.push_back(std::move(task));
  lock.unlock();
  workChanged_.notify_all();
  return future;
}

void Instrument::take(std::span<const uint8_t> chunk, Clock::time_point at) {
  role()->onBytes(chunk, *this);
  auto completed = recorder_.append(chunk, at);
  if (completed.empty()) return;
  {
    std::lock_guard lock(workMutex_);
    for (auto& m : completed) inbox_.push_back(std::move(m));
  }
  workChanged_.notify_all();
}

int Instrument::takeDue() {
  Bytes due;
  Clock::time_point at;
  int timeout = -1;
  {
    std::lock_guard lock(heldMutex_);
    if (held_.empty()) return -1;
    const size_t rate = takeRate_;
    at = Clock::now();
    size_t count = rate == 0 ? held_.size() : 0;  // a rate taken away lets everything through
    const auto byteTime = std::chrono::nanoseconds(1000000000 / std::max<size_t>(rate, 1));
    while (count < held_.size() && nextTake_ <= at) {
      ++count;
      nextTake_ += byteTime;
    }
    // A cable never hurries to make up for a late reader: the next byte
    // takes its whole time from now.
    if (count > 0) nextTake_ = std::max(nextTake_, at + byteTime);
    due.assign(held_.begin(), held_.begin() + static_cast<long>(count));
    if (count < held_.size())
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(nextTake_ - at).count());
  }
  // Recorded as taken before they leave the held count: whoever sees the
  // count fall finds them in the record.
  if (!due.empty()) take(due, at);
  {
    std::lock_guard lock(heldMutex_);
    held_.erase(held_.begin(), held_.begin() + static_cast<long>(due.size()));
    if (held_.empty()) return -1;
  }
  return std::max(timeout, 0);
}

void Instrument::readLoop() {
  uint8_t buf[16384];
  pollfd fds[2] = {{pty_.master(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  int timeout = -1;
  for (;;) {
    const int r = ::poll(fds, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      log(std::string("reader: poll failed: ") + std::strerror(errno));
      return;
    }
    if (fds[1].revents & POLLIN) return;
    timeout = takeDue();
    if (r == 0) continue;
    if (fds[0].revents & POLLIN) {
      ssize_t n;
      int readError;
      Clock::time_point at;
      bool held = false;
      {
        std::lock_guard lock(heldMutex_);
        n = ::read(fds[0].fd, buf, sizeof buf);
        readError = errno;
        at = Clock::now();
        if (n > 0 && takeRate_ != 0) {
          // A byte travels for a byte's time once the cable is free.
          if (held_.empty()) nextTake_ = std::max(nextTake_, at + std::chrono::nanoseconds(1000000000 / takeRate_));
          held_.insert(held_.end(), buf, buf + n);
          held = true;
        }
      }
      if (n < 0 && (readError == EINTR || readError == EAGAIN)) continue;
      if (n > 0) {
        if (held) timeout = takeDue();
        else take(std::span<const uint8_t>(buf, static_cast<size_t>(n)), at);
        continue;
      }
      log(std::string("reader: read failed: ") + (n < 0 ? std::strerror(readError) : "end of file"));
      fds[0].fd = -1;  // keep waiting for the stop signal, not spinning on the error
    } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      // Cannot happen while our own slave fd is open; if it does, stop
      // listening rather than spin.
      log("reader: pty master reports hang-up");
      fds[0].fd = -1;
    }
  }
}

void Instrument::workLoop() {
  std::unique_lock lock(workMutex_);
  auto nextTick = Clock::now() + role()->tickInterval();
  for (;;) {
    // Queued messages are dropped on stopping, but jobs still run, so that each future gets its
    // result.
    if (stopping_) {
      inbox_.clear();
      if (jobs_.empty()) break;
    }
    // Messages that came before a job are the role's, not the job's.
    if (!inbox_.empty()) {
      Message m = std::move(inbox_.front());
      inbox_.pop_front();
      // The lock is released around each call into a role or job, which may itself use send, pause
      // or nextMessage.
      lock.unlock();
      try {
        role()->onMessage(m, *this);
      } catch (const std::exception& e) {
        log(std::string("role failed on a message: ") + e.what());
      }
      lock.lock();
      continue;
    }
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job(*this);  // a throwing job hands its exception to its future
      lock.lock();
      continue;
    }
    // The old role's deadline may lie far off, so the wait is reckoned anew from the new role's
    // interval.
    if (roleChanged_) {
      roleChanged_ = false;
      nextTick = Clock::now() + role()->tickInterval();
    }
    const bool woken = workChanged_.wait_until(lock, nextTick, [&] {
      return stopping_ || roleChanged_ || !inbox_.empty() || !jobs_.empty();
    });
    // Woken means there is work or a change to look at; only a timeout with nothing pending leads
    // to a tick.
    if (woken) continue;
    lock.unlock();
    const auto current = role();
    try {
      current->onTick(*this);
    } catch (const std::exception& e) {
      log(std::string("role failed on a tick: ") + e.what());
    }
    // Counted from the end of the tick: after a 3 s dump with a 250 ms interval, the next comes at
    // 3.25 s, with no missed ticks to catch up.
    nextTick = Clock::now() + current->tickInterval();
    lock.lock();
  }
  workerDone_ = true;
}

}  // namespace emu
