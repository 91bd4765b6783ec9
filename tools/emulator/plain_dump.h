// A dump sent without any handshake, as when the instrument's dump button is
// pressed, optionally paced and mixed with the other traffic a real MIDI
// cable carries.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "emulator/role.h"
#include "emulator/sysex.h"

namespace emu {

struct PlainDumpOptions {
  // Background FE bytes while the dump runs; they land wherever the
  // scheduler puts them, inside messages too.
  bool activeSensing = false;
  Duration activeSensingPeriod = std::chrono::milliseconds(300);
  // An F8 after every `clockEvery` bytes of a message, never after its F7.
  size_t clockEvery = 0;
  // Note on and off (90 40 7F 80 40 00) after every `notesEvery` messages.
  size_t notesEvery = 0;
  // This message (0-based) gets the status byte `cutStatus` halfway
  // through; its remaining bytes still follow, as on a cable where a merger
  // cut in.
  std::optional<size_t> cutMessage;
  uint8_t cutStatus = 0x90;
  // Pacing: a pause between messages, and a byte rate (0: as fast as the
  // program reads; 3125 is a real 31250-baud cable).
  Duration gap{};
  size_t bytesPerSecond = 0;
  // Bytes per write, which is also where active sensing can slip in.
  size_t chunkSize = 256;
};

// The stream cut into pieces, one per SysEx message with the noise that goes
// with it (bytes before the first F0 form a piece of their own). Pauses fall
// between pieces. Active sensing is not in here: it is sent by time.
std::vector<Bytes> noisyPieces(std::span<const uint8_t> sysex, const PlainDumpOptions& options);
Bytes noisyStream(std::span<const uint8_t> sysex, const PlainDumpOptions& options);

// The SysEx a correct receiver keeps from the noisy stream, as the dump file
// holds it: every message unchanged, except the cut one, whose bytes are
// kept up to the status byte that cut it, without an F7. What followed the
// status byte belongs to no message and is dropped. (A real-time cutStatus
// cuts nothing; an F7 ends the message early, F7 included.)
Bytes cleanSysex(std::span<const uint8_t> sysex, const PlainDumpOptions& options);

// Runs the dump on `link`; for a worker-thread caller (a role or a job).
DumpResult runPlainDump(Link& link, std::span<const uint8_t> sysex,
                        const PlainDumpOptions& options);

}  // namespace emu
