// The one walk that cuts a byte stream into SysEx messages, shared by the
// receive thread, SyxReader (/I, /X) and the monitor (/M), so that a rule of
// the framing is made once. It says where a message opens (F0), what data
// bytes it carries (in runs, found 16 at a time where the processor can),
// where it ends (F7) or is cut (by F0 or another status byte), which
// real-time bytes (F8..FF) came inside it and were passed over, and which
// bytes lay outside any message (runs up to the next F0, in which the
// handler may look at each byte). Whether a message is open is kept by the
// caller across calls, so a message may come in any number of pieces.
//
// The handler has these members, each returning true to go on, false to
// stop the walk after that event:
//   bool start(const uint8_t* f0);                an F0, taken
//   bool data(const uint8_t* run, size_t n);      data bytes of the open message
//   bool end(const uint8_t* f7);                  its F7, taken
//   bool realTime(const uint8_t* at);             a real-time byte inside it, taken
//   bool cut(const uint8_t* at);                  a status byte ends it: not taken,
//                                                 the walk looks at it again outside
//   bool outside(const uint8_t* run, size_t n);   bytes outside any message
// (the pointers point into the bytes given, so a handler knows where).
// The open flag is read again after each call, so a handler may close the
// message itself (the rest of the run is then outside).
#pragma once

#include "transfer/sysex_format.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The first byte from p on that is not a data byte (a status byte, 0x80 and
// up), or end. Data bytes are nearly all of a dump: they are looked at 16
// at a time where the processor can, by their top bits.
inline const uint8_t* sysexSkipData(const uint8_t* p, const uint8_t* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const int statusBits = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (statusBits != 0) return p + __builtin_ctz(static_cast<unsigned>(statusBits));
    p += 16;
  }
#endif
  while (p < end && *p < 0x80) ++p;
  return p;
}

// Walks bytes[0..n) as above; `inMessage` (a bool or an atomic one) says
// whether a message is open and is kept up to date. Returns how many bytes
// were taken: n, or fewer when the handler stopped the walk.
template <class Flag, class Handler>
size_t sysexFrame(Flag& inMessage, const uint8_t* bytes, size_t n, Handler& handler) {
  const uint8_t* p = bytes;
  const uint8_t* const end = bytes + n;
  auto taken = [&]() { return static_cast<size_t>(p - bytes); };
  while (p < end) {
    if (!inMessage) {
      // Outside a message only an F0 matters to the framing.
      const void* f0 = memchr(p, SYSEX_START, static_cast<size_t>(end - p));
      const uint8_t* stop = f0 != nullptr ? static_cast<const uint8_t*>(f0) : end;
      if (stop > p) {
        const uint8_t* run = p;
        p = stop;
        if (!handler.outside(run, static_cast<size_t>(stop - run))) return taken();
        if (p == end) break;
      }
      const uint8_t* f0at = p++;
      inMessage = true;
      if (!handler.start(f0at)) return taken();
      continue;
    }
    // Inside one, a run of data bytes goes on in one piece.
    const uint8_t* run = p;
    p = sysexSkipData(p, end);
    if (p > run && !handler.data(run, static_cast<size_t>(p - run))) return taken();
    if (p == end) break;
    if (!inMessage) continue;  // the handler closed it
    const uint8_t* at = p;
    if (*at == SYSEX_END) {
      ++p;
      inMessage = false;
      if (!handler.end(at)) return taken();
    } else if (*at >= FIRST_REAL_TIME) {
      // Clock and Active Sensing may come anywhere, even inside a message.
      ++p;
      if (!handler.realTime(at)) return taken();
    } else {
      // F0 or another status byte: the message ends here, and the byte is
      // looked at again outside it.
      inMessage = false;
      if (!handler.cut(at)) return taken();
    }
  }
  return n;
}
