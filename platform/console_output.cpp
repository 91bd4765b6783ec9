#include "platform/console_output.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace {

// Held for every write to standard output or the status line, and guards
// the three fields below; the threads' text never interleaves mid-line.
std::mutex consoleTextLock;
bool statusShown = false;
bool atLineStart = true;
int statusTerminal = -1;  // 1 when standard error is a terminal

void eraseStatus() {
  if (!statusShown) return;
  fputs("\r\033[K", stderr);
  fflush(stderr);
  statusShown = false;
}

}  // namespace

int print(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) return n;
  std::string large;
  const char* text = small;
  if (static_cast<size_t>(n) >= sizeof small) {
    large.resize(static_cast<size_t>(n) + 1);
    va_start(args, format);
    vsnprintf(large.data(), large.size(), format, args);
    va_end(args);
    text = large.c_str();
  }
  std::lock_guard<std::mutex> hold(consoleTextLock);
  eraseStatus();
  fputs(text, stdout);
  if (n > 0) atLineStart = text[n - 1] == '\n';
  return n;
}

void putChar(int c) {
  std::lock_guard<std::mutex> hold(consoleTextLock);
  eraseStatus();
  fputc(c, stdout);
  atLineStart = c == '\n';
}

void flush() { fflush(stdout); }

void setStatusLine(const std::string& text) {
  std::lock_guard<std::mutex> hold(consoleTextLock);
  if (statusTerminal < 0) statusTerminal = isatty(STDERR_FILENO) == 1 ? 1 : 0;
  if (statusTerminal == 0) return;
  eraseStatus();
  // Drawn only at the start of a line: never over a prompt.
  if (text.empty() || !atLineStart) return;
  fflush(stdout);
  fprintf(stderr, "%s\033[K", text.c_str());
  fflush(stderr);
  statusShown = true;
}
