#include "platform/console.h"

#include "platform/exit_cleanup.h"
#include "platform/key_decoder.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A terminal sends a cursor key's bytes in one burst; a lone Esc is one
// when nothing follows within this time.
constexpr int ESCAPE_SEQUENCE_WAIT_MS = 50;

enum TerminalMode { MODE_ORIGINAL, MODE_KEYS, MODE_LINES };

bool stdinIsTerminal = false;
termios originalTermios;
termios keyTermios;
termios lineTermios;
std::atomic<int> terminalMode{MODE_ORIGINAL};
std::atomic<bool> terminalSaved{false};

// Keys and lines come out of one buffer, so typed-ahead bytes are not lost
// between a key prompt and a line prompt. Used by the main thread only.
uint8_t inputBuffer[4096];
size_t inputPos = 0;
size_t inputEnd = 0;
std::atomic<bool> endOfInput{false};
int secondCode = -1;  // the scan code of a two-code key, still to come

// The push-back slot is shared with the send thread.
std::mutex pushLock;
int pushedKey = -1;
int pushWakeFd = -1;

// Output from any thread goes through here, so that a status line on
// standard error is never left in the middle of the program's text.
std::mutex outputLock;
bool statusShown = false;
bool atLineStart = true;
int statusTerminal = -1;  // 1 when standard error is a terminal

void eraseStatus() {
  if (!statusShown) return;
  fputs("\r\033[K", stderr);
  fflush(stderr);
  statusShown = false;
}

void applyMode(int mode) {
  if (!stdinIsTerminal) return;
  const termios* t = mode == MODE_KEYS ? &keyTermios : mode == MODE_LINES ? &lineTermios : &originalTermios;
  // TCSANOW: typed-ahead keys stay in the queue.
  tcsetattr(STDIN_FILENO, TCSANOW, t);
}

void enterMode(int mode) {
  if (terminalMode.load() == mode) return;
  terminalMode = mode;
  applyMode(mode);
}

void installHandler(int sig, void (*handler)(int)) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(sig, &action, nullptr);
}

void onStop(int) {
  int savedErrno = errno;
  // Give the shell its terminal back while we are stopped.
  if (terminalSaved) tcsetattr(STDIN_FILENO, TCSANOW, &originalTermios);
  // Stop for real, here in the handler: the stop takes effect as the signal
  // is unblocked and this call returns after SIGCONT. In an orphaned process
  // group (started under setsid, or the shell has gone) the kernel drops the
  // stop and the call returns at once. Either way the program goes on in its
  // own mode, and the next Ctrl-Z finds this handler again.
  signal(SIGTSTP, SIG_DFL);
  raise(SIGTSTP);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  installHandler(SIGTSTP, onStop);
  if (terminalMode.load() != MODE_ORIGINAL) applyMode(terminalMode.load());
  errno = savedErrno;
}

// Also after a SIGSTOP from outside, which no handler sees.
void onContinue(int) {
  if (terminalMode.load() != MODE_ORIGINAL) applyMode(terminalMode.load());
}

void restoreAtExit() { consoleRestore(); }

