// A FIFO one end of which is held open and never used: the far end of a
// send's source that never writes, or of a receive's file that never reads.
#pragma once

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace e2e {

// Holds one end of a FIFO open without ever reading or writing it, like
// `sleep 25 > f` or a reader that has stopped reading.
class IdleFifoEnd {
 public:
  IdleFifoEnd(const std::filesystem::path& path, int flags) {
    ::mkfifo(path.c_str(), 0600);
    fd_ = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
  }
  ~IdleFifoEnd() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace e2e
