// The bytes of a dump file cut into SysEx messages, in memory that does
// not grow with the input: of each message only its first bytes are kept
// (a whole Sample Dump packet fits), with its length, its last data byte
// and the running sum a Roland checksum needs (sysexRolandChecksum in
// transfer/sysex_classify.h). The framing is the product's one
// (transfer/sysex_framer.h): real-time bytes inside a message are passed
// over and counted, as the receive passes them over. /I and /X read their
// files through it, a block at a time (syxReadFile).
#pragma once

#include "transfer/sysex_format.h"

#include <cstddef>
#include <cstdint>
#include <functional>

// One more than a Sample Dump data packet, the longest message anything
// here looks into byte by byte, so that a longer one still shows as longer.
constexpr size_t SYX_KEPT_BYTES = SDS_PACKET_LENGTH + 1;

enum SyxEvent {
  SYX_MORE,     // every byte given was taken; nothing to report
  SYX_MESSAGE,  // a whole message, F0 to F7, is in the reader
  SYX_CUT,      // a message ended without F7: another status byte or the end came
  SYX_STRAY,    // bytes outside any message
};

struct SyxReader {
  uint64_t offset = 0;   // bytes taken so far
  bool inMessage = false;
  // The last message, open or ended.
  uint64_t start = 0;    // offset of its F0
  uint64_t length = 0;   // its bytes so far, F0 (and F7) included
  uint8_t kept[SYX_KEPT_BYTES] = {};
  unsigned dataSum = 0;    // sum of its bytes after F0, F7 left out, in 7 bits
  uint8_t lastData = 0;    // its last data byte (a Roland checksum at its F7)
  // Real-time bytes that came inside messages and were passed over, in all.
  uint64_t realTimeInside = 0;
  // The last stray bytes: a run of them outside messages.
  uint64_t strayAt = 0;
  uint8_t stray = 0;  // the first of them
  uint64_t strayCount = 0;
};

// Takes bytes up to and including the first event and returns it; *used
// says how many of the n were taken. The status byte that cuts a message
// short is not taken with the SYX_CUT, so the next call sees it.
SyxEvent syxRead(SyxReader* reader, const uint8_t* bytes, size_t n, size_t* used);
// At the end of the input: SYX_CUT when a message is open, else SYX_MORE.
SyxEvent syxEnd(SyxReader* reader);
// How many of the last message's bytes are in kept.
size_t syxKept(const SyxReader& reader);

// Reads the file at path a block at a time, handing each block to take
// until it returns false. Returns 0 once the file was read to its end or
// take stopped it, else the errno value of the open or read that failed.
int syxReadFile(const char* path, const std::function<bool(const uint8_t* bytes, size_t n)>& take);
