// The modes of the terminal on standard input: as it was found, single
// keys, or lines. It is read once at start-up and handed to exit_cleanup,
// so that every way out gives it back.
//
// Nothing here changes a terminal that is not one: when standard input is
// a pipe or a file every call is a no-op and terminalAtStdin is false.
#pragma once

enum TerminalMode { MODE_ORIGINAL, MODE_KEYS, MODE_LINES };

// Reads the terminal's settings (once, at start-up) and derives the key and
// line modes from them.
void terminalModeInit();
// Standard input is a terminal whose settings were read.
bool terminalAtStdin();
// Switches to mode unless already in it. Main thread only.
void enterTerminalMode(TerminalMode mode);
TerminalMode currentTerminalMode();
// A control character of the terminal as found (VERASE, VKILL, ...).
unsigned char terminalControlCharacter(int index);
// Back to the settings as found, if they were ever changed.
void restoreTerminalMode();

// For the stop and continue handlers; only async-signal-safe calls.
// Gives the terminal its found settings without forgetting the mode...
void lendTerminalBack();
// ...and takes up the current mode again.
void reapplyTerminalMode();
