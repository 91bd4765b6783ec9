// Terminal escape sequences become the PC key codes the commands expect.
#include "platform/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds raw terminal bytes to decodeKey and compares the key codes that come out. decodeAll calls
// it again and again, moving on by the number of bytes used, so a string holding several keys
// becomes one flat list of codes. The tests cover sequences with two codes, an Esc that may be the
// start of something longer, and sequences no key belongs to.
struct KeyCase {
  std::string bytes;
  std::vector<int> codes;
};

std::vector<int> decodeAll(const std::string& s, bool moreMayCome) {
  std::vector<int> codes;
  size_t at = 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
  while (at < s.size()) {
    DecodedKey key;
    size_t used = decodeKey(p + at, s.size() - at, moreMayCome, &key);
    // Zero bytes used means the decoder wants more input; without the break the loop would try the
    // same bytes for ever.
    if (used == 0) break;
    // The count can be 0 although bytes were used, as for a swallowed sequence, and then nothing
    // is added.
    for (int i = 0; i < key.count; ++i) codes.push_back(key.codes[i]);
    at += used;
  }
  return codes;
}

TEST(KeyDecoder, CursorAndFunctionKeysGiveTwoCodes) {
  // Several sequences may mean one key: \x1b[A, \x1bOA and \x1b[1;5A all give 0xE0, 0x48, so the
  // modifier in the last is dropped.
  const KeyCase cases[] = {
      {"\x1b[A", {0xE0, 0x48}},  {"\x1b[B", {0xE0, 0x50}},   {"\x1b[D", {0xE0, 0x4B}},
      {"\x1b[C", {0xE0, 0x4D}},  {"\x1bOA", {0xE0, 0x48}},   {"\x1b[H", {0xE0, 0x47}},
      {"\x1b[F", {0xE0, 0x4F}},  {"\x1b[1~", {0xE0, 0x47}},  {"\x1b[4~", {0xE0, 0x4F}},
      {"\x1b[5~", {0xE0, 0x49}}, {"\x1b[6~", {0xE0, 0x51}},  {"\x1b[2~", {0xE0, 0x52}},
      {"\x1b[3~", {0xE0, 0x53}}, {"\x1bOP", {0x00, 0x3B}},   {"\x1bOS", {0x00, 0x3E}},
      {"\x1b[15~", {0x00, 0x3F}}, {"\x1b[21~", {0x00, 0x44}}, {"\x1b[23~", {0xE0, 0x85}},
      {"\x1b[24~", {0xE0, 0x86}}, {"\x1b[[A", {0x00, 0x3B}}, {"\x1b[1;5A", {0xE0, 0x48}},
  };
  // substr(1) leaves the Esc out of the failure message, so that printing it does not move the
  // cursor.
  for (const KeyCase& c : cases) EXPECT_EQ(decodeAll(c.bytes, false), c.codes) << c.bytes.substr(1);
}

TEST(KeyDecoder, LoneEscIsEscOnlyWhenNothingMoreCanCome) {
  DecodedKey key;
  const uint8_t esc[] = {0x1B};
  EXPECT_EQ(decodeKey(esc, 1, true, &key), 0u);  // wait for the rest
  EXPECT_EQ(decodeKey(esc, 1, false, &key), 1u);
  ASSERT_EQ(key.count, 1);
  EXPECT_EQ(key.codes[0], 27);
  const uint8_t partial[] = {0x1B, '[', '1'};
  EXPECT_EQ(decodeKey(partial, 3, true, &key), 0u);
}

TEST(KeyDecoder, OrdinaryKeysAndUnknownSequences) {
  // The literal is split because \x1bb would be read as one hexadecimal escape.
  EXPECT_EQ(decodeAll("a\x1b" "b", false), (std::vector<int>{'a', 27, 'b'}));
  // An unknown sequence is swallowed whole: no Esc, no stray letters.
  EXPECT_EQ(decodeAll("\x1b[200~x", false), (std::vector<int>{'x'}));
  EXPECT_EQ(decodeAll("\x1b[Z", false), (std::vector<int>{}));
  // The length is given because the leading NUL would otherwise end the string at once.
  EXPECT_EQ(decodeAll(std::string("\x00\x7f\r", 3), false), (std::vector<int>{0, 0x7F, '\r'}));
}

}  // namespace
