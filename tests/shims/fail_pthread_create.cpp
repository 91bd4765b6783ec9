// Preloaded into the program (LD_PRELOAD) by the tests of a start-up that
// cannot make its threads: the call to pthread_create numbered
// PELLORIN_FAIL_PTHREAD_CREATE fails with EAGAIN, as when the system has
// no thread left to give; every other call goes through.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<int> calls{0};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  static const CreateFunction next = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
  const char* failing = getenv("PELLORIN_FAIL_PTHREAD_CREATE");
  if (failing != nullptr && calls.fetch_add(1) + 1 == atoi(failing)) return EAGAIN;
  if (next == nullptr) return ENOSYS;
  return next(thread, attr, start, arg);
}
