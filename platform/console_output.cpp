#include "platform/console_output.h"

#include "platform/exit_cleanup.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

// Held for every write to standard output or the status line, and guards
// the three fields below; the threads' text never interleaves mid-line.
std::mutex consoleTextLock;
bool statusShown = false;
bool atLineStart = true;
int statusTerminal = -1;  // 1 when standard error is a terminal
// The text after the last line end printed, for a line editor's redraw;
// a row longer than this is not one a redraw could mend anyway.
std::string openLine;
constexpr size_t OPEN_LINE_KEPT = 1024;

void noteText(const char* text, size_t n) {
  size_t start = n;
  while (start > 0 && text[start - 1] != '\n') --start;
  if (start > 0) openLine.clear();
  if (openLine.size() + (n - start) <= OPEN_LINE_KEPT) openLine.append(text + start, n - start);
}

void eraseStatus() {
  if (!statusShown) return;
  fputs("\r\033[K", stderr);
  fflush(stderr);
  statusShown = false;
}

[[noreturn]] void endForLostOutput(int err) {
  cleanupNow();
  char line[200];
  int n = snprintf(line, sizeof line, "pellorin: standard output: %s; ending\n", strerror(err));
  if (n > 0 && write(STDERR_FILENO, line, static_cast<size_t>(n)) < 0) {
    // Nowhere left to say it either.
  }
  // Not exit(): other threads still run (see endFatally in exit_cleanup).
  _exit(OUTPUT_LOST_EXIT_STATUS);
}

// After a write to stdout; err is errno as the write left it. A signal or
// a non-blocking descriptor loses only that text; anything else means
// standard output is gone for good.
void checkWritten(int err) {
  if (!ferror(stdout)) return;
  if (err == EINTR || err == EAGAIN) {
    clearerr(stdout);
    return;
  }
  endForLostOutput(err != 0 ? err : EIO);
}

// Runs one stdio call on stdout and checks it; the caller's errno is left
// as it was, so printing never changes what a failed call before it said.
template <class Call>
void writeChecked(Call call) {
  const int saved = errno;
  errno = 0;
  call();
  checkWritten(errno);
  errno = saved;
}

// The text of a print, formatted; longer texts than the buffer go to large.
int formatText(char* small, size_t size, std::string* large, const char** text, const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(small, size, format, args);
  *text = small;
  if (n >= 0 && static_cast<size_t>(n) >= size) {
    large->resize(static_cast<size_t>(n) + 1);
    vsnprintf(large->data(), large->size(), format, again);
    *text = large->c_str();
  }
  va_end(again);
  return n;
}

// Under the lock.
int printLocked(const char* text, int n) {
  eraseStatus();
  writeChecked([text] { fputs(text, stdout); });
  if (n > 0) atLineStart = text[n - 1] == '\n';
  noteText(text, static_cast<size_t>(n));
  return n;
}

}  // namespace

int print(const char* format, ...) {
  char small[512];
  std::string large;
  const char* text = nullptr;
  va_list args;
  va_start(args, format);
  int n = formatText(small, sizeof small, &large, &text, format, args);
  va_end(args);
  if (n < 0) return n;
  std::lock_guard<std::mutex> hold(consoleTextLock);
  return printLocked(text, n);
}

int printErrorLine(ErrorLines where, const char* format, ...) {
  char small[512];
  std::string large;
  const char* text = nullptr;
  va_list args;
  va_start(args, format);
  int n = formatText(small, sizeof small, &large, &text, format, args);
  va_end(args);
  if (n < 0) return n;
  std::lock_guard<std::mutex> hold(consoleTextLock);
  if (where == ErrorLines::STANDARD_OUTPUT) return printLocked(text, n);
  eraseStatus();
  // What went to standard output before the error comes before it on a
  // terminal that shows both.
  writeChecked([] { fflush(stdout); });
  if (fputs(text, stderr) < 0) {
    // Nowhere left to say it.
  }
  fflush(stderr);
  return n;
}

void putChar(int c) {
  std::lock_guard<std::mutex> hold(consoleTextLock);
  eraseStatus();
  writeChecked([c] { fputc(c, stdout); });
  atLineStart = c == '\n';
  const char one = static_cast<char>(c);
  noteText(&one, 1);
}

void flush() {
  std::lock_guard<std::mutex> hold(consoleTextLock);
  writeChecked([] { fflush(stdout); });
}

void noteTypedLineEnd() {
  std::lock_guard<std::mutex> hold(consoleTextLock);
  openLine.clear();
}

std::string openOutputLine() {
  std::lock_guard<std::mutex> hold(consoleTextLock);
  return openLine;
}

void setStatusLine(const std::string& text) {
  std::lock_guard<std::mutex> hold(consoleTextLock);
  if (statusTerminal < 0) statusTerminal = isatty(STDERR_FILENO) == 1 ? 1 : 0;
  if (statusTerminal == 0) return;
  eraseStatus();
  // Drawn only at the start of a line: never over a prompt.
  if (text.empty() || !atLineStart) return;
  writeChecked([] { fflush(stdout); });
  fprintf(stderr, "%s\033[K", text.c_str());
  fflush(stderr);
  statusShown = true;
}

pollfd outputWatch() {
  // A closed descriptor would make every poll return at once (POLLNVAL);
  // poll passes over a negative one.
  return {fcntl(STDOUT_FILENO, F_GETFD) >= 0 ? STDOUT_FILENO : -1, 0, 0};
}

void checkOutputWatch(const pollfd& watched) {
  // POLLERR only: a terminal that hung up shows POLLHUP and is the input's
  // end as well, which the caller already handles; its next write fails.
  if ((watched.revents & POLLERR) != 0) endForLostOutput(EPIPE);
}

void sleepWatchingOutput(int ms) {
  pollfd watched = outputWatch();
  // A signal may end the sleep early: the caller's loop looks again.
  if (poll(&watched, 1, ms) > 0) checkOutputWatch(watched);
}
