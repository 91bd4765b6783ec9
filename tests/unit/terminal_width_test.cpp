// The cut of /M's lines to a terminal's width: whole characters, the line
// ends kept, nothing cut where the width is not known.
#include "app/terminal_width.h"

#include <gtest/gtest.h>

namespace {

struct FitCase {
  const char* text;
  size_t columns;
  const char* fitted;
};

TEST(FitToColumns, CutsEachLineToTheWidthAndNeverInsideAUtf8Character) {
  const FitCase cases[] = {
      {"abcdef\n", 4, "abcd\n"},
      {"abc\n", 3, "abc\n"},
      {"ab\nabcdef\n\n", 3, "ab\nabc\n\n"},
      {"abcdef", 2, "ab"},  // a line not yet ended
      // Two-, three- and four-byte characters count as one column each.
      {"\xC3\xA9t\xC3\xA9 d\xC3\xA9j\xC3\xA0\n", 3, "\xC3\xA9t\xC3\xA9\n"},
      {"a\xE2\x80\x94" "bc\n", 2, "a\xE2\x80\x94\n"},
      {"\xF0\x9F\x8E\xB9\xF0\x9F\x8E\xB9\n", 1, "\xF0\x9F\x8E\xB9\n"},
      {"abcdef\n", 0, "abcdef\n"},
  };
  for (const FitCase& c : cases) EXPECT_EQ(fitToColumns(c.text, c.columns), c.fitted) << c.text << " to " << c.columns;
}

}  // namespace
