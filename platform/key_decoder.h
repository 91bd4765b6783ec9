// Turns the escape sequences that Linux terminals send for cursor and
// function keys into PC key codes: 0xE0 then the scan code for cursor keys
// and F11/F12, 0x00 then the scan code for F1 to F10.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int KEY_ESC = 27;
constexpr int KEY_EXTENDED = 0xE0;
constexpr int KEY_FUNCTION = 0x00;

struct DecodedKey {
  int codes[2];
  int count;  // 0: the bytes were a sequence with no key behind it
};

// Decodes the key at the start of bytes[0..n). Returns how many bytes it
// used, or 0 when the bytes are the start of a sequence and more may come
// (only when moreMayCome). With moreMayCome false every input gives a key
// or is consumed.
size_t decodeKey(const uint8_t* bytes, size_t n, bool moreMayCome, DecodedKey* key);
// For a control sequence ("ESC [" ...) whose start was dropped: how many of
// bytes[0..n) still belong to it (parameters, intermediates and the final
// byte). *ended once its last byte is among them.
size_t controlSequenceRest(const uint8_t* bytes, size_t n, bool* ended);
