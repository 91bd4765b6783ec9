// Knows when a handshaked dump is over by what the instrument says, so an
// unattended receive can end without a key: under the Roland handshake at
// the EOD, under the Sample Dump handshake once the last data packet that
// the header's sample length calls for has been kept.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct DumpEndWatch {
  // Data packets the last Sample Dump header calls for; -1 before one.
  // Atomic: /P's progress line reads both on the main thread.
  std::atomic<int64_t> packetsExpected{-1};
  std::atomic<int64_t> packetsKept{0};
  std::atomic<bool> reached{false};
};

// Before reception starts, by the command.
void dumpEndReset(DumpEndWatch* watch);
// By the receive thread at the F7 of each message kept in the dump under a
// handshake: `message` holds the first `length` bytes (F0 on, F7 left out),
// `dataPacket` says a Sample Dump data packet was kept as a new one.
void dumpEndNote(DumpEndWatch* watch, const uint8_t* message, size_t length, bool dataPacket);
bool dumpEndReached(const DumpEndWatch* watch);
