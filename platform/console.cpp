#include "platform/console.h"

#include "platform/job_control.h"
#include "platform/terminal_mode.h"

#include <cstdio>
#include <cstdlib>

namespace {

void restoreAtExit() { consoleRestore(); }

}  // namespace

void consoleInit() {
  keyPushbackInit();
  terminalModeInit();
  installJobControl();
  atexit(restoreAtExit);
  // Every finished line reaches a pipe or file at once, as on a terminal,
  // so that "pellorin ... | tee log" shows each step as it happens.
  setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

void consoleRestore() {
  flush();
  restoreTerminalMode();
}
