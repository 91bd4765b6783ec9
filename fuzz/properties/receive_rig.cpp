/*
 * Sets up a pseudo-terminal whose near end is opened as the program's MIDI port, while the far end
 * plays the instrument and reads what the program sends. A file in memory takes the dump, reached
 * by path like an ordinary file. A failed step is kept as a problem text, which must be looked at
 * before the rig is used.
 */
#include "properties/receive_rig.h"

#include "platform/midi_port.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <pty.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fuzzprops {

ReceiveRig::ReceiveRig() {
  char name[256];
  if (openpty(&far_, &near_, name, nullptr, nullptr) != 0) {
    problem_ = std::string("openpty: ") + strerror(errno);
    return;
  }
  char why[256];
  if (midiOpen(&state_.port, name, why, sizeof why) != 0) {
    problem_ = why;
    return;
  }
  portOpen_ = true;
  memfd_ = memfd_create("pellorin-fuzz-dump", MFD_CLOEXEC);
  if (memfd_ < 0) {
    problem_ = std::string("memfd_create: ") + strerror(errno);
    return;
  }
  // Opening this path reaches the memory file itself, for as long as memfd_ stays open.
  dumpPath_ = "/proc/self/fd/" + std::to_string(memfd_);
}

// The constructor may have returned early, so each resource is tested before it is closed.
ReceiveRig::~ReceiveRig() {
  if (portOpen_) midiClose(&state_.port);
  if (memfd_ >= 0) close(memfd_);
  if (far_ >= 0) close(far_);
  if (near_ >= 0) close(near_);
}

void ReceiveRig::emptyDump() {
  if (ftruncate(memfd_, 0) != 0) problem_ = std::string("ftruncate: ") + strerror(errno);
}

Bytes ReceiveRig::dumpContent() const {
  struct stat st;
  if (fstat(memfd_, &st) != 0) return {};
  Bytes content(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < content.size()) {
    // Reads at explicit offsets, so the descriptor's own position does not matter, and repeats
    // after a short read.
    ssize_t n = pread(memfd_, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  content.resize(done);
  return content;
}

// May return fewer than n bytes if the far end falls silent.
Bytes ReceiveRig::receive(size_t n) {
  Bytes got;
  while (got.size() < n && readSome(&got, n - got.size())) {
  }
  return got;
}

// The marker follows all earlier output through the same port, so meeting it proves nothing is
// left, without waiting for a time-out.
Bytes ReceiveRig::rest() {
  uint8_t marker = MARKER;
  midiWrite(&state_.port, &marker, 1);
  Bytes got;
  for (;;) {
    size_t before = got.size();
    if (!readSome(&got, 4096)) return got;
    for (size_t i = before; i < got.size(); ++i) {
      if (got[i] == MARKER) {
        got.resize(i);
        return got;
      }
    }
  }
}

// True means go on, even if an interrupted call added nothing; false means silence, an error or
// the end.
bool ReceiveRig::readSome(Bytes* got, size_t most) {
  pollfd p = {far_, POLLIN, 0};
  int r = poll(&p, 1, MISSING_AFTER_MS);
  if (r < 0 && errno == EINTR) return true;
  if (r <= 0) return false;
  uint8_t buf[4096];
  ssize_t n = read(far_, buf, most < sizeof buf ? most : sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  got->insert(got->end(), buf, buf + n);
  return true;
}

}  // namespace fuzzprops
