// The console: the program's text and status line (console_output.h),
// single keys and lines from standard input (console_input.h), and a
// one-key push-back that another thread can use (key_pushback.h). Code
// that talks to the user includes this header.
//
// consoleInit sets these up together: the terminal's modes
// (terminal_mode.h) and Ctrl-Z (job_control.h) are the console's own.
#pragma once

#include "platform/console_input.h"
#include "platform/console_output.h"
#include "platform/key_pushback.h"

// Call once at start-up. Hands the terminal's state to exit_cleanup, so a
// fatal signal gives it back, and handles Ctrl-Z.
void consoleInit();
// Puts the terminal back as it was found (also done at exit).
void consoleRestore();
