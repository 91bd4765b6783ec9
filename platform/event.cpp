/*
 * A flag that threads post and wait for through a mutex and condition variable. It stays posted
 * until eventReset or eventCreate clears it, so a post that comes before the wait still counts.
 */
#include "platform/event.h"

#include <chrono>

int eventCreate(Event* event) {
  std::lock_guard<std::mutex> hold(event->lock);
  event->posted = false;
  return 0;
}

void eventPost(Event* event) {
  {
    std::lock_guard<std::mutex> hold(event->lock);
    event->posted = true;
  }
  event->changed.notify_all();
}

void eventReset(Event* event) {
  std::lock_guard<std::mutex> hold(event->lock);
  event->posted = false;
}

int eventWait(Event* event, int timeoutMs) {
  std::unique_lock<std::mutex> hold(event->lock);
  if (timeoutMs < 0) {
    event->changed.wait(hold, [event] { return event->posted.load(); });
    return EVENT_POSTED;
  }
  // steady_clock: a change of the wall clock neither shortens nor stretches the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The predicate absorbs spurious wake-ups and gives the flag's final value at the deadline.
  bool posted = event->changed.wait_until(hold, deadline, [event] { return event->posted.load(); });
  return posted ? EVENT_POSTED : EVENT_TIMEOUT;
}

// Polls without the lock, at least 64 times even when spinUs is 0; eventWait then gets the whole
// timeoutMs, on top of the spin.
int eventWaitSpinning(Event* event, int spinUs, int timeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(spinUs);
  do {
    for (int i = 0; i < 64; ++i) {
      if (event->posted.load(std::memory_order_acquire)) return EVENT_POSTED;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  } while (std::chrono::steady_clock::now() < until);
  return eventWait(event, timeoutMs);
}
