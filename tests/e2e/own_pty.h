// A pseudo-terminal of the test's own as the program's MIDI port, shared by
// the start-up, /V and /N checks.
#pragma once

#include "e2e_support.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace e2e {

// A pseudo-terminal of the test's own, for the cases the emulator cannot
// show: a far end that never reads, and packet mode, in which the kernel
// tells the master side when the program flushes its port.
class OwnPty {
 public:
  explicit OwnPty(bool packetMode) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      ADD_FAILURE() << "no pseudo-terminal: " << strerror(errno);
      return;
    }
    path_ = ptsname(master_);
    // Held open so the slave keeps its settings between the program's opens.
    slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
      ADD_FAILURE() << path_ << ": " << strerror(errno);
      return;
    }
    emu::makeRaw(slave_);
    int on = packetMode ? 1 : 0;
    if (ioctl(master_, TIOCPKT, &on) != 0) ADD_FAILURE() << "TIOCPKT: " << strerror(errno);
  }
  ~OwnPty() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  OwnPty(const OwnPty&) = delete;
  OwnPty& operator=(const OwnPty&) = delete;

  std::string portOption() const { return "/D" + path_; }

  // Packet mode: the control flags (TIOCPKT_FLUSHREAD, ...) reported so far.
  int takeControlFlags() {
    int flags = 0;
    uint8_t buffer[4096];
    for (;;) {
      ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) return flags;
      if (buffer[0] != TIOCPKT_DATA) flags |= buffer[0];
    }
  }

  // Everything the program has written that is still in the pty.
  emu::Bytes readAll() {
    emu::Bytes bytes;
    uint8_t buffer[4096];
    ssize_t n;
    while ((n = read(master_, buffer, sizeof buffer)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    return bytes;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

}  // namespace e2e
