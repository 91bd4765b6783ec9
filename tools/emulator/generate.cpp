/*
 * Fills test dumps from a seeded xorshift generator, so equal arguments give equal bytes. Both
 * builders start their own Prng from startValue, which means that calls share no state and can be
 * repeated in any order.
 */
#include "emulator/generate.h"

#include <stdexcept>

namespace emu {

// xorshift never leaves zero, so zero is mapped to a fixed non-zero state.
Prng::Prng(uint32_t startValue) : state_(startValue ? startValue : 0x9E3779B9u) {}

uint32_t Prng::next() {
  state_ ^= state_ << 13;
  state_ ^= state_ >> 17;
  state_ ^= state_ << 5;
  return state_;
}

Bytes plainBank(size_t totalBytes, size_t messageSize, uint32_t startValue) {
  constexpr size_t kFrame = 3;  // F0 7D ... F7
  if (totalBytes < kFrame || messageSize < kFrame)
    throw std::invalid_argument("a plain SysEx message needs at least 3 bytes");
  // 600 bytes in 256-byte messages give 256, 256 and 88; 514 leave 2, too short for a frame, so
  // the second message grows to 258. A total below messageSize starts with count 0 and ends as one
  // message.
  size_t count = totalBytes / messageSize;
  size_t lastSize = totalBytes % messageSize;
  if (lastSize == 0) {
    lastSize = messageSize;
  } else if (lastSize < kFrame) {
    lastSize += messageSize;  // count >= 1 here, since totalBytes >= 3
  } else {
    ++count;
  }
  Prng prng(startValue);
  Bytes out;
  out.reserve(totalBytes);
  for (size_t i = 0; i < count; ++i) {
    const size_t size = i + 1 == count ? lastSize : messageSize;
    out.push_back(kSysexStart);
    out.push_back(0x7D);
    for (size_t j = kFrame; j < size; ++j) out.push_back(prng.next7());
    out.push_back(kSysexEnd);
  }
  return out;
}

Bytes rolandPatchBank(size_t packets, uint32_t startValue, size_t packetSize) {
  Prng prng(startValue);
  Bytes out(packets * packetSize);
  for (auto& b : out) b = prng.next7();
  return out;
}

}  // namespace emu
