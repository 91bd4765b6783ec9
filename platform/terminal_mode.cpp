#include "platform/terminal_mode.h"

#include "platform/exit_cleanup.h"

#include <atomic>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr unsigned char ESCAPE_CHARACTER = 0x1B;

bool stdinIsTerminal = false;
termios originalTermios;
termios keyTermios;
termios lineTermios;
// Atomic: the stop and continue handlers read both.
std::atomic<int> terminalMode{MODE_ORIGINAL};
std::atomic<bool> terminalSaved{false};

void applyMode(int mode) {
  if (!stdinIsTerminal) return;
  const termios* t = mode == MODE_KEYS ? &keyTermios : mode == MODE_LINES ? &lineTermios : &originalTermios;
  // TCSANOW: typed-ahead keys stay in the queue.
  tcsetattr(STDIN_FILENO, TCSANOW, t);
}

}  // namespace

void terminalModeInit() {
  stdinIsTerminal = isatty(STDIN_FILENO) == 1;
  if (stdinIsTerminal && tcgetattr(STDIN_FILENO, &originalTermios) == 0) {
    // Single keys. Only these change; output processing (so "\n" still
    // starts a new line) and the signal keys (Ctrl-C, Ctrl-Z) stay as found.
    keyTermios = originalTermios;
    // ICANON off: each byte is readable as it is typed, no line editing.
    // ECHO off: a key is not shown; the program answers it in its own words.
    keyTermios.c_lflag &= ~(ICANON | ECHO);
    // VMIN 1, VTIME 0: a read waits for at least one byte, with no timer.
    keyTermios.c_cc[VMIN] = 1;
    keyTermios.c_cc[VTIME] = 0;
    // Lines: ICANON on for the terminal's own line editing (and Ctrl-D as
    // the end of a line's input), ECHO on so the line is seen as typed.
    lineTermios = originalTermios;
    lineTermios.c_lflag |= ICANON | ECHO;
    // Esc (which starts every cursor key) and Tab (with IEXTEN, as a shell
    // leaves it) end the terminal's reading of a line early: the program's
    // own line editing takes over from there (console_input.cpp).
    lineTermios.c_cc[VEOL] = ESCAPE_CHARACTER;
    lineTermios.c_cc[VEOL2] = '\t';
    terminalSaved = true;
    cleanupWatchTerminal(CLEANUP_CONSOLE, STDIN_FILENO, originalTermios);
  } else {
    stdinIsTerminal = false;
  }
}

bool terminalAtStdin() { return stdinIsTerminal; }

void enterTerminalMode(TerminalMode mode) {
  if (terminalMode.load() == mode) return;
  terminalMode = mode;
  applyMode(mode);
}

TerminalMode currentTerminalMode() { return static_cast<TerminalMode>(terminalMode.load()); }

unsigned char terminalControlCharacter(int index) { return stdinIsTerminal ? originalTermios.c_cc[index] : 0; }

void restoreTerminalMode() {
  if (terminalSaved && terminalMode.exchange(MODE_ORIGINAL) != MODE_ORIGINAL)
    tcsetattr(STDIN_FILENO, TCSANOW, &originalTermios);
}

void lendTerminalBack() {
  if (terminalSaved) tcsetattr(STDIN_FILENO, TCSANOW, &originalTermios);
}

void reapplyTerminalMode() {
  if (terminalMode.load() != MODE_ORIGINAL) applyMode(terminalMode.load());
}
