#include "platform/dump_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How often a wait on a FIFO or device looks whether it is still wanted.
constexpr int WANTED_CHECK_MS = 20;

void reset(DumpFile* file, int fd, bool writing) {
  file->fd = fd;
  file->writing = writing;
  file->used = file->pos = 0;
  file->written = file->offset = 0;
  file->error = 0;
  file->wanted = nullptr;
  struct stat st;
  file->waits = fstat(fd, &st) == 0 && !S_ISREG(st.st_mode);
  // A regular file never makes a call wait for its far end; anything else
  // stays non-blocking, and the waiting is done in poll where it can end.
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, file->waits ? fl | O_NONBLOCK : fl & ~O_NONBLOCK);
}

// Waits until fd is ready for events. Returns 0 when ready, ECANCELED once
// *wanted is false, ETIMEDOUT after limitMs (negative: no limit).
int waitReady(int fd, short events, const std::atomic<bool>* wanted, int limitMs) {
  int waited = 0;
  for (;;) {
    if (wanted != nullptr && !wanted->load()) return ECANCELED;
    if (limitMs >= 0 && waited >= limitMs) return ETIMEDOUT;
    pollfd p = {fd, events, 0};
    int slice = wanted != nullptr ? WANTED_CHECK_MS : limitMs - waited;
    if (limitMs >= 0 && slice > limitMs - waited) slice = limitMs - waited;
    int r = poll(&p, 1, slice);
    if (r > 0) return 0;
    if (r < 0 && errno != EINTR) return errno;
    if (r == 0) waited += slice;
  }
}

// O_NONBLOCK at open: a FIFO without a reader fails at once instead of
// hanging the program; reset() decides how the file is used from then on.
int openBlocking(const char* path, int flags, mode_t mode) {
  int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

}  // namespace

