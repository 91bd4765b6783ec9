// Made-up dump contents, deterministic so a test can build the same bytes
// again and compare them with what the program saved.
#pragma once

#include <cstdint>

#include "emulator/sysex.h"

namespace emu {

// xorshift32: tiny, fast enough for 16 MiB, and the same on every machine.
class Prng {
 public:
  explicit Prng(uint32_t startValue);
  uint32_t next();
  uint8_t next7() { return static_cast<uint8_t>(next() >> 25); }

 private:
  uint32_t state_;
};

// Plain SysEx messages F0 7D <7-bit data> F7 (7D: the non-commercial ID, so
// no real instrument mistakes them for its own). The stream is exactly
// `totalBytes` long and each message `messageSize` bytes, except that the
// last takes the remainder, or grows by it when the remainder is too short
// for a message of its own. Throws std::invalid_argument below 3 bytes.
Bytes plainBank(size_t totalBytes, size_t messageSize, uint32_t startValue = 1);

// The 7-bit data of a Roland patch bank: `packets` DAT packets of
// `packetSize` bytes each.
Bytes rolandPatchBank(size_t packets, uint32_t startValue = 1, size_t packetSize = 256);

}  // namespace emu
