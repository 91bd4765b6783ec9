// MIDI port backend for character devices: ALSA raw MIDI nodes, OSS nodes,
// serial ports and pseudo-terminals, all through one non-blocking fd.
#include "platform/midi_backend.h"

#include "platform/exit_cleanup.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The terminal settings found at open, given back at close so that a
// serial port is left as the system had it.
termios originalTermios;

int makeTerminalRaw(int fd) {
  termios t;
  if (tcgetattr(fd, &t) != 0) return errno;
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
  if (tcsetattr(fd, TCSANOW, &t) != 0) return errno;
  return 0;
}

}  // namespace

int fdOpen(MidiPort* port, const char* path, char* why, size_t whySize) {
  // O_NONBLOCK: the reader waits in poll, where shutdown can wake it.
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    snprintf(why, whySize, "%s: %s", path, strerror(err));
    return err;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    snprintf(why, whySize, "%s: not a character device", path);
    close(fd);
    return ENODEV;
  }
  port->fd = fd;
  port->isTerminal = isatty(fd) == 1;
  if (port->isTerminal) {
    // Watched before the change, so that no way out leaves it raw. When
    // the settings cannot be read, making it raw fails the same way.
    if (tcgetattr(fd, &originalTermios) == 0) cleanupWatchTerminal(CLEANUP_MIDI_PORT, fd, originalTermios);
    int err = makeTerminalRaw(fd);
    if (err != 0) {
      snprintf(why, whySize, "%s: cannot set raw mode: %s", path, strerror(err));
      cleanupForgetTerminal(CLEANUP_MIDI_PORT);
      close(fd);
      port->fd = -1;
      return err;
    }
  }
  port->kind = MIDI_PORT_FD;
  return 0;
}

int fdControl(MidiPort* port, unsigned function) {
  if (function == MIDI_CONTROL_RESET) {
    if (port->isTerminal && tcflush(port->fd, TCIOFLUSH) != 0) return errno;
    return 0;
  }
  if (function == MIDI_CONTROL_BYTE_MODE) return port->isTerminal ? makeTerminalRaw(port->fd) : 0;
  return EINVAL;
}

int fdPollDescriptors(MidiPort* port, pollfd* fds, int room, short events) {
  if (room < 1) return 0;
  fds[0].fd = port->fd;
  fds[0].events = events;
  fds[0].revents = 0;
  return 1;
}

int fdRead(MidiPort* port, uint8_t* buffer, size_t room) {
  ssize_t n = read(port->fd, buffer, room);
  return n >= 0 ? static_cast<int>(n) : -errno;
}

int fdWrite(MidiPort* port, const uint8_t* bytes, size_t n) {
  ssize_t done = write(port->fd, bytes, n);
  return done >= 0 ? static_cast<int>(done) : -errno;
}

int fdOutputPending(MidiPort* port) {
  if (!port->isTerminal) return 0;
  int queued = 0;
  if (ioctl(port->fd, TIOCOUTQ, &queued) != 0) return -errno;
  return queued;
}

void fdClose(MidiPort* port) {
  if (port->fd < 0) return;
  if (port->isTerminal) {
    tcsetattr(port->fd, TCSANOW, &originalTermios);
    cleanupForgetTerminal(CLEANUP_MIDI_PORT);
  }
  close(port->fd);
  port->fd = -1;
}
