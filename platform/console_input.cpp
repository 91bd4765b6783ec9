#include "platform/console_input.h"

#include "platform/console_output.h"
#include "platform/key_decoder.h"
#include "platform/key_pushback.h"
#include "platform/line_editor.h"
#include "platform/terminal_mode.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// A terminal sends a cursor key's bytes in one burst; a lone Esc is one
// when nothing follows within this time.
constexpr int ESCAPE_SEQUENCE_WAIT_MS = 50;

// Used by the main thread only.
uint8_t inputBuffer[4096];
size_t inputPos = 0;
size_t inputEnd = 0;
std::atomic<bool> endOfInput{false};
int secondCode = -1;  // the scan code of a two-code key, still to come
// The file names given at a terminal's prompts, oldest first, for Up.
std::vector<std::string> namesGiven;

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
    if (n == 0 && terminalAtStdin() && currentTerminalMode() == MODE_LINES) return false;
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
    if (!terminalAtStdin()) return inputBuffer[inputPos++];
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
    enterTerminalMode(MODE_KEYS);
    // A prompt that waits for this key reaches a pipe or log before the wait.
    flush();
    pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {pushedKeyWakeFd(), POLLIN, 0}, outputWatch()};
    int r = poll(fds, 3, -1);
    if (r < 0) continue;  // EINTR: a signal came and went
    checkOutputWatch(fds[2]);
    if (fds[0].revents != 0) fillInput(-1, nullptr);
  }
}

// What the line editor draws goes where the terminal echoes: the terminal
// (standard output when that is it, else standard input's own).
void showOnTerminal(const std::string& bytes) {
  flush();
  const int fd = isatty(STDOUT_FILENO) == 1 ? STDOUT_FILENO : STDIN_FILENO;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the echo is lost; the line is still read
    done += static_cast<size_t>(n);
  }
}

// The rest of a line, from the first editing key on (at the front of the
// buffer), with the program's own editing; the terminal reads single keys
// and echoes nothing meanwhile. The first thing drawn is the whole row, over
// what the terminal echoed of that key.
int editLine(std::string* line, size_t capacity, LineKind kind, bool tooLong) {
  enterTerminalMode(MODE_KEYS);
  const bool names = kind == LINE_FILE_NAME;
  LineEditor editor;
  lineEditBegin(&editor, *line, isatty(STDOUT_FILENO) == 1 ? openOutputLine() : std::string(),
                names ? &namesGiven : nullptr, names);
  // A control character the terminal has switched off (_POSIX_VDISABLE)
  // is no key at all.
  auto control = [](int index) {
    const unsigned char c = terminalControlCharacter(index);
    return c == _POSIX_VDISABLE ? -1 : static_cast<int>(c);
  };
  LineEditKeys keys;
  keys.erase = control(VERASE);
  keys.kill = control(VKILL);
  keys.wordErase = control(VWERASE);
  keys.endOfFile = control(VEOF);
  LineEditor before = editor;  // the row as the terminal shows it, apart from its echo of the first key
  std::string screen;
  bool drawn = false;
  // Shows what the keys so far have done; the first time over the whole
  // row, unless the keys have drawn it whole already.
  auto show = [&] {
    if (!drawn && (screen.empty() || screen[0] != '\r')) screen = lineEditRedraw(before) + screen;
    drawn = true;
    showOnTerminal(screen);
    screen.clear();
  };
  for (;;) {
    int code = takeBufferedKey();
    if (code < 0) {
      show();
      if (fillInput(-1, nullptr)) continue;
      // The terminal has hung up: the line as it stands, as at the end of input.
      *line = editor.line;
      return tooLong || line->size() > capacity ? LINE_TOO_LONG : LINE_OK;
    }
    int scan = secondCode;
    secondCode = -1;
    if (!drawn && screen.empty()) before = editor;
    LineEditEnd end = lineEditKey(&editor, code, scan, keys, &screen);
    if (end == LINE_EDIT_GOING) continue;
    show();
    if (end == LINE_EDIT_GIVEN_UP) return LINE_END;
    *line = editor.line;
    return tooLong || line->size() > capacity ? LINE_TOO_LONG : LINE_OK;
  }
}

int readLineAsTyped(std::string* line, size_t capacity, LineKind kind) {
  line->clear();
  if (endOfInput && inputPos == inputEnd) return LINE_END;
  flush();
  enterTerminalMode(MODE_LINES);
  secondCode = -1;
  bool tooLong = false;
  bool gotAny = false;
  for (;;) {
    while (inputPos < inputEnd) {
      uint8_t c = inputBuffer[inputPos++];
      gotAny = true;
      if ((c == KEY_ESC || c == '\t') && terminalAtStdin()) {
        --inputPos;
        return editLine(line, capacity, kind, tooLong);
      }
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

}  // namespace

int readLine(std::string* line, size_t capacity, LineKind kind) {
  const int got = readLineAsTyped(line, capacity, kind);
  if (terminalAtStdin()) noteTypedLineEnd();
  if (got == LINE_OK && kind == LINE_FILE_NAME && terminalAtStdin() && !line->empty() &&
      (namesGiven.empty() || namesGiven.back() != *line))
    namesGiven.push_back(*line);
  return got;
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
  if (pushedKeyPending()) return true;
  if (secondCode >= 0 || inputPos < inputEnd) return true;
  if (endOfInput) return false;
  bool timedOut = false;
  if (!fillInput(0, &timedOut)) return false;
  return inputPos < inputEnd;
}

bool waitKeyAvailable(int timeoutMs, bool typedOnly) {
  if (typedOnly) dropPushedKey();
  // The key waited for is a single key, not a line.
  enterTerminalMode(MODE_KEYS);
  flush();
  if (keyAvailable()) return true;
  if (endOfInput) {
    // Nothing will be typed any more; only a pushed key can come.
    pollfd fds[2] = {{pushedKeyWakeFd(), POLLIN, 0}, outputWatch()};
    while (poll(fds, 2, timeoutMs) < 0 && errno == EINTR) {
    }
    checkOutputWatch(fds[1]);
    return keyAvailable();
  }
  pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {pushedKeyWakeFd(), POLLIN, 0}, outputWatch()};
  while (poll(fds, 3, timeoutMs) < 0 && errno == EINTR) {
  }
  checkOutputWatch(fds[2]);
  if (typedOnly) dropPushedKey();
  return keyAvailable();
}

bool inputEnded() { return endOfInput && inputPos == inputEnd; }

bool inputIsTerminal() { return terminalAtStdin(); }

void stopReadingInput() {
  endOfInput = true;
  inputPos = inputEnd = 0;
  secondCode = -1;
}

int toUpperKey(int code) { return code >= 'a' && code <= 'z' ? code - 'a' + 'A' : code; }
