// The key decoder: every byte becomes a key or part of one, however the
// terminal splits what it sends.
#include "properties.h"

#include "platform/key_decoder.h"
#include "properties/report.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzprops {
namespace {

// Keys as a flat list: the number of codes, then the codes, per key.
using KeyList = std::vector<int>;

std::string checkOneKey(const DecodedKey& key, const uint8_t* bytes, size_t used) {
  auto where = [&] { return "key from " + hex(bytes, used) + ": "; };
  if (key.count < 0 || key.count > 2) return where() + "count " + std::to_string(key.count);
  for (int i = 0; i < key.count; ++i)
    if (key.codes[i] < 0 || key.codes[i] > 255) return where() + "code " + std::to_string(key.codes[i]);
  if (key.count == 2 && key.codes[0] != KEY_FUNCTION && key.codes[0] != KEY_EXTENDED)
    return where() + "two codes starting with " + std::to_string(key.codes[0]);
  // A key of one code is always a byte just as it came.
  if (key.count == 1 && (used != 1 || key.codes[0] != bytes[0])) return where() + "one code from a sequence";
  if (key.count == 0 && bytes[0] != KEY_ESC) return where() + "no key from a byte that starts no sequence";
  return "";
}

void appendKey(const DecodedKey& key, KeyList* keys) {
  keys->push_back(key.count);
  for (int i = 0; i < key.count && i < 2; ++i) keys->push_back(key.codes[i]);
}

}  // namespace

std::string checkKeyDecoder(const uint8_t* data, size_t size) {
  // All of it at once, nothing more to come.
  KeyList whole;
  bool anyEsc = false;
  for (size_t at = 0; at < size;) {
    DecodedKey key;
    size_t used = decodeKey(data + at, size - at, false, &key);
    if (used == 0 || used > size - at)
      return "at " + std::to_string(at) + ": used " + std::to_string(used) + " of " + std::to_string(size - at) +
             " bytes with nothing more to come";
    if (std::string f = checkOneKey(key, data + at, used); !f.empty()) return f;
    appendKey(key, &whole);
    at += used;
  }
  for (size_t i = 0; i < size; ++i) anyEsc = anyEsc || data[i] == KEY_ESC;
  if (!anyEsc) {
    KeyList plain;
    for (size_t i = 0; i < size; ++i) plain.insert(plain.end(), {1, data[i]});
    if (whole != plain) return "bytes without Esc did not decode to themselves";
  }

  // The same bytes arriving one at a time, the decoder waiting whenever a
  // sequence may go on: a terminal splits its output anywhere, and where it
  // split must not change the keys.
  KeyList streamed;
  size_t at = 0;
  for (size_t arrived = 1; arrived <= size; ++arrived) {
    while (at < arrived) {
      DecodedKey key;
      size_t used = decodeKey(data + at, arrived - at, true, &key);
      if (used > arrived - at) return "at " + std::to_string(at) + ": used more bytes than had arrived";
      if (used == 0) {
        if (data[at] != KEY_ESC) return "at " + std::to_string(at) + ": waited for more after a plain byte";
        // What waits for more is one unfinished sequence: if nothing more
        // comes, all of it goes, leaving no stray characters behind.
        DecodedKey last;
        size_t usedAtEnd = decodeKey(data + at, arrived - at, false, &last);
        if (usedAtEnd != arrived - at)
          return "unfinished sequence " + hex(data + at, arrived - at) + " used " + std::to_string(usedAtEnd) +
                 " bytes when nothing more came";
        break;
      }
      if (std::string f = checkOneKey(key, data + at, used); !f.empty()) return f;
      appendKey(key, &streamed);
      at += used;
    }
  }
  while (at < size) {
    DecodedKey key;
    size_t used = decodeKey(data + at, size - at, false, &key);
    if (used == 0 || used > size - at) return "at the end: used " + std::to_string(used);
    appendKey(key, &streamed);
    at += used;
  }
  if (streamed != whole) return "keys differ when the bytes arrive one at a time";
  return "";
}

}  // namespace fuzzprops
