// The line editor's keys on their own, where the terminal would only show
// the same: the terminal's kill and word-erase characters, UTF-8
// characters moved over and erased whole, the end-of-file character, and
// keys that mean nothing in a line. The keys at a real prompt are in
// line_editing_e2e_test.cpp.
#include "platform/key_decoder.h"
#include "platform/line_editor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Drives the line editor key by key without a terminal and checks the three things a key can
// change: the line, the cursor and the characters sent to the screen. Each table case starts an
// editor with some text, sends its keys through lineEditKey and compares all three at the end. The
// last test covers the keys that end a line.
constexpr int LEFT = 0x4B, RIGHT = 0x4D, UP = 0x48, DOWN = 0x50, F1 = 0x3B;

// A scan of -1 marks a key that has no second code; cursor() and the function key case fill it in.
struct Key {
  int code;
  int scan = -1;
};
Key cursor(int scan) { return {KEY_EXTENDED, scan}; }
std::vector<Key> text(const std::string& s) {
  std::vector<Key> keys;
  // Going through unsigned char keeps UTF-8 bytes positive: 0xC3 becomes 195, where a signed char
  // would give -61. Each byte is a key of its own, so one character may take several.
  for (unsigned char c : s) keys.push_back({c});
  return keys;
}

struct EditorCase {
  const char* name;
  std::string typed;  // before the first editing key
  std::vector<Key> keys;
  std::string line;
  size_t cursor;
  std::string screen;
};

void PrintTo(const EditorCase& c, std::ostream* out) { *out << c.name; }

class LineEditorKeys : public ::testing::TestWithParam<EditorCase> {};

TEST_P(LineEditorKeys, LeaveTheLineAndTheScreenAsTheyShould) {
  const EditorCase& c = GetParam();
  LineEditor editor;
  // The cursor starts behind the given text, which is why the cases move left first to edit inside
  // it.
  lineEditBegin(&editor, c.typed, "> ", nullptr, false);
  std::string screen;
  // The output of all keys gathers in one string, so a key that does nothing must add nothing to
  // it.
  for (const Key& key : c.keys) EXPECT_EQ(lineEditKey(&editor, key.code, key.scan, LineEditKeys{}, &screen), LINE_EDIT_GOING);
  EXPECT_EQ(editor.line, c.line);
  EXPECT_EQ(editor.cursor, c.cursor);
  EXPECT_EQ(screen, c.screen);
}

std::vector<Key> operator+(std::vector<Key> a, const std::vector<Key>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The cursor field counts bytes, the screen moves count columns. In the kill case two Lefts bring
// the cursor of the 12-byte line to 10; 0x15 then goes back 10 columns, draws the remaining "yx",
// clears the rest and steps back 2. In the typed UTF-8 case the byte 0xC3 alone draws nothing;
// with 0xA4 the character appears, and the cursor stands at 3: one byte for b, two for the new
// character.
INSTANTIATE_TEST_SUITE_P(
    LineEditor, LineEditorKeys,
    ::testing::Values(
        EditorCase{"KillErasesBeforeTheCursor", "old/name.syx", std::vector<Key>{cursor(LEFT), cursor(LEFT), {0x15}},
                   "yx", 0, "\b\b\x1b[10Dyx\x1b[K\x1b[2D"},
        EditorCase{"WordEraseStopsAtASlash", "dumps/bank.syx", std::vector<Key>{{0x17}}, "dumps/", 6,
                   "\x1b[8D\x1b[K"},
        EditorCase{"Utf8CharacterIsOneColumnAndGoesWhole", "b\xC3\xA4nk",
                   std::vector<Key>{cursor(LEFT), cursor(LEFT), cursor(LEFT), {0x7F}}, "\xC3\xA4nk", 0,
                   "\b\b\b\x1b[1D\xC3\xA4nk\x1b[K\x1b[3D"},
        EditorCase{"Utf8TypedMidLineIsDrawnWhenWhole", "bnk", std::vector<Key>{cursor(LEFT), cursor(LEFT)} + text("\xC3\xA4"),
                   "b\xC3\xA4nk", 3, "\b\b\xC3\xA4nk\x1b[K\x1b[2D"},
        EditorCase{"RightAtTheEndAndLeftAtTheStartDoNothing", "", std::vector<Key>{cursor(RIGHT), cursor(LEFT)}, "", 0,
                   ""},
        EditorCase{"FunctionKeysEscAndControlCharactersAreNoText", "a",
                   std::vector<Key>{{KEY_FUNCTION, F1}, {KEY_ESC}, {0x01}, {'\t'}}, "a", 1, ""},
        EditorCase{"UpWithoutHistoryDoesNothing", "a", std::vector<Key>{cursor(UP), cursor(DOWN)}, "a", 1, ""}),
    [](const ::testing::TestParamInfo<EditorCase>& p) { return std::string(p.param.name); });

TEST(LineEditor, EnterEndsTheLineAndEndOfFileOnlyAnEmptyOne) {
  LineEditor editor;
  std::string screen;
  lineEditBegin(&editor, "ab", "", nullptr, false);
  // On a line with text the end-of-file character neither ends it nor draws anything: the screen
  // below holds just the newline from Enter.
  EXPECT_EQ(lineEditKey(&editor, 0x04, -1, LineEditKeys{}, &screen), LINE_EDIT_GOING);
  EXPECT_EQ(lineEditKey(&editor, '\n', -1, LineEditKeys{}, &screen), LINE_EDIT_DONE);
  EXPECT_EQ(screen, "\n");
  // Beginning again on the same editor replaces the finished line with an empty one, where 0x04
  // gives up.
  lineEditBegin(&editor, "", "", nullptr, false);
  EXPECT_EQ(lineEditKey(&editor, 0x04, -1, LineEditKeys{}, &screen), LINE_EDIT_GIVEN_UP);
}

}  // namespace
