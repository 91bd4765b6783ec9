// The MIDI port front end: picks the backend by name, calls it through its
// table, and does the waiting (poll on the device and the wake eventfd)
// that every backend shares.
#include "platform/midi_port.h"

#include "platform/midi_backend.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// A read that fails (device unplugged, far end hung up) is tried again
// after this pause, so a dead device never makes the reader spin.
constexpr int READ_RETRY_PAUSE_MS = 100;
// A device that takes no byte for this long is taken as not outputting.
constexpr int WRITE_STALL_MS = 3000;
// A stalled write looks this often whether it is still wanted.
constexpr int WRITE_WANTED_CHECK_MS = 20;
// Room for the poll descriptors of a backend plus the wake eventfd.
constexpr int MAX_POLL_FDS = 8;

enum WaitEnd { WAIT_READY, WAIT_TIMEOUT, WAIT_WOKEN, WAIT_LOST };

int64_t nowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The errors of a device that has gone away: unplugged (ENODEV, ENXIO, a
// disconnected ALSA card's EBADFD), hung up (EIO, EPIPE).
bool isLossError(int err) {
  return err == EIO || err == ENODEV || err == ENXIO || err == EBADFD || err == EPIPE;
}

void tellWatcher(MidiPort* port, MidiPortChange change) {
  if (port->changeHook != nullptr) port->changeHook(port->changeContext, change);
}

// Tells once that the device is lost and makes every later use of it fail;
// call with deviceLock held. The reader is told, so it lets go of the
// device and looks for it again.
void markLostLocked(MidiPort* port) {
  if (port->lost) return;
  port->lost = true;
  tellWatcher(port, MIDI_PORT_LOST);
  uint64_t one = 1;
  // A full counter still wakes the reader, so the result can be ignored.
  [[maybe_unused]] ssize_t r = write(port->lostFd, &one, sizeof one);
}

void markLost(MidiPort* port) {
  std::lock_guard<std::mutex> hold(port->deviceLock);
  markLostLocked(port);
}

// Waits for the device to be ready, the wake, or the time-out. A device
// that reports an error or hang-up, or whose poll fails for another reason
// than a signal, is lost: no caller may go round again at once. The
// reader's wait also ends when a writer found the device lost.
WaitEnd waitDevice(MidiPort* port, bool forInput, int timeoutMs, bool* hungUp = nullptr) {
  const MidiBackend* b = port->backend;
  pollfd fds[MAX_POLL_FDS];
  int count = b->pollDescriptors(port->device, forInput, fds, MAX_POLL_FDS - 2);
  if (count < 0) count = 0;
  fds[count] = {port->wakeFd, POLLIN, 0};
  fds[count + 1] = {forInput ? port->lostFd : -1, POLLIN, 0};
  for (;;) {
    int r = poll(fds, static_cast<nfds_t>(count + 2), timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return WAIT_LOST;
    if (r == 0) return WAIT_TIMEOUT;
    if (fds[count].revents != 0) return WAIT_WOKEN;
    if (fds[count + 1].revents != 0) return WAIT_LOST;
    int revents = b->pollRevents(port->device, forInput, fds, count);
    if (revents < 0) return WAIT_LOST;
    // Bytes that came before a hang-up are read first; the read that
    // follows them fails, or finds the end, and tells of the loss.
    if (hungUp != nullptr) *hungUp = (revents & (POLLERR | POLLHUP)) != 0;
    if (revents & (forInput ? POLLIN : POLLOUT)) return WAIT_READY;
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) return WAIT_LOST;
    // Descriptors of a plug-in port can stir without the port being ready.
  }
}

void pauseUnlessWoken(MidiPort* port, int ms) {
  pollfd wake = {port->wakeFd, POLLIN, 0};
  while (poll(&wake, 1, ms) < 0 && errno == EINTR) {
  }
}

const MidiBackend* backendFor(const char* name) {
  for (const MidiBackend* b : midiBackends)
    if (b->takes(name)) return b;
  return nullptr;
}

// Takes an open device as the port's; call with deviceLock held or before
// any other thread uses the port.
void adoptDevice(MidiPort* port, const MidiBackend* b, void* device) {
  port->backend = b;
  port->device = device;
  const int ways = b->ways(device);
  port->canRead = (ways & MIDI_WAY_IN) != 0;
  port->canWrite = (ways & MIDI_WAY_OUT) != 0;
}

// The reader, once the device is lost: closes it at once, so that the
// system can give its name to the device when it comes back, then looks
// for it by that name at most every LOOK_AGAIN_MS. Waits until the next
// look or the wake.
void lookAgain(MidiPort* port) {
  if (port->backend != nullptr) {
    std::lock_guard<std::mutex> hold(port->deviceLock);
    // Under the lock, so the writer that found the loss has told of it:
    // no word of this loss is left to end a wait on the next device.
    uint64_t count;
    [[maybe_unused]] ssize_t r = read(port->lostFd, &count, sizeof count);  // empty is fine
    port->backend->close(port->device);
    port->backend = nullptr;
    port->device = nullptr;
    port->readPos = port->readEnd = 0;
    port->nextLookMs = nowMs() + LOOK_AGAIN_MS;
  }
  const int64_t wait = port->nextLookMs - nowMs();
  if (wait > 0) pauseUnlessWoken(port, static_cast<int>(wait));
  if (port->woken || nowMs() < port->nextLookMs) return;
  port->nextLookMs = nowMs() + LOOK_AGAIN_MS;
  const MidiBackend* b = backendFor(port->name.c_str());
  char why[256];
  void* device = nullptr;
  if (b == nullptr || b->open(port->name.c_str(), true, &device, why, sizeof why) < 0) return;
  std::lock_guard<std::mutex> hold(port->deviceLock);
  adoptDevice(port, b, device);
  port->lost = false;
  tellWatcher(port, MIDI_PORT_BACK);
}

// Fills the empty read-ahead from the device: a count, or -errno.
int readDevice(MidiPort* port) {
  int n = port->backend->read(port->device, port->readBuffer, sizeof port->readBuffer);
  port->readPos = 0;
  port->readEnd = n > 0 ? static_cast<size_t>(n) : 0;
  return n;
}

}  // namespace

