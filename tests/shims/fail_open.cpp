// Preloaded into the program (LD_PRELOAD) by the tests of a port that is
// refused: an open of the path PELLORIN_FAIL_OPEN_PATH fails with the
// errno value PELLORIN_FAIL_OPEN_ERRNO, as for a user outside the device's
// group (EACCES) or while another program holds it (EBUSY), which the
// tests, run as root, cannot otherwise meet. Every other open goes through
// (to the next preload, umockdev's, where there is one).
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

using OpenFunction = int (*)(const char*, int, ...);
using OpenAtFunction = int (*)(int, const char*, int, ...);

bool refused(const char* path) {
  const char* failing = getenv("PELLORIN_FAIL_OPEN_PATH");
  const char* err = getenv("PELLORIN_FAIL_OPEN_ERRNO");
  if (failing == nullptr || err == nullptr || path == nullptr || strcmp(path, failing) != 0) return false;
  errno = atoi(err);
  return true;
}

mode_t modeOf(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  static const OpenFunction next = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, "open"));
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  if (refused(path)) return -1;
  return next(path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  static const OpenFunction next = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, "open64"));
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  if (refused(path)) return -1;
  return next(path, flags, mode);
}

extern "C" int openat(int dir, const char* path, int flags, ...) {
  static const OpenAtFunction next = reinterpret_cast<OpenAtFunction>(dlsym(RTLD_NEXT, "openat"));
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  if (refused(path)) return -1;
  return next(dir, path, flags, mode);
}

// What a fortified build calls for an open without a mode (libasound's).
extern "C" int __open_2(const char* path, int flags) {
  using Open2Function = int (*)(const char*, int);
  static const Open2Function next = reinterpret_cast<Open2Function>(dlsym(RTLD_NEXT, "__open_2"));
  if (refused(path)) return -1;
  return next(path, flags);
}
