// Worker threads: started with a plain function and the one argument it
// works on, ended by joining once the function has seen that it should
// return. What the function throws ends
// the whole program (see runGuarded).
#pragma once

#include <pthread.h>

struct Thread {
  pthread_t handle;
  bool started = false;
  // What the thread runs; the Thread outlives it, as it is joined.
  void (*body)(void*) = nullptr;
  void* context = nullptr;
};

// Runs body(context) on a new thread. Returns 0 or an errno value.
int threadStart(Thread* thread, void (*body)(void*), void* context);
void threadJoin(Thread* thread);
void sleepMs(int ms);
