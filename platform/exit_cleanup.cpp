#include "platform/exit_cleanup.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Globals because a signal handler must reach them; each is published
// through an atomic that the handler reads, so it never sees half of one.
struct WatchedTerminal {
  std::atomic<int> fd{-1};
  termios settings;
};
WatchedTerminal watchedTerminals[CLEANUP_TERMINAL_COUNT];
char tempFilePath[PATH_MAX];
std::atomic<bool> tempFileWatched{false};
// The receive's file, by the name the user gave, and the descriptor whose
// size tells what it holds (-1: an old file stays as it was).
char receiveName[PATH_MAX];
int receiveFd = -1;
std::atomic<bool> receiveWatched{false};

// Signals whose default action ends the process. SIGXFSZ is not among
// them: the program ignores it, so a file that may grow no further is a
// write error it reports.
constexpr int FIXED_FATAL_SIGNALS[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,  SIGFPE,    SIGUSR1, SIGSEGV, SIGUSR2,
    SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS,
};

// The SIGPIPE the kernel sends for a write to a pipe or socket nobody
// reads comes from the writing process itself; kill from elsewhere names
// the sender.
bool isOwnWriteFailure(int sig, const siginfo_t* info) {
  return sig == SIGPIPE && info != nullptr && info->si_code == SI_USER && info->si_pid == getpid();
}

// A line built in a fixed buffer: a signal handler may not allocate.
struct SignalLine {
  char text[PATH_MAX + 128];
  size_t length = 0;
  void add(const char* part) {
    while (*part != '\0' && length < sizeof text) text[length++] = *part++;
  }
  // With a comma between each three digits, as "6,906".
  void addCount(unsigned long long n) {
    char digits[32];
    size_t count = 0;
    do {
      if (count % 4 == 3) digits[count++] = ',';
      digits[count++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
    while (count > 0 && length < sizeof text) text[length++] = digits[--count];
  }
};

const char* signalWord(int sig) {
  switch (sig) {
    case SIGINT: return "interrupted";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hung up";
    case SIGQUIT: return "quit";
    default: return "ended by a signal";
  }
}

// What the file of the receive under way holds now, on standard error.
// Only async-signal-safe calls: fstat and write.
void tellReceiveFile(int sig) {
  if (!receiveWatched.exchange(false)) return;
  SignalLine line;
  line.add("pellorin: ");
  line.add(signalWord(sig));
  line.add("; ");
  struct stat st;
  if (receiveFd < 0) {
    line.add("the old ");
    line.add(receiveName);
    line.add(" stays as it was");
  } else if (fstat(receiveFd, &st) == 0 && st.st_size > 0) {
    line.add(receiveName);
    line.add(" keeps the ");
    line.addCount(static_cast<unsigned long long>(st.st_size));
    line.add(st.st_size == 1 ? " byte received" : " bytes received");
  } else {
    line.add(receiveName);
    line.add(" is left empty");
  }
  line.add("\n");
  // Nothing is left to do about a standard error that does not take it.
  [[maybe_unused]] ssize_t r = write(STDERR_FILENO, line.text, line.length);
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
  if (isOwnWriteFailure(sig, info)) return;  // the write returns EPIPE
  cleanupNow();
  tellReceiveFile(sig);
  // Ends the process with this very signal (and its core dump) once the
  // handler returns and the signal is unblocked again.
  signal(sig, SIG_DFL);
  raise(sig);
}

template <class Each>
void forEachFatalSignal(Each each) {
  for (int sig : FIXED_FATAL_SIGNALS) each(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) each(sig);
}

[[noreturn]] void endFatally(const char* reason) {
  cleanupNow();
  // Plain stdio into buffers that already exist: nothing here allocates,
  // which matters after std::bad_alloc.
  fflush(stdout);
  fputs("ERROR: ", stdout);
  fputs(reason, stdout);
  fputs("!\n", stdout);
  fflush(stdout);
  // Not exit(): other threads still run, and static destructors and
  // atexit handlers would pull their state away under them.
  _exit(FATAL_EXIT_STATUS);
}

}  // namespace

void installExitCleanup() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = onFatalSignal;
  // One clean-up at a time on a thread: a second signal waits for the first.
  sigemptyset(&action.sa_mask);
  forEachFatalSignal([&](int sig) { sigaddset(&action.sa_mask, sig); });
  // SA_ONSTACK: an alternate stack, where there is one, still serves a
  // thread that has run out of its own.
  action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  forEachFatalSignal([&](int sig) { sigaction(sig, &action, nullptr); });
}

void cleanupWatchTerminal(CleanupTerminal which, int fd, const termios& settings) {
  WatchedTerminal& watched = watchedTerminals[which];
  watched.fd.store(-1);
  watched.settings = settings;
  watched.fd.store(fd);
}

void cleanupForgetTerminal(CleanupTerminal which) { watchedTerminals[which].fd.store(-1); }

bool cleanupWatchTempFile(const char* path) {
  tempFileWatched.store(false);
  size_t length = strlen(path);
  if (length >= sizeof tempFilePath) return false;
  memcpy(tempFilePath, path, length + 1);
  tempFileWatched.store(true);
  return true;
}

void cleanupForgetTempFile() { tempFileWatched.store(false); }

bool cleanupWatchReceive(const char* name, int fd) {
  receiveWatched.store(false);
  size_t length = strlen(name);
  if (length >= sizeof receiveName) return false;
  memcpy(receiveName, name, length + 1);
  receiveFd = fd;
  receiveWatched.store(true);
  return true;
}

void cleanupForgetReceive() { receiveWatched.store(false); }

void cleanupNow() {
  int savedErrno = errno;
  for (WatchedTerminal& watched : watchedTerminals) {
    int fd = watched.fd.load();
    if (fd >= 0) tcsetattr(fd, TCSANOW, &watched.settings);
  }
  if (tempFileWatched.exchange(false)) unlink(tempFilePath);
  errno = savedErrno;
}

int runGuarded(int (*body)(void* context), void* context) {
  try {
    return body(context);
  } catch (const std::bad_alloc&) {
    endFatally("Out of memory");
  } catch (const std::exception& e) {
    endFatally(e.what());
  } catch (...) {
    endFatally("Unexpected failure");
  }
}
