// Bytes written as a list of numbers, such as {0xF0, 0x41, 0x10}, in the
// tests that spell out what goes on the wire.
#pragma once

#include "emulator/sysex.h"

#include <cstdint>
#include <initializer_list>

namespace e2e {

inline emu::Bytes bytesOf(std::initializer_list<int> values) {
  emu::Bytes bytes;
  for (int v : values) bytes.push_back(static_cast<uint8_t>(v));
  return bytes;
}

}  // namespace e2e