int midiOpen(MidiPort* port, const char* name, char* why, size_t whySize) {
  why[0] = '\0';
  port->backend = nullptr;
  port->device = nullptr;
  port->readPos = port->readEnd = 0;
  port->woken = false;
  port->lost = false;
  // A port opened again starts unwatched: whoever watches it says so anew.
  port->changeHook = nullptr;
  port->changeContext = nullptr;
  port->name = name;
  if (name[0] == '\0') {
    snprintf(why, whySize, "no MIDI port name given");
    return ENOENT;
  }
  const MidiBackend* b = backendFor(name);
  if (b == nullptr) {
    snprintf(why, whySize, "%s: no kind of MIDI port takes this name", name);
    return ENOTSUP;
  }
  void* device = nullptr;
  int err = b->open(name, false, &device, why, whySize);
  if (err < 0) return -err;
  adoptDevice(port, b, device);
  port->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  port->lostFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (port->wakeFd < 0 || port->lostFd < 0) {
    err = errno;
    snprintf(why, whySize, "eventfd: %s", strerror(err));
    midiClose(port);
    return err;
  }
  return 0;
}

int midiControl(MidiPort* port, unsigned category, unsigned function) {
  if (category != MIDI_CONTROL_CATEGORY) return EINVAL;
  std::lock_guard<std::mutex> hold(port->deviceLock);
  if (port->lost) return ENODEV;
  if (function == MIDI_CONTROL_RESET) port->readPos = port->readEnd = 0;
  int r = port->backend->control(port->device, function);
  if (r < 0 && isLossError(-r)) markLostLocked(port);
  return r < 0 ? -r : 0;
}

