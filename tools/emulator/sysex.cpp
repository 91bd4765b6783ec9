/*
 * Turns a MIDI byte stream into whole SysEx messages and keeps message bytes in files. feed() is a
 * two-state machine, inside or outside a message, that gathers bytes in current_; splitSysex()
 * runs a whole buffer through it and copies out what current_ holds at each Completed. The file
 * functions loop until all bytes have moved and turn a failed call into a std::system_error;
 * writeFile() and appendFile() differ only in the open flag they hand to putFile().
 */
#include "emulator/sysex.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace emu {

SysexAssembler::Event SysexAssembler::feed(uint8_t b) {
  // Leaves the state alone, so F0 41 F8 10 F7 comes out as F0 41 10 F7.
  if (isRealTime(b)) return Event::None;
  if (b == kSysexStart) {
    const bool aborted = inMessage_;
    current_.assign(1, b);
    inMessage_ = true;
    return aborted ? Event::Aborted : Event::Started;
  }
  if (!inMessage_) return Event::None;  // running data or a stray F7
  if (b == kSysexEnd) {
    current_.push_back(b);
    inMessage_ = false;
    return Event::Completed;
  }
  // F0 and F7 were handled above, so this status byte cuts the message short; it is not stored.
  if (isStatus(b)) {
    inMessage_ = false;
    current_.clear();
    return Event::Aborted;
  }
  current_.push_back(b);
  return Event::None;
}

void SysexAssembler::reset() {
  current_.clear();
  inMessage_ = false;
}

std::vector<Bytes> splitSysex(std::span<const uint8_t> stream) {
  std::vector<Bytes> out;
  SysexAssembler assembler;
  for (uint8_t b : stream) {
    if (assembler.feed(b) == SysexAssembler::Event::Completed) out.push_back(assembler.message());
  }
  return out;
}

Bytes joinMessages(const std::vector<Bytes>& messages) {
  Bytes out;
  for (const auto& m : messages) out.insert(out.end(), m.begin(), m.end());
  return out;
}

namespace {

std::system_error fileError(const char* what, const std::string& path) {
  return std::system_error(errno, std::generic_category(), std::string(what) + " " + path);
}

void writeAllToFile(int fd, std::span<const uint8_t> bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Built before close(), which may overwrite the errno it reads.
      const auto error = fileError("cannot write", path);
      ::close(fd);
      throw error;
    }
    // write() may take only part of the span; the rest goes round again.
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) throw fileError("cannot close", path);
}

void putFile(const std::string& path, std::span<const uint8_t> bytes, int flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  if (fd < 0) throw fileError("cannot open", path);
  writeAllToFile(fd, bytes, path);
}

}  // namespace

Bytes readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw fileError("cannot open", path);
  Bytes out;
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const auto error = fileError("cannot read", path);
      ::close(fd);
      throw error;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

void writeFile(const std::string& path, std::span<const uint8_t> bytes) {
  putFile(path, bytes, O_TRUNC);
}

void appendFile(const std::string& path, std::span<const uint8_t> bytes) {
  putFile(path, bytes, O_APPEND);
}

std::string hex(std::span<const uint8_t> bytes, size_t max) {
  std::string out;
  char buf[8];
  // With max 2, F0 41 10 gives "F0 41 ... (3 bytes)": the count is that of the whole input.
  for (size_t i = 0; i < bytes.size() && i < max; ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
    out += buf;
  }
  if (bytes.size() > max) out += " ... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

}  // namespace emu