int dumpCreate(DumpFile* file, const char* path) {
  int fd = openBlocking(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return -fd;
  reset(file, fd, true);
  return 0;
}

int dumpCreateBeside(DumpFile* file, const char* path, std::string* tempPath) {
  std::string dir = path;
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? std::string(path) : std::string(path + slash + 1);
  std::string name = dir + "." + base + ".XXXXXX";
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  // The finished dump takes the place of the old file: keep its access rights.
  struct stat old;
  if (stat(path, &old) == 0) fchmod(fd, old.st_mode & 07777);
  *tempPath = name;
  reset(file, fd, true);
  return 0;
}

int dumpOpenRead(DumpFile* file, const char* path) {
  int fd = openBlocking(path, O_RDONLY, 0);
  if (fd < 0) return -fd;
  reset(file, fd, false);
  return 0;
}

int dumpFlushWhile(DumpFile* file, const std::atomic<bool>* wanted) {
  if (!file->writing) return 0;
  size_t done = 0;
  int result = 0;
  while (file->error == 0 && done < file->used) {
    ssize_t n = write(file->fd, file->buffer + done, file->used - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      file->written += static_cast<uint64_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN && file->waits) {
      int err = waitReady(file->fd, POLLOUT, wanted, wanted != nullptr ? -1 : DUMP_STALL_MS);
      if (err == ECANCELED) {
        result = ECANCELED;
        break;
      }
      if (err != 0) file->error = err;
    } else {
      file->error = n < 0 ? errno : ENOSPC;
    }
  }
  if (result == ECANCELED) {
    // What did not go out stays for the next flush.
    memmove(file->buffer, file->buffer + done, file->used - done);
    file->used -= done;
    return ECANCELED;
  }
  file->used = 0;
  return file->error;
}

int dumpFlush(DumpFile* file) { return dumpFlushWhile(file, nullptr); }

int dumpOverwrite(DumpFile* file, uint64_t offset, const uint8_t* bytes, size_t n) {
  if (file->error != 0) return file->error;
  if (offset + n > file->written + file->used) return EINVAL;
  size_t done = 0;
  while (offset + done < file->written && done < n) {
    size_t part = static_cast<size_t>(file->written - (offset + done));
    if (part > n - done) part = n - done;
    ssize_t w = pwrite(file->fd, bytes + done, part, static_cast<off_t>(offset + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return file->error = w < 0 ? errno : ENOSPC;
    done += static_cast<size_t>(w);
  }
  if (done < n) memcpy(file->buffer + (offset + done - file->written), bytes + done, n - done);
  return 0;
}

int dumpWrite(DumpFile* file, const uint8_t* bytes, size_t n, size_t* taken) {
  *taken = 0;
  for (;;) {
    if (file->error != 0) return file->error;
    size_t part = std::min(n - *taken, sizeof file->buffer - file->used);
    memcpy(file->buffer + file->used, bytes + *taken, part);
    file->used += part;
    *taken += part;
    if (*taken == n) return 0;
    // The buffer is full and bytes are left: written out only now, so that
    // the bytes just stored can still be taken back until more come.
    int err = dumpFlushWhile(file, file->wanted);
    if (err == ECANCELED) return err;
    if (err != 0) return file->error;
  }
}

int dumpWriteByte(DumpFile* file, uint8_t byte) {
  size_t taken;
  return dumpWrite(file, &byte, 1, &taken);
}

int dumpFinish(DumpFile* file, bool sync) {
  if (file->fd < 0) return EBADF;
  dumpFlush(file);
  if (sync && file->error == 0 && fsync(file->fd) != 0 && errno != EINVAL) file->error = errno;
  if (close(file->fd) != 0 && file->error == 0 && errno != EINTR) file->error = errno;
  file->fd = -1;
  return file->error;
}

int dumpTruncate(DumpFile* file, uint64_t size) {
  if (file->error != 0) return file->error;
  if (size >= file->written) {
    if (size - file->written < file->used) file->used = static_cast<size_t>(size - file->written);
    return 0;
  }
  if (file->waits) return file->error = ESPIPE;
  file->used = 0;
  if (ftruncate(file->fd, static_cast<off_t>(size)) != 0 || lseek(file->fd, static_cast<off_t>(size), SEEK_SET) < 0)
    return file->error = errno;
  file->written = size;
  return 0;
}

int dumpReadByte(DumpFile* file) {
  uint8_t b;
  int n = dumpRead(file, &b, 1, -1);
  if (n == 1) return b;
  return n == 0 ? DUMP_EOF : DUMP_ERROR;
}

int dumpRead(DumpFile* file, uint8_t* out, size_t room, int stopByte) {
  return dumpReadWhile(file, out, room, stopByte, nullptr);
}

int dumpReadWhile(DumpFile* file, uint8_t* out, size_t room, int stopByte, const std::atomic<bool>* wanted) {
  if (file->pos == file->used) {
    if (file->error != 0) return DUMP_ERROR;
    file->offset += file->used;
    file->pos = file->used = 0;
    for (;;) {
      ssize_t n = read(file->fd, file->buffer, sizeof file->buffer);
      if (n >= 0) {
        file->used = static_cast<size_t>(n);
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN && file->waits) {
        // A FIFO's writer that is slow is waited for, as long as wanted.
        int err = waitReady(file->fd, POLLIN, wanted, -1);
        if (err == ECANCELED) return DUMP_CANCELLED;
        if (err == 0) continue;
        errno = err;
      }
      file->error = errno;
      return DUMP_ERROR;
    }
    if (file->used == 0) return 0;
  }
  size_t n = 0;
  while (n < room && file->pos < file->used) {
    uint8_t b = file->buffer[file->pos++];
    out[n++] = b;
    if (b == stopByte) break;
  }
  return static_cast<int>(n);
}

int dumpSeek(DumpFile* file, uint64_t offset) {
  if (offset >= file->offset && offset <= file->offset + file->used) {
    file->pos = static_cast<size_t>(offset - file->offset);
    return 0;
  }
  if (lseek(file->fd, static_cast<off_t>(offset), SEEK_SET) < 0) return errno;
  file->offset = offset;
  file->pos = file->used = 0;
  return 0;
}

void dumpClose(DumpFile* file) {
  if (file->fd >= 0) close(file->fd);
  file->fd = -1;
}