int midiReadAhead(MidiPort* port) {
  if (port->readPos < port->readEnd) return static_cast<int>(port->readEnd - port->readPos);
  if (port->woken || port->lost) return 0;
  int n = readDevice(port);
  if (n < 0 && isLossError(-n)) markLost(port);
  return n > 0 ? n : 0;
}

int midiReadByteWaiting(MidiPort* port, uint8_t* byte) {
  if (midiWaitInput(port) == 0) return 0;
  *byte = port->readBuffer[port->readPos++];
  return 1;
}

int midiWaitInput(MidiPort* port) {
  while (port->readPos == port->readEnd) {
    if (port->woken) return 0;
    if (port->lost) {
      lookAgain(port);
      return 0;
    }
    bool hungUp = false;
    WaitEnd ready = waitDevice(port, true, -1, &hungUp);
    if (ready == WAIT_WOKEN) return 0;
    if (ready == WAIT_LOST) {
      markLost(port);
      continue;
    }
    int n = readDevice(port);
    if (n > 0) break;
    if (n == -EINTR || n == -EAGAIN) continue;
    if ((n < 0 && isLossError(-n)) || (n == 0 && hungUp)) {
      markLost(port);
      continue;
    }
    // End of file or another error (a device such as /dev/null): tried
    // again after a pause.
    pauseUnlessWoken(port, READ_RETRY_PAUSE_MS);
    return 0;
  }
  return 1;
}

void midiWatch(MidiPort* port, void (*hook)(void* context, MidiPortChange change), void* context) {
  std::lock_guard<std::mutex> hold(port->deviceLock);
  port->changeHook = hook;
  port->changeContext = context;
}

void midiWake(MidiPort* port) {
  port->woken = true;
  if (port->wakeFd >= 0) {
    uint64_t one = 1;
    // A full counter still wakes every poller, so the result can be ignored.
    [[maybe_unused]] ssize_t r = write(port->wakeFd, &one, sizeof one);
  }
}

int midiWrite(MidiPort* port, const uint8_t* bytes, size_t n) {
  size_t written;
  return midiWriteWhile(port, bytes, n, nullptr, &written);
}

namespace {

// The device is used under deviceLock, which is let go between the
// waits of one slice, so the reader can take it to close a lost device.
int writeAll(MidiPort* port, const uint8_t* bytes, size_t n, const std::atomic<bool>* wanted, int stallLimitMs,
             size_t* written) {
  std::lock_guard<std::mutex> whole(port->writeLock);
  size_t& done = *written;
  done = 0;
  int stalledMs = 0;
  while (done < n) {
    if (port->woken || (wanted != nullptr && !wanted->load())) return ECANCELED;
    std::lock_guard<std::mutex> hold(port->deviceLock);
    if (port->lost) return ENODEV;
    int r = port->backend->write(port->device, bytes + done, n - done);
    if (r > 0) {
      done += static_cast<size_t>(r);
      stalledMs = 0;
    } else if (r == -EINTR) {
      continue;
    } else if (r == -EAGAIN || r == 0) {
      int slice = wanted != nullptr ? WRITE_WANTED_CHECK_MS : stallLimitMs;
      WaitEnd ready = waitDevice(port, false, slice);
      if (ready == WAIT_WOKEN) return ECANCELED;
      if (ready == WAIT_LOST) {
        markLostLocked(port);
        return ENODEV;
      }
      if (ready == WAIT_TIMEOUT && (stalledMs += slice) >= stallLimitMs) return ETIMEDOUT;
    } else {
      if (isLossError(-r)) markLostLocked(port);
      return -r;
    }
  }
  return 0;
}

}  // namespace

int midiWriteWhile(MidiPort* port, const uint8_t* bytes, size_t n, const std::atomic<bool>* wanted,
                   size_t* written) {
  return writeAll(port, bytes, n, wanted, WRITE_STALL_MS, written);
}

