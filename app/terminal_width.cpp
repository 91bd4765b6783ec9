/*
 * Measures the terminal with an ioctl and cuts text to a width; the 0 that means no known width
 * leaves the text uncut.
 */
#include "app/terminal_width.h"

#include <sys/ioctl.h>
#include <unistd.h>

size_t outputColumns() {
  winsize size{};
  if (isatty(STDOUT_FILENO) != 1 || ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

// A UTF-8 continuation byte, 10xxxxxx: part of the character before it.
bool continuesCharacter(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string fitToColumns(const std::string& text, size_t columns) {
  if (columns == 0) return text;
  std::string out;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    const bool lineEnd = end != std::string::npos;
    if (!lineEnd) end = text.size();
    size_t characters = 0;
    size_t cut = from;
    for (; cut < end; ++cut) {
      if (continuesCharacter(text[cut])) continue;
      // Tested only where a character starts, so the last one keeps its continuation bytes: "aéb"
      // at 2 columns stops at byte 3.
      if (characters == columns) break;
      ++characters;
    }
    out.append(text, from, cut - from);
    if (lineEnd) out += '\n';
    // Without a newline this is size + 1, which ends the loop.
    from = end + 1;
  }
  return out;
}
