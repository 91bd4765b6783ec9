// What must be undone however the program ends: the terminals it put into
// another mode (the console, a serial or pseudo-terminal MIDI port) and the
// hidden temporary file of a receive that replaces an existing file.
//
// A signal whose default action ends the process undoes them and then ends
// the process with that same signal, so a crash still shows as one. An
// exception that nobody caught undoes them and ends the program with a
// message on standard output and FATAL_EXIT_STATUS.
#pragma once

#include <termios.h>

// The status of a program that cannot go on (as a failed start-up).
constexpr int FATAL_EXIT_STATUS = 99;

enum CleanupTerminal { CLEANUP_CONSOLE, CLEANUP_MIDI_PORT, CLEANUP_TERMINAL_COUNT };

// Installs the handlers for every signal whose default action ends the
// process. SIGPIPE that the kernel raises for one of the program's own
// writes is let through as the EPIPE of that write; a SIGPIPE sent by
// another process ends the program like the rest.
void installExitCleanup();

// fd gets settings back on the way out, until it is forgotten (before it
// is closed, so a later file on the same number is never touched).
void cleanupWatchTerminal(CleanupTerminal which, int fd, const termios& settings);
void cleanupForgetTerminal(CleanupTerminal which);
// The temporary file that is removed on the way out, until forgotten.
// False when the name is too long to keep (then it is not removed).
bool cleanupWatchTempFile(const char* path);
void cleanupForgetTempFile();

// The file a receive is writing, told of on standard error when a signal
// ends the program during the receive: "pellorin: interrupted; bank.syx
// keeps the 6,906 bytes received" for a file written directly (fd, whose
// size is what it holds), or "...; the old bank.syx stays as it was" for
// one that a hidden temporary was to replace (fd -1). `name` as the user
// gave it; false when it is too long to keep (then nothing is told).
bool cleanupWatchReceive(const char* name, int fd);
void cleanupForgetReceive();

// Undoes all of the above; only async-signal-safe calls.
void cleanupNow();

// Runs body(context) and returns what it returns. Anything it throws ends
// the program at once: cleanupNow, "ERROR: <what>!" on standard output,
// exit status FATAL_EXIT_STATUS.
int runGuarded(int (*body)(void* context), void* context);