int midiWriteOnce(MidiPort* port, const uint8_t* bytes, size_t n, const std::atomic<bool>* wanted,
                  size_t* written) {
  *written = 0;
  std::lock_guard<std::mutex> whole(port->writeLock);
  if (port->woken || (wanted != nullptr && !wanted->load())) return ECANCELED;
  std::lock_guard<std::mutex> hold(port->deviceLock);
  if (port->lost) return ENODEV;
  for (;;) {
    int r = port->backend->write(port->device, bytes, n);
    if (r > 0) *written = static_cast<size_t>(r);
    if (r >= 0 || r == -EAGAIN) return 0;
    if (r == -EINTR) continue;
    if (isLossError(-r)) markLostLocked(port);
    return -r;
  }
}

int midiWriteWithin(MidiPort* port, const uint8_t* bytes, size_t n, int stallMs) {
  size_t written;
  return writeAll(port, bytes, n, nullptr, stallMs, &written);
}

int midiDrain(MidiPort* port, int timeoutMs) { return midiDrainWhile(port, timeoutMs, nullptr); }

int midiDrainWhile(MidiPort* port, int timeoutMs, const std::atomic<bool>* wanted) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (wanted != nullptr && !wanted->load()) return ECANCELED;
    int pending;
    {
      std::lock_guard<std::mutex> hold(port->deviceLock);
      if (port->lost) return ENODEV;
      pending = port->backend->outputPending(port->device);
      if (pending < 0 && isLossError(-pending)) markLostLocked(port);
    }
    if (pending <= 0) return pending < 0 ? -pending : 0;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsedMs = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsedMs >= timeoutMs) return ETIMEDOUT;
    // At MIDI's 3,125 bytes per second a byte leaves every 0.32 ms.
    timespec nap = {0, 1000000};
    nanosleep(&nap, nullptr);
  }
}

void midiClose(MidiPort* port) {
  // Bytes counted as sent should reach the instrument even when the user
  // quits right after a send; a stuck device holds shutdown only briefly.
  constexpr int CLOSE_DRAIN_MS = 2000;
  if (port->backend != nullptr) {
    midiDrain(port, CLOSE_DRAIN_MS);
    port->backend->close(port->device);
  }
  if (port->wakeFd >= 0) close(port->wakeFd);
  if (port->lostFd >= 0) close(port->lostFd);
  port->wakeFd = port->lostFd = -1;
  port->lost = false;
  port->backend = nullptr;
  port->device = nullptr;
  port->canRead = port->canWrite = false;
}

int midiEachPort(MidiPortVisit visit, void* context) {
  int count = 0;
  for (const MidiBackend* b : midiBackends) count += b->each(visit, context);
  return count;
}

int midiListPorts(FILE* out) {
  struct Listing {
    FILE* out;
    int count;
  } listing = {out, 0};
  return midiEachPort(
      [](void* context, const MidiPortEntry& p) {
        Listing* l = static_cast<Listing*>(context);
        if (l->count++ == 0) fprintf(l->out, "Dir   Port        Card: port name\n");
        const bool in = (p.ways & MIDI_WAY_IN) != 0, toPort = (p.ways & MIDI_WAY_OUT) != 0;
        const char* dir = in && toPort ? "both" : in ? "in" : "out";
        fprintf(l->out, "%-4s  /D%-10s %s: %s\n", dir, p.device, p.cardName, p.portName);
      },
      &listing);
}

const char* midiBackendNames() {
  // Built once: the list of backends is fixed for the run.
  static const std::string names = [] {
    std::string list;
    for (const MidiBackend* b : midiBackends) {
      if (b->name[0] == '\0') continue;
      if (!list.empty()) list += ", ";
      list += b->name;
    }
    return list;
  }();
  return names.c_str();
}
