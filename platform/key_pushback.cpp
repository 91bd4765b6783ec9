/*
 * Holds one key code in a mutex-guarded slot and signals an eventfd when it fills, so a poll
 * wakes; taking the key empties both.
 */
#include "platform/key_pushback.h"

#include <cstdint>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// pushedKeyLock guards pushedKey and keeps the eventfd's count in step with it.
std::mutex pushedKeyLock;
// -1 marks the empty slot, so a pushed code must be 0 or more.
int pushedKey = -1;
int pushWakeFd = -1;

}  // namespace

void keyPushbackInit() { pushWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

bool pushBackKey(int code) {
  std::lock_guard<std::mutex> hold(pushedKeyLock);
  if (pushedKey >= 0) return false;
  pushedKey = code;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t r = write(pushWakeFd, &one, sizeof one);
  return true;
}

int takePushedKey() {
  std::lock_guard<std::mutex> hold(pushedKeyLock);
  int key = pushedKey;
  pushedKey = -1;
  uint64_t count;
  // Resets the count to zero; with nothing pushed, EFD_NONBLOCK makes this fail at once instead of
  // blocking with the lock held.
  [[maybe_unused]] ssize_t r = read(pushWakeFd, &count, sizeof count);
  return key;
}

void dropPushedKey() { takePushedKey(); }

bool pushedKeyPending() {
  std::lock_guard<std::mutex> hold(pushedKeyLock);
  return pushedKey >= 0;
}

int pushedKeyWakeFd() { return pushWakeFd; }
