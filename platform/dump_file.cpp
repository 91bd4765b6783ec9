#include "platform/dump_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void reset(DumpFile* file, int fd, bool writing) {
  file->fd = fd;
  file->writing = writing;
  file->used = file->pos = 0;
  file->written = file->offset = 0;
  file->error = 0;
}

// O_NONBLOCK at open only: a FIFO without a reader fails at once instead of
// hanging the program; the file is then used blocking as usual.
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

int dumpFlush(DumpFile* file) {
  if (!file->writing) return 0;
  size_t done = 0;
  while (file->error == 0 && done < file->used) {
    ssize_t n = write(file->fd, file->buffer + done, file->used - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      file->written += static_cast<uint64_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      file->error = n < 0 ? errno : ENOSPC;
    }
  }
  file->used = 0;
  return file->error;
}

int dumpWriteByte(DumpFile* file, uint8_t byte) {
  if (file->error != 0) return file->error;
  if (file->used == sizeof file->buffer && dumpFlush(file) != 0) return file->error;
  file->buffer[file->used++] = byte;
  return 0;
}

int dumpFinish(DumpFile* file, bool sync) {
  if (file->fd < 0) return EBADF;
  dumpFlush(file);
  if (sync && file->error == 0 && fsync(file->fd) != 0 && errno != EINVAL) file->error = errno;
  if (close(file->fd) != 0 && file->error == 0 && errno != EINTR) file->error = errno;
  file->fd = -1;
  return file->error;
}

int dumpReadByte(DumpFile* file) {
  uint8_t b;
  int n = dumpRead(file, &b, 1, -1);
  if (n == 1) return b;
  return n == 0 ? DUMP_EOF : DUMP_ERROR;
}

int dumpRead(DumpFile* file, uint8_t* out, size_t room, int stopByte) {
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
