// What /M makes of the bytes a port carries: a line for each SysEx
// message (time, length, manufacturer, what it is, its first bytes) and,
// for channel messages, system common and real-time bytes, counts that are
// summed up on one line per second. Holds only the first bytes of a
// message, however long it is.
#pragma once

#include "transfer/sysex_format.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Enough for a whole Sample Dump packet, the longest message looked into.
constexpr size_t MONITOR_KEPT_BYTES = SDS_PACKET_LENGTH + 1;
// How many of a message's first bytes its line shows.
constexpr size_t MONITOR_SHOWN_BYTES = 16;
// The counts of the other messages are shown once per this long.
constexpr int64_t MONITOR_SUMMARY_MS = 1000;

enum MonitorCount {
  COUNT_NOTE_OFF, COUNT_NOTE_ON, COUNT_POLY_PRESSURE, COUNT_CONTROL, COUNT_PROGRAM, COUNT_CHANNEL_PRESSURE,
  COUNT_PITCH_BEND, COUNT_SYSTEM_COMMON, COUNT_CLOCK, COUNT_START_STOP, COUNT_ACTIVE_SENSING, COUNT_RESET,
  COUNT_STRAY, COUNT_KINDS
};

struct MidiMonitor {
  // The SysEx message coming in.
  bool inSysex = false;
  int64_t sysexStartMs = 0;
  uint64_t length = 0;
  uint8_t kept[MONITOR_KEPT_BYTES] = {};
  unsigned dataSum = 0;  // of its bytes after F0, in 7 bits
  uint8_t lastData = 0;
  // Channel messages: running status and the data bytes still to come.
  uint8_t status = 0;
  int dataLeft = 0;
  int dataNeeded = 0;
  // The counts since summaryStartMs; summaryStartMs < 0 while there are none.
  uint64_t counts[COUNT_KINDS] = {};
  uint16_t channels = 0;  // bit n: channel n + 1 seen
  int64_t summaryStartMs = -1;
  uint64_t messages = 0;  // SysEx lines so far
};

// One byte that came ms after the start; a finished line goes on *out.
// The framing is the product's one (transfer/sysex_framer.h).
void monitorByte(MidiMonitor* monitor, uint8_t b, int64_t ms, std::string* out);
// When the monitor ends: the line of a message still open, cut short.
void monitorEnd(MidiMonitor* monitor, std::string* out);
// When counts are waiting, the time their line is due; -1 when none are.
int64_t monitorSummaryDue(const MidiMonitor& monitor);
// The line of the counts, and the counting starts again.
void monitorSummary(MidiMonitor* monitor, std::string* out);
// What a whole SysEx message is (a handshake's own messages as their
// protocol's describe names them, transfer/protocols/), from its first bytes (kept of them, at
// most MONITOR_KEPT_BYTES), its length, the sum of its bytes after F0 (F7
// left out) and its last data byte: "Roland (41)  DT1, model 16, ...,
// checksum right".
std::string describeSysex(const uint8_t* kept, size_t keptBytes, uint64_t length, unsigned dataSum,
                          uint8_t lastData);
// What a message is, as the monitor's line and --inspect --list say it:
// describeSysex for a whole one; for one cut short (whole false), its
// maker and "cut short (no F7)".
std::string describeMessage(const uint8_t* kept, size_t keptBytes, uint64_t length, unsigned dataSum,
                            uint8_t lastData, bool whole);
