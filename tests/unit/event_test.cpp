// The manual-reset event, waited for with and without a spin first: a post
// ends the wait however late it comes, and only a wait without one times
// out; one post wakes every waiter asleep.
#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(Event, APostEndsTheWaitWhenEverItComes) {
  struct Case {
    const char* what;
    int spinUs;
    int postAfterMs;  // -1: before the wait; -2: never
    int result;
  } cases[] = {
      {"posted before, no spin", 0, -1, EVENT_POSTED},
      {"posted before, spinning", 100, -1, EVENT_POSTED},
      {"posted during a long spin", 200000, 1, EVENT_POSTED},
      {"posted after the spin", 10, 20, EVENT_POSTED},
      {"never posted, spinning", 100, -2, EVENT_TIMEOUT},
      {"never posted, no spin", 0, -2, EVENT_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Event event;
    eventCreate(&event);
    if (c.postAfterMs == -1) eventPost(&event);
    std::thread poster;
    if (c.postAfterMs >= 0)
      poster = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.postAfterMs));
        eventPost(&event);
      });
    const int timeoutMs = c.postAfterMs == -2 ? 5 : 10000;
    EXPECT_EQ(c.spinUs > 0 ? eventWaitSpinning(&event, c.spinUs, timeoutMs) : eventWait(&event, timeoutMs), c.result);
    if (poster.joinable()) poster.join();
    // Manual reset: a post stays until it is reset.
    if (c.result == EVENT_POSTED) {
      EXPECT_EQ(eventWaitSpinning(&event, 100, 0), EVENT_POSTED);
    }
    eventReset(&event);
    EXPECT_EQ(eventWaitSpinning(&event, 10, 0), EVENT_TIMEOUT);
  }
}

// Manual reset: every waiter passes a post, those asleep in the kernel
// included, and one post wakes them all, however many.
TEST(Event, OnePostWakesEveryWaiterAsleep) {
  for (int waiters : {1, 2, 8}) {
    SCOPED_TRACE(waiters);
    Event event;
    eventCreate(&event);
    std::atomic<int> posted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; ++i)
      threads.emplace_back([&] {
        if (eventWait(&event, 8000) == EVENT_POSTED) ++posted;
      });
    // Every waiter asleep, not spinning, when the post comes.
    while (event.sleepers.load() != static_cast<uint32_t>(waiters)) std::this_thread::yield();
    eventPost(&event);
    // A waiter the post did not wake would pass only at its time-out, and
    // then as posted: it is caught by still sleeping long after the post.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (posted.load() != waiters && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(posted.load(), waiters) << "a waiter slept through the post";
    for (auto& t : threads) t.join();
    EXPECT_EQ(event.sleepers.load(), 0u);
  }
}

}  // namespace
