// The pseudo-terminal that stands in for the instrument's MIDI cable. The
// program opens the slave side as if it were a serial MIDI interface; the
// emulator works the master side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace emu {

class Pty {
 public:
  // Throws std::system_error when no pty can be had.
  Pty();
  // Works a pty someone else made (an emulated ALSA port): the master is
  // duplicated, the slave opened at slavePath.
  Pty(int master, const std::string& slavePath);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // Non-blocking, so a full slave input queue never wedges a writer that
  // should be stopping.
  int master() const { return master_; }
  const std::string& slavePath() const { return slavePath_; }
  bool isOpen() const { return master_ >= 0; }

  // Closing the master is what the program sees as the cable being pulled.
  void close();

  // Bytes written to the master that the program has not read yet.
  size_t unreadBySlave() const;
  // Bytes the program has written that wait to be read from the master.
  size_t unreadByMaster() const;
  // Waits up to ms for bytes the program wrote to reach the master, and
  // says whether they have.
  bool waitForMasterInput(int ms) const;

 private:
  int master_ = -1;
  // Kept open for the pty's whole life: otherwise each time the program
  // closes its last slave fd the master reads EIO and polls POLLHUP, and the
  // slave's termios settings are lost.
  int slave_ = -1;
  std::string slavePath_;
};

// Raw byte transport: 8 data bits, no parity, no CR/LF translation, no
// XON/XOFF, no echo, no signal characters; reads return as soon as one byte
// is there. MIDI bytes such as 0x03, 0x0D, 0x11, 0x13 would otherwise be
// eaten or rewritten by the line discipline. Throws std::system_error.
void makeRaw(int fd);

// Writes every byte, waiting in poll() while the fd is full. Returns false
// when a write fails (errno tells why) or when `wakeFd` (an eventfd, or -1)
// becomes readable, which is how a stopping instrument interrupts a writer.
bool writeAll(int fd, std::span<const uint8_t> bytes, int wakeFd);

}  // namespace emu
