// Worker threads: started with a plain function, ended by joining once the
// function has seen that it should return. What the function throws ends
// the whole program (see runGuarded).
#pragma once

#include <pthread.h>

struct Thread {
  pthread_t handle;
  bool started = false;
};

// Returns 0 or an errno value.
int threadStart(Thread* thread, void (*body)());
void threadJoin(Thread* thread);
void sleepMs(int ms);
