#include "app/files/syx_reader.h"

#include "platform/dump_file.h"
#include "transfer/sysex_format.h"
#include "transfer/sysex_framer.h"

#include <memory>

namespace {

// Large enough that reading costs few system calls, small enough for the stack.
constexpr size_t READ_BLOCK = 16384;

// The framing's events for one syxRead call: it stops at the first that
// is reported, with the reader's offset kept up to date as it goes.
struct ReaderWalk {
  SyxReader* r;
  const uint8_t* bytes;
  uint64_t base;  // the reader's offset at bytes[0]
  SyxEvent event = SYX_MORE;

  uint64_t at(const uint8_t* p) const { return base + static_cast<uint64_t>(p - bytes); }

  bool start(const uint8_t* f0) {
    r->start = at(f0);
    r->length = 1;
    r->kept[0] = SYSEX_START;
    r->dataSum = 0;
    r->lastData = 0;
    return true;
  }
  // The loop over a run is what reading a large file costs.
  bool data(const uint8_t* run, size_t n) {
    for (size_t i = 0; i < n && r->length + i < SYX_KEPT_BYTES; ++i) r->kept[r->length + i] = run[i];
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i) sum += run[i];
    r->dataSum = (r->dataSum + sum) & 0x7F;
    r->lastData = run[n - 1];
    r->length += n;
    return true;
  }
  bool end(const uint8_t*) {
    if (r->length < SYX_KEPT_BYTES) r->kept[r->length] = SYSEX_END;
    ++r->length;
    event = SYX_MESSAGE;
    return false;
  }
  bool realTime(const uint8_t*) {
    ++r->realTimeInside;
    return true;
  }
  bool cut(const uint8_t*) {
    event = SYX_CUT;
    return false;
  }
  bool outside(const uint8_t* run, size_t n) {
    r->strayAt = at(run);
    r->stray = run[0];
    r->strayCount = n;
    event = SYX_STRAY;
    return false;
  }
};

}  // namespace

SyxEvent syxRead(SyxReader* r, const uint8_t* bytes, size_t n, size_t* used) {
  ReaderWalk walk{r, bytes, r->offset};
  *used = sysexFrame(r->inMessage, bytes, n, walk);
  r->offset += *used;
  return walk.event;
}

SyxEvent syxEnd(SyxReader* r) {
  if (!r->inMessage) return SYX_MORE;
  r->inMessage = false;
  return SYX_CUT;
}

size_t syxKept(const SyxReader& r) {
  return r.length < SYX_KEPT_BYTES ? static_cast<size_t>(r.length) : SYX_KEPT_BYTES;
}

int syxReadFile(const char* path, const std::function<bool(const uint8_t* bytes, size_t n)>& take) {
  auto file = std::make_unique<DumpFile>();
  if (int err = dumpOpenRead(file.get(), path); err != 0) return err;
  uint8_t block[READ_BLOCK];
  int n;
  while ((n = dumpRead(file.get(), block, sizeof block, -1)) > 0 && take(block, static_cast<size_t>(n))) {
  }
  const int err = n == DUMP_ERROR ? file->error : 0;
  dumpClose(file.get());
  return err;
}
