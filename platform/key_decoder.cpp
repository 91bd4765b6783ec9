#include "platform/key_decoder.h"

namespace {

// PC scan codes of the keys a musician may press by accident at a prompt.
constexpr int SCAN_UP = 0x48, SCAN_DOWN = 0x50, SCAN_LEFT = 0x4B, SCAN_RIGHT = 0x4D;
constexpr int SCAN_HOME = 0x47, SCAN_END = 0x4F, SCAN_PGUP = 0x49, SCAN_PGDN = 0x51;
constexpr int SCAN_INSERT = 0x52, SCAN_DELETE = 0x53;
constexpr int SCAN_F1 = 0x3B, SCAN_F11 = 0x85, SCAN_F12 = 0x86;

void setKey(DecodedKey* key, int prefix, int scan) {
  key->codes[0] = prefix;
  key->codes[1] = scan;
  key->count = 2;
}

// The letter that ends "ESC [ A" or "ESC O A".
bool letterKey(uint8_t letter, DecodedKey* key) {
  switch (letter) {
    case 'A': setKey(key, KEY_EXTENDED, SCAN_UP); return true;
    case 'B': setKey(key, KEY_EXTENDED, SCAN_DOWN); return true;
    case 'C': setKey(key, KEY_EXTENDED, SCAN_RIGHT); return true;
    case 'D': setKey(key, KEY_EXTENDED, SCAN_LEFT); return true;
    case 'H': setKey(key, KEY_EXTENDED, SCAN_HOME); return true;
    case 'F': setKey(key, KEY_EXTENDED, SCAN_END); return true;
    case 'P': case 'Q': case 'R': case 'S':
      setKey(key, KEY_FUNCTION, SCAN_F1 + (letter - 'P'));
      return true;
    default: return false;
  }
}

// The number of "ESC [ n ~" (VT220 style keys).
bool tildeKey(int number, DecodedKey* key) {
  switch (number) {
    case 1: case 7: setKey(key, KEY_EXTENDED, SCAN_HOME); return true;
    case 4: case 8: setKey(key, KEY_EXTENDED, SCAN_END); return true;
    case 2: setKey(key, KEY_EXTENDED, SCAN_INSERT); return true;
    case 3: setKey(key, KEY_EXTENDED, SCAN_DELETE); return true;
    case 5: setKey(key, KEY_EXTENDED, SCAN_PGUP); return true;
    case 6: setKey(key, KEY_EXTENDED, SCAN_PGDN); return true;
    case 11: case 12: case 13: case 14: case 15:
      setKey(key, KEY_FUNCTION, SCAN_F1 + (number - 11));
      return true;
    case 17: case 18: case 19: case 20: case 21:
      setKey(key, KEY_FUNCTION, SCAN_F1 + 5 + (number - 17));
      return true;
    case 23: setKey(key, KEY_EXTENDED, SCAN_F11); return true;
    case 24: setKey(key, KEY_EXTENDED, SCAN_F12); return true;
    default: return false;
  }
}

size_t decodeCsi(const uint8_t* bytes, size_t n, bool moreMayCome, DecodedKey* key) {
  // The Linux console sends F1 to F5 as "ESC [ [ A" to "ESC [ [ E".
  if (n >= 3 && bytes[2] == '[') {
    if (n < 4) return moreMayCome ? 0 : 3;
    if (bytes[3] >= 'A' && bytes[3] <= 'E') setKey(key, KEY_FUNCTION, SCAN_F1 + (bytes[3] - 'A'));
    return 4;
  }
  // Parameters and intermediates, then one final byte from 0x40 to 0x7E.
  int firstNumber = 0;
  bool inFirst = true;
  size_t i = 2;
  for (; i < n; ++i) {
    uint8_t b = bytes[i];
    if (b >= '0' && b <= '9') {
      if (inFirst && firstNumber < 1000) firstNumber = firstNumber * 10 + (b - '0');
    } else if (b >= 0x20 && b <= 0x3F) {
      inFirst = false;  // ';' and the modifier that follows it
    } else {
      break;
    }
  }
  if (i == n) return moreMayCome ? 0 : n;  // cut short: nothing to report
  uint8_t final = bytes[i];
  if (final == '~') {
    tildeKey(firstNumber, key);
  } else if (final >= 0x40 && final <= 0x7E) {
    letterKey(final, key);
  }
  // Any other byte ends a malformed sequence; it is dropped with it.
  return i + 1;
}

}  // namespace

size_t decodeKey(const uint8_t* bytes, size_t n, bool moreMayCome, DecodedKey* key) {
  key->count = 0;
  if (n == 0) return 0;
  if (bytes[0] != KEY_ESC) {
    key->codes[0] = bytes[0];
    key->count = 1;
    return 1;
  }
  if (n == 1) {
    if (moreMayCome) return 0;
    key->codes[0] = KEY_ESC;
    key->count = 1;
    return 1;
  }
  if (bytes[1] == '[') return decodeCsi(bytes, n, moreMayCome, key);
  if (bytes[1] == 'O') {
    if (n < 3) return moreMayCome ? 0 : 2;
    letterKey(bytes[2], key);
    return 3;
  }
  // Esc followed by an ordinary key: two keys.
  key->codes[0] = KEY_ESC;
  key->count = 1;
  return 1;
}

size_t controlSequenceRest(const uint8_t* bytes, size_t n, bool* ended) {
  for (size_t i = 0; i < n; ++i) {
    // As in decodeCsi: any byte that is no parameter or intermediate ends it.
    if (bytes[i] < 0x20 || bytes[i] > 0x3F) {
      *ended = true;
      return i + 1;
    }
  }
  *ended = false;
  return n;
}
