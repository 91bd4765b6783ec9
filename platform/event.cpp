#include "platform/event.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the futex word must be a plain 32-bit word");

uint32_t* word(Event* event) { return reinterpret_cast<uint32_t*>(&event->posted); }

// Sleeps while the word is 0, until `deadline` on CLOCK_MONOTONIC (nullptr:
// no end). Returns 0 or -errno; a wake-up, a word already changed (EAGAIN)
// and a signal (EINTR) all send the caller back to look.
long futexWait(Event* event, const timespec* deadline) {
  long r = syscall(SYS_futex, word(event), FUTEX_WAIT_BITSET_PRIVATE, 0u, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
  return r == 0 ? 0 : -errno;
}

timespec deadlineAfter(int ms) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

}  // namespace

int eventCreate(Event* event) {
  event->posted.store(0);
  return 0;
}

// The store and the look at `sleepers` are sequentially consistent, as are
// the waiter's count and look at `posted`: either the waiter sees the post,
// or the post sees the waiter and wakes it (the kernel checks the word
// again before the waiter sleeps).
void eventPost(Event* event) {
  event->posted.store(1);
  if (event->sleepers.load() != 0)
    syscall(SYS_futex, word(event), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void eventReset(Event* event) { event->posted.store(0); }

int eventWait(Event* event, int timeoutMs) {
  if (event->posted.load(std::memory_order_acquire) != 0) return EVENT_POSTED;
  if (timeoutMs == 0) return EVENT_TIMEOUT;
  // CLOCK_MONOTONIC: a change of the wall clock neither shortens nor
  // stretches the wait.
  const timespec deadline = timeoutMs > 0 ? deadlineAfter(timeoutMs) : timespec{};
  event->sleepers.fetch_add(1);
  int result = EVENT_TIMEOUT;
  for (;;) {
    if (event->posted.load() != 0) {
      result = EVENT_POSTED;
      break;
    }
    if (futexWait(event, timeoutMs > 0 ? &deadline : nullptr) == -ETIMEDOUT) {
      result = event->posted.load() != 0 ? EVENT_POSTED : EVENT_TIMEOUT;
      break;
    }
  }
  event->sleepers.fetch_sub(1);
  return result;
}

int eventWaitSpinning(Event* event, int spinUs, int timeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(spinUs);
  do {
    for (int i = 0; i < 64; ++i) {
      if (event->posted.load(std::memory_order_acquire) != 0) return EVENT_POSTED;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  } while (std::chrono::steady_clock::now() < until);
  return eventWait(event, timeoutMs);
}
