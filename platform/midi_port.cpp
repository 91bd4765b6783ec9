// The MIDI port front end: picks the backend by name, and does the waiting
// (poll on the device and the wake eventfd) that both backends share.
#include "platform/midi_backend.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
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

// Writes come from three threads; each call goes out whole.
std::mutex writeLock;

int pollDevice(MidiPort* port, pollfd* fds, bool forInput) {
  short events = forInput ? POLLIN : POLLOUT;
  if (port->kind == MIDI_PORT_ALSA) return alsaPollDescriptors(port, fds, MAX_POLL_FDS - 1, forInput);
  return fdPollDescriptors(port, fds, MAX_POLL_FDS - 1, events);
}

// Waits for the device to be ready, the wake, or the time-out.
// Returns 1 ready, 0 time-out, -1 woken.
int waitDevice(MidiPort* port, bool forInput, int timeoutMs) {
  pollfd fds[MAX_POLL_FDS];
  int count = pollDevice(port, fds, forInput);
  fds[count] = {port->wakeFd, POLLIN, 0};
  for (;;) {
    int r = poll(fds, count + 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return 1;  // let the read or write report the error
    if (r == 0) return 0;
    if (fds[count].revents != 0) return -1;
    return 1;
  }
}

void pauseUnlessWoken(MidiPort* port, int ms) {
  pollfd wake = {port->wakeFd, POLLIN, 0};
  while (poll(&wake, 1, ms) < 0 && errno == EINTR) {
  }
}

bool hasAlsaSyntax(const char* name) { return strchr(name, ':') != nullptr; }

}  // namespace

int midiOpen(MidiPort* port, const char* name, char* why, size_t whySize) {
  why[0] = '\0';
  port->kind = MIDI_PORT_NONE;
  port->readPos = port->readEnd = 0;
  port->woken = false;
  if (name[0] == '\0') {
    snprintf(why, whySize, "no MIDI port name given");
    return ENOENT;
  }
  int err;
  if (strchr(name, '/') != nullptr) {
    err = fdOpen(port, name, why, whySize);
  } else if (!alsaAvailable()) {
    snprintf(why, whySize, "%s: this build has no ALSA support; give a device path", name);
    err = ENOTSUP;
  } else {
    err = alsaOpen(port, name, !hasAlsaSyntax(name), why, whySize);
  }
  if (err != 0) return err;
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
  if (port->kind == MIDI_PORT_ALSA) return alsaControl(port, function);
  return fdControl(port, function);
}

int midiReadAhead(MidiPort* port) {
  if (port->readPos < port->readEnd) return static_cast<int>(port->readEnd - port->readPos);
  if (port->woken) return 0;
  int n = port->kind == MIDI_PORT_ALSA ? alsaRead(port, port->readBuffer, sizeof port->readBuffer)
                                       : fdRead(port, port->readBuffer, sizeof port->readBuffer);
  port->readPos = 0;
  port->readEnd = n > 0 ? static_cast<size_t>(n) : 0;
  return n > 0 ? n : 0;
}

int midiReadByteWaiting(MidiPort* port, uint8_t* byte) {
  while (port->readPos == port->readEnd) {
    if (port->woken) return 0;
    int ready = waitDevice(port, true, -1);
    if (ready < 0) return 0;
    int n = port->kind == MIDI_PORT_ALSA ? alsaRead(port, port->readBuffer, sizeof port->readBuffer)
                                         : fdRead(port, port->readBuffer, sizeof port->readBuffer);
    if (n > 0) {
      port->readPos = 0;
      port->readEnd = static_cast<size_t>(n);
    } else if (n == -EINTR || n == -EAGAIN) {
      continue;
    } else {
      // End of file or an error: the device is gone or not there yet.
      pauseUnlessWoken(port, READ_RETRY_PAUSE_MS);
      return 0;
    }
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
  std::lock_guard<std::mutex> hold(writeLock);
  size_t& done = *written;
  done = 0;
  int stalledMs = 0;
  while (done < n) {
    if (port->woken || (wanted != nullptr && !wanted->load())) return ECANCELED;
    int r = port->kind == MIDI_PORT_ALSA ? alsaWrite(port, bytes + done, n - done)
                                         : fdWrite(port, bytes + done, n - done);
    if (r > 0) {
      done += static_cast<size_t>(r);
      stalledMs = 0;
    } else if (r == -EINTR) {
      continue;
    } else if (r == -EAGAIN || r == 0) {
      int slice = wanted != nullptr ? WRITE_WANTED_CHECK_MS : stallLimitMs;
      int ready = waitDevice(port, false, slice);
      if (ready < 0) return ECANCELED;
      if (ready == 0 && (stalledMs += slice) >= stallLimitMs) return ETIMEDOUT;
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
    int pending = port->kind == MIDI_PORT_ALSA ? alsaOutputPending(port) : fdOutputPending(port);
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
  if (port->kind != MIDI_PORT_NONE) midiDrain(port, CLOSE_DRAIN_MS);
  if (port->kind == MIDI_PORT_ALSA) alsaClose(port);
  if (port->kind == MIDI_PORT_FD) fdClose(port);
  if (port->wakeFd >= 0) close(port->wakeFd);
  port->wakeFd = -1;
  port->kind = MIDI_PORT_NONE;
}

int midiListPorts(FILE* out) { return alsaAvailable() ? alsaListPorts(out) : 0; }

const char* midiBackendNames() { return alsaAvailable() ? "pty/serial, ALSA" : "pty/serial"; }
