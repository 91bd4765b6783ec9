#include "platform/thread.h"

#include "platform/exit_cleanup.h"

#include <cerrno>
#include <ctime>

namespace {

// Room for printf and libasound calls with margin; the threads keep
// nothing large on their stacks.
constexpr size_t WORKER_STACK_BYTES = 1024 * 1024;

// Guarded: what a body throws ends the program in order instead of in
// std::terminate, with the terminals left as they were.
void* runBody(void* thread) {
  runGuarded(
      [](void* context) {
        const Thread* t = static_cast<const Thread*>(context);
        t->body(t->context);
        return 0;
      },
      thread);
  return nullptr;
}

}  // namespace

int threadStart(Thread* thread, void (*body)(void*), void* context) {
  thread->body = body;
  thread->context = context;
  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (err != 0) return err;
  pthread_attr_setstacksize(&attr, WORKER_STACK_BYTES);
  err = pthread_create(&thread->handle, &attr, runBody, thread);
  pthread_attr_destroy(&attr);
  thread->started = err == 0;
  return err;
}

void threadJoin(Thread* thread) {
  if (!thread->started) return;
  pthread_join(thread->handle, nullptr);
  thread->started = false;
}

void sleepMs(int ms) {
  timespec rest = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}
