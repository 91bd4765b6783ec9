#include "platform/line_editor.h"

#include "platform/key_decoder.h"

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>

namespace {

// PC scan codes, as key_decoder.cpp gives them.
constexpr int SCAN_UP = 0x48, SCAN_DOWN = 0x50, SCAN_LEFT = 0x4B, SCAN_RIGHT = 0x4D;
constexpr int SCAN_HOME = 0x47, SCAN_END = 0x4F, SCAN_DELETE = 0x53;

// ANSI: erase to the end of the row; move the cursor n columns left.
const char* const ERASE_TO_END = "\x1b[K";
std::string cursorLeft(size_t columns) { return columns == 0 ? "" : "\x1b[" + std::to_string(columns) + "D"; }

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// UTF-8: one character is one column here; its bytes move together.
size_t previousStart(const std::string& s, size_t at) {
  if (at == 0) return 0;
  do --at;
  while (at > 0 && isContinuation(static_cast<unsigned char>(s[at])));
  return at;
}
size_t nextStart(const std::string& s, size_t at) {
  if (at >= s.size()) return s.size();
  do ++at;
  while (at < s.size() && isContinuation(static_cast<unsigned char>(s[at])));
  return at;
}
size_t columns(const std::string& s, size_t from, size_t to) {
  size_t n = 0;
  for (size_t i = from; i < to; ++i)
    if (!isContinuation(static_cast<unsigned char>(s[i]))) ++n;
  return n;
}

// The tail from the cursor drawn again, the row cleared after it, and the
// cursor put back where it was.
std::string tailFromCursor(const LineEditor& e) {
  return e.line.substr(e.cursor) + ERASE_TO_END + cursorLeft(columns(e.line, e.cursor, e.line.size()));
}

void showRecalled(LineEditor* e, size_t entry, std::string* screen) {
  if (e->recalled == e->history->size()) e->unfinished = e->line;
  e->recalled = entry;
  e->line = entry == e->history->size() ? e->unfinished : (*e->history)[entry];
  e->cursor = e->line.size();
  *screen += lineEditRedraw(*e);
}

// The names in the directory of `typed` that begin as its last component
// does; hidden ones only when that begins with ".". Directories end in "/".
std::vector<std::string> fileCandidates(const std::string& typed, std::string* directoryPart) {
  const size_t slash = typed.rfind('/');
  *directoryPart = slash == std::string::npos ? std::string() : typed.substr(0, slash + 1);
  const std::string start = slash == std::string::npos ? typed : typed.substr(slash + 1);
  const std::string directory = directoryPart->empty() ? "." : *directoryPart;
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name.compare(0, start.size(), start) != 0) continue;
    if (name[0] == '.' && (start.empty() || start[0] != '.')) continue;
    struct stat st;
    const bool isDirectory = stat((directory + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    names.push_back(isDirectory ? name + "/" : name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Tab: the name before the cursor is completed as far as the files allow;
// where they part, they are listed below and the row is drawn again.
void completeFileName(LineEditor* e, std::string* screen) {
  std::string directoryPart;
  const std::string typed = e->line.substr(0, e->cursor);
  const std::vector<std::string> names = fileCandidates(typed, &directoryPart);
  if (names.empty()) {
    *screen += lineEditRedraw(*e);
    return;
  }
  std::string common = names.front();
  for (const std::string& name : names) {
    size_t same = 0;
    while (same < common.size() && same < name.size() && common[same] == name[same]) ++same;
    common.resize(same);
  }
  const std::string completed = directoryPart + common;
  if (completed.size() > typed.size()) {
    e->line = completed + e->line.substr(e->cursor);
    e->cursor = completed.size();
  } else if (names.size() > 1) {
    *screen += "\n";
    for (size_t i = 0; i < names.size(); ++i) *screen += (i == 0 ? "" : "  ") + names[i];
    *screen += "\n";
  }
  *screen += lineEditRedraw(*e);
}

void insertText(LineEditor* e, const std::string& text, std::string* screen) {
  e->line.insert(e->cursor, text);
  e->cursor += text.size();
  *screen += text;
  if (e->cursor < e->line.size()) *screen += tailFromCursor(*e);
}

// Removes line[from, to) with the cursor at `to`, moving it to `from`.
void eraseBefore(LineEditor* e, size_t from, std::string* screen) {
  if (from == e->cursor) return;
  *screen += cursorLeft(columns(e->line, from, e->cursor));
  e->line.erase(from, e->cursor - from);
  e->cursor = from;
  *screen += tailFromCursor(*e);
}

LineEditEnd editingKey(LineEditor* e, int scan, std::string* screen) {
  switch (scan) {
    case SCAN_LEFT:
      if (e->cursor > 0) {
        e->cursor = previousStart(e->line, e->cursor);
        *screen += "\b";
      }
      break;
    case SCAN_RIGHT:
      if (e->cursor < e->line.size()) {
        const size_t next = nextStart(e->line, e->cursor);
        *screen += e->line.substr(e->cursor, next - e->cursor);
        e->cursor = next;
      }
      break;
    case SCAN_HOME:
      *screen += cursorLeft(columns(e->line, 0, e->cursor));
      e->cursor = 0;
      break;
    case SCAN_END:
      *screen += e->line.substr(e->cursor);
      e->cursor = e->line.size();
      break;
    case SCAN_DELETE:
      if (e->cursor < e->line.size()) {
        e->line.erase(e->cursor, nextStart(e->line, e->cursor) - e->cursor);
        *screen += tailFromCursor(*e);
      }
      break;
    case SCAN_UP:
      if (e->history != nullptr && e->recalled > 0) showRecalled(e, e->recalled - 1, screen);
      break;
    case SCAN_DOWN:
      if (e->history != nullptr && e->recalled < e->history->size()) showRecalled(e, e->recalled + 1, screen);
      break;
    default: break;  // a function key means nothing in a line
  }
  return LINE_EDIT_GOING;
}

}  // namespace

void lineEditBegin(LineEditor* editor, const std::string& typed, const std::string& prompt,
                   const std::vector<std::string>* history, bool completeFiles) {
  *editor = LineEditor{};
  editor->line = typed;
  editor->cursor = typed.size();
  editor->prompt = prompt;
  editor->history = history;
  editor->recalled = history != nullptr ? history->size() : 0;
  editor->completeFiles = completeFiles;
}

std::string lineEditRedraw(const LineEditor& editor) {
  return "\r" + editor.prompt + editor.line + ERASE_TO_END +
         cursorLeft(columns(editor.line, editor.cursor, editor.line.size()));
}

LineEditEnd lineEditKey(LineEditor* e, int code, int scan, const LineEditKeys& keys, std::string* screen) {
  if (scan >= 0) return editingKey(e, scan, screen);
  if (code == '\n' || code == '\r') {
    *screen += "\n";
    return LINE_EDIT_DONE;
  }
  if (code == keys.endOfFile) return e->line.empty() ? LINE_EDIT_GIVEN_UP : LINE_EDIT_GOING;
  if (code == keys.erase || code == '\b') {
    eraseBefore(e, previousStart(e->line, e->cursor), screen);
  } else if (code == keys.kill) {
    eraseBefore(e, 0, screen);
  } else if (code == keys.wordErase) {
    size_t from = e->cursor;
    while (from > 0 && e->line[from - 1] == ' ') --from;
    while (from > 0 && e->line[from - 1] != ' ' && e->line[from - 1] != '/') --from;
    eraseBefore(e, from, screen);
  } else if (code == '\t') {
    if (e->completeFiles) completeFileName(e, screen);
  } else if (code >= 0x80) {
    // A character is drawn once all its bytes are there.
    const unsigned char byte = static_cast<unsigned char>(code);
    if (isContinuation(byte) && e->partial.empty()) return LINE_EDIT_GOING;
    if (!isContinuation(byte)) e->partial.clear();
    e->partial += static_cast<char>(byte);
    const unsigned char lead = static_cast<unsigned char>(e->partial[0]);
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (e->partial.size() >= length) {
      insertText(e, e->partial, screen);
      e->partial.clear();
    }
  } else if (code >= 0x20 && code != 0x7F) {
    insertText(e, std::string(1, static_cast<char>(code)), screen);
  }
  // Esc alone and other control characters: nothing to do in a line.
  return LINE_EDIT_GOING;
}
