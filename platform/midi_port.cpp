// The MIDI port front end: decides by the name which kind of port it is
// (looking plain names up in the backends' lists), calls that kind's
// backend through its table, and does the waiting (poll on the device and
// the wake eventfd) that every backend shares.
#include "platform/midi_port.h"

#include "platform/midi_backend.h"

#include <cctype>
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

const MidiBackend* backendOfKind(MidiPortKind kind) {
  for (const MidiBackend* b : midiBackends)
    if (b->kind == kind) return b;
  return nullptr;
}

// "MPU-401 UART" and "mpu401" compare alike: case and every character that
// is not a letter or digit are ignored.
std::string foldName(const char* name) {
  std::string folded;
  for (const char* c = name; *c != '\0'; ++c) {
    unsigned char u = static_cast<unsigned char>(*c);
    if (isalnum(u)) folded += static_cast<char>(tolower(u));
  }
  return folded;
}

std::vector<MidiPortEntry> listOf(MidiPortKind kind) {
  std::vector<MidiPortEntry> ports;
  if (const MidiBackend* b = backendOfKind(kind)) b->list(&ports);
  return ports;
}

// The option of the first port of this kind whose owner's or own name
// holds `wanted` (folded); empty when none does.
std::string lookUp(MidiPortKind kind, const std::string& wanted) {
  if (wanted.empty()) return {};
  for (const MidiPortEntry& p : listOf(kind))
    if (foldName(p.owner.c_str()).find(wanted) != std::string::npos ||
        foldName(p.portName.c_str()).find(wanted) != std::string::npos)
      return p.option;
  return {};
}

// "seq:NAME:P": port P of the sequencer client named NAME (folded, whole).
std::string lookUpNumbered(const std::string& wanted, const std::string& portNumber) {
  const std::string suffix = ":" + portNumber;
  for (const MidiPortEntry& p : listOf(MIDI_KIND_SEQUENCER))
    if (foldName(p.owner.c_str()) == wanted && p.option.size() > suffix.size() &&
        p.option.compare(p.option.size() - suffix.size(), suffix.size(), suffix) == 0)
      return p.option;
  return {};
}

// The sequencer port that is the face of the raw MIDI port `raw`, or empty.
std::string sequencerFaceOf(const std::string& raw) {
  for (const MidiPortEntry& p : listOf(MIDI_KIND_SEQUENCER))
    if (p.faceOf == raw) return p.option;
  return {};
}

bool allDigits(const char* from, const char* to) {
  if (from == to) return false;
  for (const char* c = from; c < to; ++c)
    if (!isdigit(static_cast<unsigned char>(*c))) return false;
  return true;
}

bool startsWith(const char* name, const char* prefix) { return strncmp(name, prefix, strlen(prefix)) == 0; }

// The port a "seq:" name means, or empty.
std::string sequencerTarget(const char* wanted) {
  if (midiNameKind(wanted) == MIDI_KIND_SEQUENCER && !startsWith(wanted, MIDI_SEQUENCER_PREFIX) &&
      !startsWith(wanted, MIDI_VIRTUAL_PREFIX))
    return wanted;  // "seq:20:0"
  const char* colon = strrchr(wanted, ':');
  if (colon != nullptr && allDigits(colon + 1, wanted + strlen(wanted)))
    return lookUpNumbered(foldName(std::string(wanted, colon).c_str()), colon + 1);
  return lookUp(MIDI_KIND_SEQUENCER, foldName(wanted));
}


// Opens the port a name means with the backend of its kind.
int openNamed(const char* name, bool again, const MidiBackend** chosen, void** device, char* why,
              size_t whySize) {
  MidiPortKind kind = midiNameKind(name);
  std::string target = name;
  if (midiNameIsPlain(name)) {
    const std::string wanted = foldName(name);
    for (MidiPortKind k : {MIDI_KIND_RAW, MIDI_KIND_SEQUENCER}) {
      std::string found = lookUp(k, wanted);
      if (found.empty()) continue;
      kind = k;
      target = found;
      break;
    }
  } else if (startsWith(name, MIDI_SEQUENCER_PREFIX)) {
    target = sequencerTarget(name + strlen(MIDI_SEQUENCER_PREFIX));
    if (target.empty()) {
      snprintf(why, whySize, "%s: no ALSA sequencer port has this name (see /L)", name);
      return -ENODEV;
    }
  }
  const MidiBackend* b = backendOfKind(kind);
  if (b == nullptr) {
    snprintf(why, whySize, "%s: no kind of MIDI port takes this name", name);
    return -ENOTSUP;
  }
  int err = b->open(target.c_str(), again, device, why, whySize);
  if (err == -EBUSY && kind == MIDI_KIND_RAW) {
    // Held by another program (a sound server): its sequencer port, when
    // it has one, reaches the same instrument.
    const std::string face = sequencerFaceOf(target);
    const MidiBackend* sequencer = backendOfKind(MIDI_KIND_SEQUENCER);
    char faceWhy[256];
    if (!face.empty() && sequencer != nullptr && sequencer->open(face.c_str(), again, device, faceWhy, sizeof faceWhy) == 0) {
      snprintf(why, whySize, "%s is busy (held by another program); using its sequencer port %s instead",
               target.c_str(), face.c_str());
      *chosen = sequencer;
      return 0;
    }
  }
  if (err == 0) *chosen = b;
  return err;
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
    if (port->backend->lookAgainName != nullptr) {
      std::string again = port->backend->lookAgainName(port->device);
      if (!again.empty()) port->name = again;
    }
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
  const MidiBackend* b = nullptr;
  char why[256];
  void* device = nullptr;
  if (openNamed(port->name.c_str(), true, &b, &device, why, sizeof why) < 0) return;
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
  const MidiBackend* b = nullptr;
  void* device = nullptr;
  int err = openNamed(name, false, &b, &device, why, whySize);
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

MidiPortKind midiNameKind(const char* name) {
  if (strchr(name, '/') != nullptr) return MIDI_KIND_DEVICE;
  if (startsWith(name, MIDI_SEQUENCER_PREFIX) || startsWith(name, MIDI_VIRTUAL_PREFIX)) return MIDI_KIND_SEQUENCER;
  const char* colon = strchr(name, ':');
  if (colon != nullptr && allDigits(name, colon) && allDigits(colon + 1, name + strlen(name)))
    return MIDI_KIND_SEQUENCER;
  return MIDI_KIND_RAW;
}

bool midiNameIsPlain(const char* name) { return strchr(name, '/') == nullptr && strchr(name, ':') == nullptr; }

std::vector<MidiPortEntry> midiListPorts() {
  std::vector<MidiPortEntry> ports;
  for (MidiPortKind kind : {MIDI_KIND_DEVICE, MIDI_KIND_RAW, MIDI_KIND_SEQUENCER})
    if (const MidiBackend* b = backendOfKind(kind)) b->list(&ports);
  return ports;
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
