// Knows when a handshaked dump is over by what the instrument says, so an
// unattended receive can end without a key: the protocol's dumpEnd
// (transfer/protocols/) tells it from each message kept (the Roland EOD;
// the Sample Dump header's length, then its data packets). The moment it is
// known is reported once, as EVENT_DUMP_END_CAME, so the user hears of it
// without the progress line.
#pragma once

#include "transfer/protocols/protocol.h"
#include "transfer/transfer_events.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

struct DumpEndWatch {
  // Data packets the dump's last header calls for; -1 before one.
  // Atomic: /P's progress line reads both on the main thread.
  std::atomic<int64_t> packetsExpected{-1};
  std::atomic<int64_t> packetsKept{0};
  std::atomic<bool> reached{false};
  // Where the end is reported (nullptr: nowhere), and whether the command
  // ends the receive there by itself; set by dumpEndReset.
  std::atomic<const TransferEventSink*> events{nullptr};
  std::atomic<bool> endsByItself{false};
};

// Before reception starts, by the command: `events` hears of the end,
// `endsByItself` says no key is wanted then.
void dumpEndReset(DumpEndWatch* watch, const TransferEventSink* events = nullptr, bool endsByItself = false);
// By the receive thread at the F7 of each message kept in the dump under a
// handshake: `message` holds the first `length` bytes (F0 on, F7 left out),
// `dataPacket` says a data packet was kept as a new one.
void dumpEndNote(DumpEndWatch* watch, const HandshakeProtocol& protocol, const uint8_t* message, size_t length,
                 bool dataPacket);
bool dumpEndReached(const DumpEndWatch* watch);
