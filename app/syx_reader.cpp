#include "app/syx_reader.h"

#include "platform/dump_file.h"
#include "transfer/sysex_format.h"

#include <memory>

namespace {

void beginMessage(SyxReader* r) {
  r->inMessage = true;
  r->start = r->offset;
  r->length = 1;
  r->kept[0] = SYSEX_START;
  r->rolandSum = 0;
}

// The data bytes of a message, a run at a time: the loop over a run is
// what reading a large file costs.
size_t keepData(SyxReader* r, const uint8_t* bytes, size_t n) {
  size_t run = 0;
  while (run < n && bytes[run] < 0x80) ++run;
  size_t i = 0;
  for (; i < run && r->length + i < SYX_KEPT_BYTES; ++i) {
    r->kept[r->length + i] = bytes[i];
    if (r->length + i >= ROLAND_ADDRESS_AT) r->rolandSum += bytes[i];
  }
  unsigned sum = 0;
  for (; i < run; ++i) sum += bytes[i];
  r->rolandSum = (r->rolandSum + sum) & 0x7F;
  r->length += run;
  r->offset += run;
  return run;
}

// Large enough that reading costs few system calls, small enough for the stack.
constexpr size_t READ_BLOCK = 16384;

// Bytes outside any message, up to the next F0, a run at a time.
size_t strayRun(const uint8_t* bytes, size_t n) {
  size_t run = 1;
  while (run < n && bytes[run] != SYSEX_START) ++run;
  return run;
}

}  // namespace

SyxEvent syxRead(SyxReader* r, const uint8_t* bytes, size_t n, size_t* used) {
  size_t i = 0;
  while (i < n) {
    uint8_t b = bytes[i];
    if (r->inMessage && b < 0x80) {
      i += keepData(r, bytes + i, n - i);
      continue;
    }
    if (r->inMessage && b == SYSEX_END) {
      if (r->length < SYX_KEPT_BYTES) r->kept[r->length] = b;
      ++r->length;
      ++r->offset;
      r->inMessage = false;
      *used = i + 1;
      return SYX_MESSAGE;
    }
    if (r->inMessage && b < FIRST_REAL_TIME) {
      // F0 or another status byte: the message ends here, and the byte
      // is looked at again by the next call.
      r->inMessage = false;
      *used = i;
      return SYX_CUT;
    }
    if (b == SYSEX_START) {
      beginMessage(r);
      ++r->offset;
      ++i;
      continue;
    }
    // A real-time byte inside a message is one stray byte; outside, the
    // whole run up to the next F0 is reported at once.
    size_t run = r->inMessage ? 1 : strayRun(bytes + i, n - i);
    r->strayAt = r->offset;
    r->stray = b;
    r->strayCount = run;
    r->offset += run;
    *used = i + run;
    return SYX_STRAY;
  }
  *used = n;
  return SYX_MORE;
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
