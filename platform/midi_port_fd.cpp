// MIDI port backend for character devices: ALSA raw MIDI nodes, OSS nodes,
// serial ports and pseudo-terminals, all through one non-blocking fd.
#include "platform/midi_backend.h"

#include "platform/exit_cleanup.h"
#include "platform/midi_port.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace {

struct FdDevice {
  int fd = -1;
  bool isTerminal = false;
  // The terminal settings found at open, given back at close so that a
  // serial port is left as the system had it.
  termios original{};
};

FdDevice* asFd(void* device) { return static_cast<FdDevice*>(device); }

// 0, or -errno.
int makeTerminalRaw(int fd) {
  termios t;
  if (tcgetattr(fd, &t) != 0) return -errno;
  // Input: no break handling, no CR/LF translation, no parity marking or
  // stripping, no XON/XOFF flow control: 0x0D, 0x11, 0x13 are MIDI data.
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  // Output: no post-processing, so 0x0A never becomes 0x0D 0x0A.
  t.c_oflag &= ~OPOST;
  // Local: no echo, no line editing, no signal characters (0x03, 0x1A),
  // no extended input processing (0x16, 0x7F pass).
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // Control: 8 data bits, no parity, receiver on, modem lines ignored,
  // no hardware flow control.
  t.c_cflag &= ~(CSIZE | PARENB | CRTSCTS);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  // A read returns as soon as one byte is there.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &t) != 0) return -errno;
  return 0;
}

// Unix 98 pseudo-terminal slaves (/dev/pts/N) have these device majors.
constexpr unsigned PTY_SLAVE_MAJOR_FIRST = 136;
constexpr unsigned PTY_SLAVE_MAJOR_COUNT = 8;

bool isPtySlave(const struct stat& st) {
  unsigned m = major(st.st_rdev);
  return m >= PTY_SLAVE_MAJOR_FIRST && m < PTY_SLAVE_MAJOR_FIRST + PTY_SLAVE_MAJOR_COUNT;
}

// A pseudo-terminal named by its own path never comes back: its number
// goes to the next terminal opened on the system, which is not ours to
// take. Through a symbolic link it is the link's owner who says where the
// port is now.
bool lostForGood(const char* path) {
  struct stat named;
  return lstat(path, &named) == 0 && S_ISCHR(named.st_mode) && isPtySlave(named);
}

int fdOpen(const char* path, bool again, void** device, char* why, size_t whySize) {
  if (again && lostForGood(path)) {
    snprintf(why, whySize, "%s: another terminal has this pseudo-terminal's number now", path);
    return -ENODEV;
  }
  // O_NONBLOCK: the reader waits in poll, where shutdown can wake it.
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    snprintf(why, whySize, "%s: %s", path, strerror(err));
    return -err;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    snprintf(why, whySize, "%s: not a character device", path);
    close(fd);
    return -ENODEV;
  }
  FdDevice* d = new (std::nothrow) FdDevice;
  if (d == nullptr) {
    snprintf(why, whySize, "%s: %s", path, strerror(ENOMEM));
    close(fd);
    return -ENOMEM;
  }
  d->fd = fd;
  d->isTerminal = isatty(fd) == 1;
  if (d->isTerminal) {
    // Watched before the change, so that no way out leaves it raw. When
    // the settings cannot be read, making it raw fails the same way.
    if (tcgetattr(fd, &d->original) == 0) cleanupWatchTerminal(CLEANUP_MIDI_PORT, fd, d->original);
    int err = makeTerminalRaw(fd);
    if (err != 0) {
      snprintf(why, whySize, "%s: cannot set raw mode: %s", path, strerror(-err));
      cleanupForgetTerminal(CLEANUP_MIDI_PORT);
      close(fd);
      delete d;
      return err;
    }
  }
  *device = d;
  return 0;
}

int fdWays(void*) { return MIDI_WAY_IN | MIDI_WAY_OUT; }

int fdControl(void* device, unsigned function) {
  FdDevice* d = asFd(device);
  if (function == MIDI_CONTROL_RESET) {
    if (d->isTerminal && tcflush(d->fd, TCIOFLUSH) != 0) return -errno;
    return 0;
  }
  if (function == MIDI_CONTROL_BYTE_MODE) return d->isTerminal ? makeTerminalRaw(d->fd) : 0;
  return -EINVAL;
}

int fdPollDescriptors(void* device, bool forInput, pollfd* fds, int room) {
  if (room < 1) return 0;
  fds[0].fd = asFd(device)->fd;
  fds[0].events = forInput ? POLLIN : POLLOUT;
  fds[0].revents = 0;
  return 1;
}

int fdPollRevents(void*, bool, pollfd* fds, int count) { return count > 0 ? fds[0].revents : 0; }

int fdRead(void* device, uint8_t* buffer, size_t room) {
  FdDevice* d = asFd(device);
  ssize_t n = read(d->fd, buffer, room);
  // A terminal at its end has hung up: the device is gone, as with EIO.
  if (n == 0 && d->isTerminal) return -EIO;
  return n >= 0 ? static_cast<int>(n) : -errno;
}

int fdWrite(void* device, const uint8_t* bytes, size_t n) {
  ssize_t done = write(asFd(device)->fd, bytes, n);
  return done >= 0 ? static_cast<int>(done) : -errno;
}

int fdOutputPending(void* device) {
  FdDevice* d = asFd(device);
  if (!d->isTerminal) return 0;
  int queued = 0;
  if (ioctl(d->fd, TIOCOUTQ, &queued) != 0) return -errno;
  return queued;
}

void fdClose(void* device) {
  FdDevice* d = asFd(device);
  if (d->isTerminal) {
    tcsetattr(d->fd, TCSANOW, &d->original);
    cleanupForgetTerminal(CLEANUP_MIDI_PORT);
  }
  close(d->fd);
  delete d;
}

// Serial ports and pseudo-terminals cannot be listed: the user names them.
int fdList(std::vector<MidiPortEntry>*) { return 0; }

}  // namespace

const MidiBackend fdMidiBackend = {
    "pty/serial", MIDI_KIND_DEVICE,  fdOpen,  fdWays,          fdControl, fdPollDescriptors,
    fdPollRevents, fdRead, fdWrite, fdOutputPending, fdClose,   fdList,
    nullptr,
};
