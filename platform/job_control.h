// Ctrl-Z and the continue after it: while the program is stopped the shell
// has the terminal as the program found it, and on continuing the program
// takes up its own terminal mode again (also after a SIGSTOP from outside).
// The signals that end the program are exit_cleanup's.
#pragma once

// Installs the SIGTSTP and SIGCONT handlers. Call once at start-up.
void installJobControl();
