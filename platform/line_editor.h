// Editing a line at a prompt once an editing key has been typed: Left and
// Right (and Home, End, Delete) move and delete in the line, Up and Down
// bring back the lines given before, Tab completes a file name. Until such
// a key comes the terminal's own line mode reads the line, so a name typed
// without one echoes exactly as the terminal echoes it (console_input.cpp
// hands over at the first editing key). Each key gives the bytes that
// show its effect; only an editing key redraws the line.
//
// Pure logic on strings, apart from the directory read for Tab.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct LineEditor {
  std::string line;
  size_t cursor = 0;   // a byte offset into line, at the start of a character
  std::string prompt;  // what stands before the line on its row, for a redraw
  // The lines given before, oldest first, for Up and Down; none: no recall.
  const std::vector<std::string>* history = nullptr;
  size_t recalled = 0;      // the history entry shown; history->size(): the line being typed
  std::string unfinished;   // the line being typed, kept while an older one is shown
  bool completeFiles = false;  // Tab completes a file name
  std::string partial;         // the first bytes of a UTF-8 character still coming
};

enum LineEditEnd { LINE_EDIT_GOING, LINE_EDIT_DONE, LINE_EDIT_GIVEN_UP };

// A key as console_input decodes it: code, and for a cursor or function
// key (code KEY_EXTENDED or KEY_FUNCTION) its scan code, else -1. The
// terminal's erase, kill and word-erase characters come in `erase`,
// `kill`, `wordErase`, and its end-of-file character in `endOfFile`.
struct LineEditKeys {
  int erase = 0x7F;
  int kill = 0x15;
  int wordErase = 0x17;
  int endOfFile = 0x04;
};

// Starts editing the line typed so far, the cursor at its end.
void lineEditBegin(LineEditor* editor, const std::string& typed, const std::string& prompt,
                   const std::vector<std::string>* history, bool completeFiles);
// Applies one key; appends what the terminal must show to *screen. DONE
// at Enter (the line end is in *screen), GIVEN_UP at the end-of-file
// character on an empty line (the prompt's input ended, as Ctrl-D does in
// the terminal's line mode).
LineEditEnd lineEditKey(LineEditor* editor, int code, int scan, const LineEditKeys& keys, std::string* screen);
// The whole row drawn again: the prompt, the line, the cursor in place.
std::string lineEditRedraw(const LineEditor& editor);
