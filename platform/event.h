// A manual-reset event: once posted it stays posted until reset, and every
// waiter passes. A timed wait tells a time-out from a post.
//
// It is a futex word, not a mutex and condition variable: a post is one
// atomic store, plus one wake-up call only when a waiter sleeps, and a
// woken waiter takes no lock on its way out. The reply event of a
// handshaked send is posted once per message from the receive thread,
// so the hop from that thread to the send thread is kept to that.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int EVENT_POSTED = 0;
constexpr int EVENT_TIMEOUT = 1;
constexpr int EVENT_WAIT_FOREVER = -1;

struct Event {
  // 1 while posted: the word a sleeping waiter sleeps on.
  std::atomic<uint32_t> posted{0};
  // Waiters asleep or on their way there; a post finding none makes no
  // system call.
  std::atomic<uint32_t> sleepers{0};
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
