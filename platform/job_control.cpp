#include "platform/job_control.h"

#include "platform/terminal_mode.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>

namespace {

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
  lendTerminalBack();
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
  reapplyTerminalMode();
  errno = savedErrno;
}

// Also after a SIGSTOP from outside, which no handler sees.
void onContinue(int) { reapplyTerminalMode(); }

}  // namespace

void installJobControl() {
  installHandler(SIGTSTP, onStop);
  installHandler(SIGCONT, onContinue);
}
