// Wave numbers and file-name lines as the commands read them.
#include "app/line_input.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace {

// Checks how a typed line becomes a 14-bit wave number, and how white space is cut from its ends.
// Reading stops at the first character that does not fit, so "16,384" gives 16, and a line without
// a number gives 0.
TEST(WaveNumber, ReadsLikeAtoiKeepingFourteenBits) {
  struct Case {
    std::string line;
    unsigned bits;
  } cases[] = {
      {"300", 300},      {"16384", 0},     {"16,384", 16},  {"", 0},        {"abc", 0},
      {"  42x", 42},     {"+7", 7},        {"-1", 0x3FFF},  {"\t 16383", 0x3FFF},
      {"1 2", 1},        {"- 5", 0},       {"007", 7},
  };
  for (const Case& c : cases) EXPECT_EQ(waveNumberBits(c.line), c.bits) << '"' << c.line << '"';
}

TEST(WaveNumber, AgreesWithAtoiAcrossIntsRange) {
  for (long v : {0L, 1L, 127L, 128L, 16385L, 99999L, 2147483647L, -2147483647L, -16384L, -300L}) {
    std::string s = std::to_string(v);
    // Masking the unsigned form wraps negative numbers: -300 becomes 16384 - 300 = 16084.
    EXPECT_EQ(waveNumberBits(s), static_cast<unsigned>(atoi(s.c_str())) & 0x3FFF) << s;
  }
}

TEST(WaveNumber, NumbersPastIntAreTakenModulo16384) {
  // 2^40 + 5 and a hundred thousand digits still give one defined value.
  EXPECT_EQ(waveNumberBits("1099511627781"), 5u);
  // 10^100000 is a multiple of 16384, so a hundred thousand nines, one less, leave 16383.
  EXPECT_EQ(waveNumberBits(std::string(100000, '9')), (16384u - 1u) % 16384u);
  EXPECT_EQ(waveNumberBits("-" + std::string(30, '0') + "1"), 0x3FFFu);
}

TEST(Trimmed, DropsLeadingAndTrailingWhiteSpaceOnly) {
  EXPECT_EQ(trimmed("  bank 1.syx \t"), "bank 1.syx");
  EXPECT_EQ(trimmed("   "), "");
  EXPECT_EQ(trimmed("a"), "a");
}

}  // namespace
