// Preloaded into the program (LD_PRELOAD) by the tests of a directory
// where no temporary file can be made: with PELLORIN_FAIL_TEMP_FILE set,
// mkstemp and mkostemp fail with EACCES, as in a directory the user may
// not add to (which permission bits alone cannot show to root); without
// it they go through. With PELLORIN_FAIL_TEMP_FILE_AFTER=n the first n
// go through and the rest fail: a run that fails part of the way.
#include <dlfcn.h>
#include <stdlib.h>

#include <cerrno>

namespace {

bool failing() {
  if (getenv("PELLORIN_FAIL_TEMP_FILE") != nullptr) return true;
  const char* after = getenv("PELLORIN_FAIL_TEMP_FILE_AFTER");
  if (after == nullptr) return false;
  static int made = 0;
  return made++ >= atoi(after);
}

template <class Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int mkostemp(char* pattern, int flags) {
  using Function = int (*)(char*, int);
  static const Function real = next<Function>("mkostemp");
  if (failing() || real == nullptr) {
    errno = real == nullptr ? ENOSYS : EACCES;
    return -1;
  }
  return real(pattern, flags);
}

extern "C" int mkostemp64(char* pattern, int flags) {
  using Function = int (*)(char*, int);
  static const Function real = next<Function>("mkostemp64");
  if (failing() || real == nullptr) {
    errno = real == nullptr ? ENOSYS : EACCES;
    return -1;
  }
  return real(pattern, flags);
}

extern "C" int mkstemp(char* pattern) {
  using Function = int (*)(char*);
  static const Function real = next<Function>("mkstemp");
  if (failing() || real == nullptr) {
    errno = real == nullptr ? ENOSYS : EACCES;
    return -1;
  }
  return real(pattern);
}
