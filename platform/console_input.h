// Single keys and lines from standard input, both out of one buffer so
// that typed-ahead bytes are not lost between a key prompt and a line
// prompt. Main thread only (the push-back slot in key_pushback.h is the
// one part another thread may touch).
//
// On a terminal, keys are read in single-key mode and lines in the line
// mode (terminal_mode.h). When standard input is not a terminal its bytes
// are the keys and its lines the lines, and at its end readKey returns Esc
// on every call. On a terminal, Ctrl-D at a line prompt ends only that line
// (LINE_END); the input ends for good only when the terminal hangs up.
#pragma once

#include <cstddef>
#include <string>

constexpr int LINE_OK = 0;
constexpr int LINE_END = -1;       // end of input (or a read error) before any character
constexpr int LINE_TOO_LONG = 1;   // the whole line was read and dropped

// What a line is, for the editing keys at a terminal (line_editor.h):
// Left, Right, Home, End and Delete work in every line; Up and Down bring
// back the file names given before, and Tab completes one, only in a line
// that names a file.
enum LineKind { LINE_PLAIN, LINE_FILE_NAME };

// Reads one line without its LF or CR LF into line. A line longer than
// capacity is read to its end and dropped (LINE_TOO_LONG). On a terminal
// the terminal's line mode reads it until an editing key (Esc starts each
// cursor key, and Tab) hands it to the program's own line editing; a line
// typed without one is echoed by the terminal alone, as it always was.
int readLine(std::string* line, size_t capacity, LineKind kind = LINE_PLAIN);
// Waits for a key; a pushed-back key comes first. Cursor and function keys
// come as two codes in two calls (0xE0 or 0x00, then the scan code).
int readKey();
// One call per key press: a cursor or function key gives its first code
// (0xE0 or 0x00) and its scan code is dropped, so that no scan code is
// ever taken for the letter it happens to equal (Up is 0x48, "H").
int readKeyPress();
// Like readKeyPress, for a dialog's answer: a pushed-back key pending or
// pushed meanwhile is dropped, so only what the user typed counts.
int readTypedKeyPress();
bool keyAvailable();
// Waits at most timeoutMs for keyAvailable to become true; returns it.
// With typedOnly, a pushed-back key is dropped and does not count.
bool waitKeyAvailable(int timeoutMs, bool typedOnly = false);
// True once standard input has ended.
bool inputEnded();
// Standard input is a terminal (its keys are a user's).
bool inputIsTerminal();
// From now on standard input counts as ended and is not read again; only
// pushed-back keys come. For a run that must not take a script's input
// for keys.
void stopReadingInput();
int toUpperKey(int code);
