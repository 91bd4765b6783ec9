/*
 * Opens or adopts a pseudo-terminal pair, puts its slave side into raw mode and moves bytes
 * through it. Both constructors end in the same state: two owned, non-blocking, close-on-exec
 * descriptors, the slave held open beside the master. A setup error closes whatever was opened and
 * leaves as std::system_error. After close() the byte counts read zero and the wait returns false.
 * writeAll() takes plain descriptors and turns a full queue into a poll() that a second descriptor
 * can end.
 */
#include "emulator/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

namespace emu {

namespace {

// Reads errno, so it must come straight after the failing call, before anything else can overwrite
// it.
[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);  // a close error leaves nothing to retry on Linux
  fd = -1;
}

}  // namespace

void makeRaw(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) fail("tcgetattr");
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &t) != 0) fail("tcsetattr");
}

Pty::Pty() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0) fail("posix_openpt");
  try {
    if (::grantpt(master_) != 0) fail("grantpt");
    if (::unlockpt(master_) != 0) fail("unlockpt");
    if (::fcntl(master_, F_SETFD, FD_CLOEXEC) != 0) fail("fcntl(FD_CLOEXEC)");
    const int flags = ::fcntl(master_, F_GETFL);
    if (flags < 0 || ::fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) fail("fcntl(O_NONBLOCK)");
    char name[PATH_MAX];
    if (::ptsname_r(master_, name, sizeof name) != 0) fail("ptsname_r");
    slavePath_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave_ < 0) fail("open pty slave");
    makeRaw(slave_);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the descriptors must
    // be released here. The exception already holds the errno value, so closing cannot change it.
    close();
    throw;
  }
}

Pty::Pty(int master, const std::string& slavePath) : slavePath_(slavePath) {
  master_ = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
  if (master_ < 0) fail("dup pty master");
  try {
    const int flags = ::fcntl(master_, F_GETFL);
    // O_NONBLOCK belongs to the open file description, which a duplicate shares, so the caller's
    // own master becomes non-blocking too.
    if (flags < 0 || ::fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) fail("fcntl(O_NONBLOCK)");
    slave_ = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave_ < 0) fail("open pty slave");
    makeRaw(slave_);
  } catch (...) {
    close();
    throw;
  }
}

Pty::~Pty() { close(); }

void Pty::close() {
  closeFd(slave_);
  closeFd(master_);
}

size_t Pty::unreadBySlave() const {
  int pending = 0;
  if (slave_ < 0 || ::ioctl(slave_, FIONREAD, &pending) != 0 || pending < 0) return 0;
  return static_cast<size_t>(pending);
}

size_t Pty::unreadByMaster() const {
  int pending = 0;
  if (master_ < 0 || ::ioctl(master_, FIONREAD, &pending) != 0 || pending < 0) return 0;
  return static_cast<size_t>(pending);
}

bool Pty::waitForMasterInput(int ms) const {
  if (master_ < 0) return false;
  pollfd fd = {master_, POLLIN, 0};
  int r;
  while ((r = ::poll(&fd, 1, ms)) < 0 && errno == EINTR) {
  }
  // A hang-up or error also makes poll() return 1; without POLLIN it does not count as input.
  return r > 0 && (fd.revents & POLLIN) != 0;
}

bool writeAll(int fd, std::span<const uint8_t> bytes, int wakeFd) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Reached only when the queue is full: while writes succeed, wakeFd is not looked at. Once
      // waiting, a readable wakeFd wins even if there is room again.
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
      const int r = ::poll(fds, wakeFd >= 0 ? 2 : 1, -1);
      if (r < 0 && errno != EINTR) return false;
      if (r > 0 && wakeFd >= 0 && (fds[1].revents & POLLIN)) return false;
      if (r > 0 && (fds[0].revents & (POLLERR | POLLNVAL))) return false;
      continue;
    }
    if (n == 0) errno = EIO;  // a zero-byte write of a non-empty buffer means no progress
    return false;
  }
  return true;
}

}  // namespace emu
