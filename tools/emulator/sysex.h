// Byte-level helpers shared by every part of the emulator: the byte and
// clock types, SysEx message assembly and .syx file access.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace emu {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

constexpr uint8_t kSysexStart = 0xF0;
constexpr uint8_t kSysexEnd = 0xF7;
constexpr uint8_t kTimingClock = 0xF8;
constexpr uint8_t kActiveSensing = 0xFE;

// Real-time bytes may appear anywhere, even inside a SysEx message, and must
// not disturb it.
constexpr bool isRealTime(uint8_t b) { return b >= 0xF8; }
constexpr bool isStatus(uint8_t b) { return (b & 0x80) != 0; }

// Assembles SysEx messages from a byte stream the way a MIDI receiver does:
// real-time bytes are skipped, any other status byte (or a new F0) ends an
// unfinished message, which is then thrown away.
class SysexAssembler {
 public:
  enum class Event { None, Started, Completed, Aborted };

  // One byte in; `Completed` means message() now holds a whole F0..F7
  // message. A new F0 inside a message reports `Aborted` for the old one and
  // has already started the new one.
  Event feed(uint8_t b);

  const Bytes& message() const { return current_; }
  bool inMessage() const { return inMessage_; }
  void reset();

 private:
  Bytes current_;
  bool inMessage_ = false;
};

// Complete messages of a stream, by the same rules as SysexAssembler.
std::vector<Bytes> splitSysex(std::span<const uint8_t> stream);
Bytes joinMessages(const std::vector<Bytes>& messages);

// File access for .syx dumps. All of them throw std::system_error naming the
// path, since a missing dump file is a usage error the caller must report.
Bytes readFile(const std::string& path);
void writeFile(const std::string& path, std::span<const uint8_t> bytes);
void appendFile(const std::string& path, std::span<const uint8_t> bytes);

// "F0 41 10 ..." for log lines and test failure output; long inputs are
// shortened after `max` bytes.
std::string hex(std::span<const uint8_t> bytes, size_t max = 48);

}  // namespace emu
