// What the standard library throws, in the main thread (runGuarded) or in
// a worker thread, ends the program with a message and status 99, and
// gives back what exit_cleanup watches. Each case runs in a child process,
// which it ends.
#include "platform/exit_cleanup.h"
#include "platform/thread.h"
#include "pty_fixture.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

struct Ending {
  std::string out;  // standard output
  int status = -1;  // the exit status, -1 when a signal ended the child
  int signal = 0;
};

Ending runInChild(const std::function<void()>& body) {
  fflush(stdout);
  fflush(stderr);
  int out[2];
  if (pipe(out) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return {};
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    body();
    fflush(stdout);
    _exit(0);
  }
  close(out[1]);
  Ending ending;
  char buffer[512];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) ending.out.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) ending.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ending.signal = WTERMSIG(status);
  return ending;
}

struct Throw {
  const char* name;
  std::function<void()> doThrow;
  std::string message;
};

void PrintTo(const Throw& c, std::ostream* out) { *out << c.name; }

const Throw kThrows[] = {
    {"BadAlloc", [] { throw std::bad_alloc(); }, "ERROR: Out of memory!\n"},
    {"SystemError",
     [] { throw std::system_error(EAGAIN, std::generic_category(), "thread"); },
     "ERROR: thread: " + std::string(strerror(EAGAIN)) + "!\n"},
    {"NoStandardException", [] { throw 7; }, "ERROR: Unexpected failure!\n"},
};

class Guarded : public ::testing::TestWithParam<Throw> {};

// A terminal made raw and a temporary file, as a receive leaves them, must
// be as before and gone once the program has ended this way.
void expectEndedInOrder(bool inWorkerThread, const Throw& c) {
  PtyPair terminal(true);
  termios before{};
  ASSERT_EQ(tcgetattr(terminal.nearKeep, &before), 0);
  const fs::path temp = fs::temp_directory_path() / (".pellorin-guard-" + std::to_string(getpid()));
  FILE* made = fopen(temp.c_str(), "w");
  ASSERT_NE(made, nullptr);
  fclose(made);
  static const std::function<void()>* thrower = nullptr;
  thrower = &c.doThrow;

  Ending ending = runInChild([&] {
    cleanupWatchTerminal(CLEANUP_MIDI_PORT, terminal.nearKeep, before);
    termios raw = before;
    cfmakeraw(&raw);
    tcsetattr(terminal.nearKeep, TCSANOW, &raw);
    cleanupWatchTempFile(temp.c_str());
    printf("before ");
    if (inWorkerThread) {
      Thread worker;
      if (threadStart(&worker, [](void*) { (*thrower)(); }, nullptr) != 0) return;
      threadJoin(&worker);
    } else {
      runGuarded(
          [](void*) {
            (*thrower)();
            return 0;
          },
          nullptr);
    }
    printf("not reached\n");
  });

  EXPECT_EQ(ending.signal, 0);
  EXPECT_EQ(ending.status, FATAL_EXIT_STATUS);
  EXPECT_EQ(ending.out, "before " + c.message);
  termios after{};
  ASSERT_EQ(tcgetattr(terminal.nearKeep, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_FALSE(fs::exists(temp));
  std::error_code ignored;
  fs::remove(temp, ignored);
}

TEST_P(Guarded, MainThreadEndsWithMessageAndStatus99) { expectEndedInOrder(false, GetParam()); }

TEST_P(Guarded, WorkerThreadEndsWithMessageAndStatus99) { expectEndedInOrder(true, GetParam()); }

INSTANTIATE_TEST_SUITE_P(ExitCleanup, Guarded, ::testing::ValuesIn(kThrows),
                         [](const ::testing::TestParamInfo<Throw>& p) { return std::string(p.param.name); });

// A body that returns normally gives its result, and nothing is undone.
TEST(ExitCleanup, BodyThatReturnsGivesItsResult) {
  Ending ending = runInChild([] {
    int answer = 42;
    printf("%d\n", runGuarded([](void* context) { return *static_cast<int*>(context); }, &answer));
  });
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.out, "42\n");
}

}  // namespace
