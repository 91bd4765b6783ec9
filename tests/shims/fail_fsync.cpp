// Preloaded into the program (LD_PRELOAD) by the tests of a file that
// cannot be synced: with PELLORIN_FAIL_FSYNC set, every fsync and
// fdatasync fails with EIO, as on a disk that lost the written blocks;
// without it they go through.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

using SyncFunction = int (*)(int);

bool failing() { return getenv("PELLORIN_FAIL_FSYNC") != nullptr; }

int passOn(const char* name, int fd) {
  const SyncFunction next = reinterpret_cast<SyncFunction>(dlsym(RTLD_NEXT, name));
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd);
}

}  // namespace

extern "C" int fsync(int fd) {
  if (!failing()) return passOn("fsync", fd);
  errno = EIO;
  return -1;
}

extern "C" int fdatasync(int fd) {
  if (!failing()) return passOn("fdatasync", fd);
  errno = EIO;
  return -1;
}
