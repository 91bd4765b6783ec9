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

enum WaitEnd { WAIT_READY, WAIT_TIMEOUT, WAIT_WOKEN, WAIT_FAILED };

// Waits for the device to be ready, the wake, or the time-out. A poll that
// fails for another reason than a signal ends the wait (WAIT_FAILED, with
// *err set), so that no caller goes round again at once.
WaitEnd waitDevice(MidiPort* port, bool forInput, int timeoutMs, int* err) {
  const MidiBackend* b = port->backend;
  pollfd fds[MAX_POLL_FDS];
  int count = b->pollDescriptors(port->device, forInput, fds, MAX_POLL_FDS - 1);
  if (count < 0) count = 0;
  fds[count] = {port->wakeFd, POLLIN, 0};
  for (;;) {
    int r = poll(fds, static_cast<nfds_t>(count + 1), timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *err = errno;
      return WAIT_FAILED;
    }
    if (r == 0) return WAIT_TIMEOUT;
    if (fds[count].revents != 0) return WAIT_WOKEN;
    int revents = b->pollRevents(port->device, forInput, fds, count);
    if (revents < 0) {
      *err = -revents;
      return WAIT_FAILED;
    }
    // Descriptors of a plug-in port can stir without the port being ready.
    if (revents == 0) continue;
    // An error or hang-up is reported by the read or write that follows.
    return WAIT_READY;
  }
}

void pauseUnlessWoken(MidiPort* port, int ms) {
  pollfd wake = {port->wakeFd, POLLIN, 0};
  while (poll(&wake, 1, ms) < 0 && errno == EINTR) {
  }
}

// Fills the empty read-ahead from the device: a count, or -errno.
int readDevice(MidiPort* port) {
  int n = port->backend->read(port->device, port->readBuffer, sizeof port->readBuffer);
  port->readPos = 0;
  port->readEnd = n > 0 ? static_cast<size_t>(n) : 0;
  return n;
}

const MidiBackend* backendFor(const char* name) {
  for (const MidiBackend* b : midiBackends)
    if (b->takes(name)) return b;
  return nullptr;
}

}  // namespace

int midiOpen(MidiPort* port, const char* name, char* why, size_t whySize) {
  why[0] = '\0';
  port->backend = nullptr;
  port->device = nullptr;
  port->readPos = port->readEnd = 0;
  port->woken = false;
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
  int err = b->open(name, &device, why, whySize);
  if (err < 0) return -err;
  port->backend = b;
  port->device = device;
  const int ways = b->ways(device);
  port->canRead = (ways & MIDI_WAY_IN) != 0;
  port->canWrite = (ways & MIDI_WAY_OUT) != 0;
  port->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (port->wakeFd < 0) {
    err = errno;
    snprintf(why, whySize, "eventfd: %s", strerror(err));
    midiClose(port);
    return err;
  }
  return 0;
}

int midiControl(MidiPort* port, unsigned category, unsigned function) {
  if (category != MIDI_CONTROL_CATEGORY) return EINVAL;
  if (function == MIDI_CONTROL_RESET) port->readPos = port->readEnd = 0;
  int r = port->backend->control(port->device, function);
  return r < 0 ? -r : 0;
}

int midiReadAhead(MidiPort* port) {
  if (port->readPos < port->readEnd) return static_cast<int>(port->readEnd - port->readPos);
  if (port->woken) return 0;
  int n = readDevice(port);
  return n > 0 ? n : 0;
}

int midiReadByteWaiting(MidiPort* port, uint8_t* byte) {
  while (port->readPos == port->readEnd) {
    if (port->woken) return 0;
    int err = 0;
    WaitEnd ready = waitDevice(port, true, -1, &err);
    if (ready == WAIT_WOKEN) return 0;
    int n = ready == WAIT_FAILED ? -err : readDevice(port);
    if (n > 0) break;
    if (n == -EINTR || n == -EAGAIN) continue;
    // End of file or an error: the device is gone or not there yet.
    pauseUnlessWoken(port, READ_RETRY_PAUSE_MS);
    return 0;
  }
  *byte = port->readBuffer[port->readPos++];
  return 1;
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

int writeAll(MidiPort* port, const uint8_t* bytes, size_t n, const std::atomic<bool>* wanted, int stallLimitMs,
             size_t* written) {
  std::lock_guard<std::mutex> hold(port->writeLock);
  size_t& done = *written;
  done = 0;
  int stalledMs = 0;
  while (done < n) {
    if (port->woken || (wanted != nullptr && !wanted->load())) return ECANCELED;
    int r = port->backend->write(port->device, bytes + done, n - done);
    if (r > 0) {
      done += static_cast<size_t>(r);
      stalledMs = 0;
    } else if (r == -EINTR) {
      continue;
    } else if (r == -EAGAIN || r == 0) {
      int slice = wanted != nullptr ? WRITE_WANTED_CHECK_MS : stallLimitMs;
      int err = 0;
      WaitEnd ready = waitDevice(port, false, slice, &err);
      if (ready == WAIT_WOKEN) return ECANCELED;
      if (ready == WAIT_FAILED) return err;
      if (ready == WAIT_TIMEOUT && (stalledMs += slice) >= stallLimitMs) return ETIMEDOUT;
    } else {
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
    int pending = port->backend->outputPending(port->device);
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
  port->wakeFd = -1;
  port->backend = nullptr;
  port->device = nullptr;
  port->canRead = port->canWrite = false;
}

int midiListPorts(FILE* out) {
  int count = 0;
  for (const MidiBackend* b : midiBackends) count += b->list(out);
  return count;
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