// Reads more input into the buffer. Returns false at end of input.
bool fillInput(int timeoutMs, bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  if (endOfInput) return false;
  if (inputPos == inputEnd) inputPos = inputEnd = 0;
  if (inputPos > 0 && inputEnd == sizeof inputBuffer) {
    memmove(inputBuffer, inputBuffer + inputPos, inputEnd - inputPos);
    inputEnd -= inputPos;
    inputPos = 0;
  }
  // A read into no room would return 0, which is not the end of input.
  if (inputEnd == sizeof inputBuffer) return true;
  if (timeoutMs >= 0) {
    pollfd in = {STDIN_FILENO, POLLIN, 0};
    int r;
    while ((r = poll(&in, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    if (r == 0) {
      if (timedOut != nullptr) *timedOut = true;
      return true;
    }
  }
  for (;;) {
    ssize_t n = read(STDIN_FILENO, inputBuffer + inputEnd, sizeof inputBuffer - inputEnd);
    if (n > 0) {
      inputEnd += static_cast<size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    // Ctrl-D at a line prompt: the end of that line's input only. In
    // single-key mode a terminal gives 0 only once it has hung up.
    if (n == 0 && stdinIsTerminal && terminalMode.load() == MODE_LINES) return false;
    // End of a pipe or file, a hung-up terminal or a read error.
    endOfInput = true;
    return false;
  }
}

// No key fills the whole buffer: this is a control sequence gone wrong
// (or typed on purpose). It is dropped with the rest of it as that
// follows, as one key with no meaning.
void dropOverlongSequence() {
  inputPos = inputEnd;
  for (;;) {
    bool timedOut = false;
    if (!fillInput(ESCAPE_SEQUENCE_WAIT_MS, &timedOut) || timedOut) return;
    bool ended = false;
    inputPos += controlSequenceRest(inputBuffer + inputPos, inputEnd - inputPos, &ended);
    if (ended) return;
  }
}

// Takes the key at the front of the buffer, if a whole one is there.
// Returns -1 when the buffer holds no complete key.
int takeBufferedKey() {
  while (inputPos < inputEnd) {
    if (!stdinIsTerminal) return inputBuffer[inputPos++];
    DecodedKey key;
    size_t used = decodeKey(inputBuffer + inputPos, inputEnd - inputPos, !endOfInput, &key);
    if (used == 0 && inputEnd - inputPos == sizeof inputBuffer) {
      dropOverlongSequence();
      continue;
    }
    if (used == 0) {
      // The start of an escape sequence: the rest follows at once or never.
      bool timedOut = false;
      if (!fillInput(ESCAPE_SEQUENCE_WAIT_MS, &timedOut) || timedOut) {
        used = decodeKey(inputBuffer + inputPos, inputEnd - inputPos, false, &key);
      } else {
        continue;
      }
    }
    inputPos += used;
    if (key.count == 0) continue;
    if (key.count == 2) secondCode = key.codes[1];
    return key.codes[0];
  }
  return -1;
}

int takePushedKey() {
  std::lock_guard<std::mutex> hold(pushLock);
  int key = pushedKey;
  pushedKey = -1;
  uint64_t count;
  [[maybe_unused]] ssize_t r = read(pushWakeFd, &count, sizeof count);
  return key;
}

int waitForKey(bool takePushed) {
  for (;;) {
    int pushed = takePushedKey();
    if (takePushed && pushed >= 0) return pushed;
    if (secondCode >= 0) {
      int code = secondCode;
      secondCode = -1;
      return code;
    }
    int key = takeBufferedKey();
    if (key >= 0) return key;
    if (endOfInput) return KEY_ESC;
    enterMode(MODE_KEYS);
    // A prompt that waits for this key reaches a pipe or log before the wait.
    fflush(stdout);
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {pushWakeFd, POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0) continue;  // EINTR: a signal came and went
    if (fds[0].revents != 0) fillInput(-1, nullptr);
  }
}

}  // namespace

void consoleInit() {
  pushWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  stdinIsTerminal = isatty(STDIN_FILENO) == 1;
  if (stdinIsTerminal && tcgetattr(STDIN_FILENO, &originalTermios) == 0) {
    // Single keys: no line editing and no echo. Output processing (so "\n"
    // still starts a new line) and signal keys (Ctrl-C) stay as they are.
    keyTermios = originalTermios;
    keyTermios.c_lflag &= ~(ICANON | ECHO);
    keyTermios.c_cc[VMIN] = 1;
    keyTermios.c_cc[VTIME] = 0;
    // Lines: the terminal's editing and echo.
    lineTermios = originalTermios;
    lineTermios.c_lflag |= ICANON | ECHO;
    terminalSaved = true;
    cleanupWatchTerminal(CLEANUP_CONSOLE, STDIN_FILENO, originalTermios);
  } else {
    stdinIsTerminal = false;
  }
  installHandler(SIGTSTP, onStop);
  installHandler(SIGCONT, onContinue);
  atexit(restoreAtExit);
  // Every finished line reaches a pipe or file at once, as on a terminal,
  // so that "pellorin ... | tee log" shows each step as it happens.
  setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

void consoleRestore() {
  fflush(stdout);
  if (terminalSaved && terminalMode.exchange(MODE_ORIGINAL) != MODE_ORIGINAL)
    tcsetattr(STDIN_FILENO, TCSANOW, &originalTermios);
}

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
  std::lock_guard<std::mutex> hold(outputLock);
  eraseStatus();
  fputs(text, stdout);
  if (n > 0) atLineStart = text[n - 1] == '\n';
  return n;
}

void putChar(int c) {
  std::lock_guard<std::mutex> hold(outputLock);
  eraseStatus();
  fputc(c, stdout);
  atLineStart = c == '\n';
}

void flush() { fflush(stdout); }

void setStatusLine(const std::string& text) {
  std::lock_guard<std::mutex> hold(outputLock);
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

int readLine(std::string* line, size_t capacity) {
  line->clear();
  if (endOfInput && inputPos == inputEnd) return LINE_END;
  fflush(stdout);
  enterMode(MODE_LINES);
  secondCode = -1;
  bool tooLong = false;
  bool gotAny = false;
  for (;;) {
    while (inputPos < inputEnd) {
      uint8_t c = inputBuffer[inputPos++];
      gotAny = true;
      if (c == '\n') {
        if (!line->empty() && line->back() == '\r') line->pop_back();
        return tooLong || line->size() > capacity ? LINE_TOO_LONG : LINE_OK;
      }
      // One byte beyond capacity is kept so a CR before the LF fits.
      if (line->size() <= capacity) {
        line->push_back(static_cast<char>(c));
      } else {
        tooLong = true;
      }
    }
    if (!fillInput(-1, nullptr)) {
      if (!gotAny) return LINE_END;
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return tooLong || line->size() > capacity ? LINE_TOO_LONG : LINE_OK;
    }
  }
}

int readKey() { return waitForKey(true); }

int readKeyPress() {
  int key = readKey();
  secondCode = -1;
  return key;
}

int readTypedKeyPress() {
  int key = waitForKey(false);
  secondCode = -1;
  return key;
}

bool keyAvailable() {
  {
    std::lock_guard<std::mutex> hold(pushLock);
    if (pushedKey >= 0) return true;
  }
  if (secondCode >= 0 || inputPos < inputEnd) return true;
  if (endOfInput) return false;
  bool timedOut = false;
  if (!fillInput(0, &timedOut)) return false;
  return inputPos < inputEnd;
}

bool waitKeyAvailable(int timeoutMs, bool typedOnly) {
  if (typedOnly) dropPushedKey();
  // The key waited for is a single key, not a line.
  enterMode(MODE_KEYS);
  fflush(stdout);
  if (keyAvailable()) return true;
  if (endOfInput) {
    // Nothing will be typed any more; only a pushed key can come.
    pollfd push = {pushWakeFd, POLLIN, 0};
    while (poll(&push, 1, timeoutMs) < 0 && errno == EINTR) {
    }
    return keyAvailable();
  }
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {pushWakeFd, POLLIN, 0}};
  while (poll(fds, 2, timeoutMs) < 0 && errno == EINTR) {
  }
  if (typedOnly) dropPushedKey();
  return keyAvailable();
}

bool pushBackKey(int code) {
  std::lock_guard<std::mutex> hold(pushLock);
  if (pushedKey >= 0) return false;
  pushedKey = code;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t r = write(pushWakeFd, &one, sizeof one);
  return true;
}

void dropPushedKey() { takePushedKey(); }

bool inputEnded() { return endOfInput && inputPos == inputEnd; }

bool inputIsTerminal() { return stdinIsTerminal; }

void stopReadingInput() {
  endOfInput = true;
  inputPos = inputEnd = 0;
  secondCode = -1;
}

int toUpperKey(int code) { return code >= 'a' && code <= 'z' ? code - 'a' + 'A' : code; }
