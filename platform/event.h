// A manual-reset event: once posted it stays posted until reset, and every
// waiter passes. A timed wait tells a time-out from a post.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

constexpr int EVENT_POSTED = 0;
constexpr int EVENT_TIMEOUT = 1;
constexpr int EVENT_WAIT_FOREVER = -1;

struct Event {
  std::mutex lock;
  std::condition_variable changed;
  // Changed under lock; a spinning waiter also reads it without.
  std::atomic<bool> posted{false};
};

int eventCreate(Event* event);
void eventPost(Event* event);
void eventReset(Event* event);
// Returns EVENT_POSTED or EVENT_TIMEOUT; timeoutMs may be EVENT_WAIT_FOREVER.
int eventWait(Event* event, int timeoutMs);
// The same, but looks for the post in a loop for up to spinUs first: a
// post that comes that soon wakes the waiter without the scheduler's delay.
// For waits whose end is usually that near.
int eventWaitSpinning(Event* event, int spinUs, int timeoutMs);
