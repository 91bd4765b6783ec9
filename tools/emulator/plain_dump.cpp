#include "emulator/plain_dump.h"

#include <algorithm>

namespace emu {

namespace {

constexpr uint8_t kNoteOn[] = {0x90, 0x40, 0x7F};
constexpr uint8_t kNoteOff[] = {0x80, 0x40, 0x00};

// Splits before every F0, keeping every byte, so the pieces joined give the
// input back.
std::vector<Bytes> splitAtStarts(std::span<const uint8_t> stream) {
  std::vector<Bytes> pieces;
  for (uint8_t b : stream) {
    if (b == kSysexStart || pieces.empty()) pieces.emplace_back();
    pieces.back().push_back(b);
  }
  return pieces;
}

// Where message `index` gets the cut status byte: halfway, and after the
// F0 at least; a message too short for that goes out uncut.
std::optional<size_t> cutPosition(const Bytes& message, size_t index, const PlainDumpOptions& o) {
  if (!o.cutMessage || *o.cutMessage != index || message.size() < 2) return std::nullopt;
  return std::max<size_t>(1, message.size() / 2);
}

Bytes withNoise(const Bytes& message, size_t index, const PlainDumpOptions& o) {
  const std::optional<size_t> cutAt = cutPosition(message, index, o);
  Bytes out;
  out.reserve(message.size() + 8);
  for (size_t i = 0; i < message.size(); ++i) {
    if (cutAt && i == *cutAt) out.push_back(o.cutStatus);
    out.push_back(message[i]);
    const bool inside = i + 1 < message.size();
    if (o.clockEvery && inside && (i + 1) % o.clockEvery == 0) out.push_back(kTimingClock);
  }
  return out;
}

}  // namespace

std::vector<Bytes> noisyPieces(std::span<const uint8_t> sysex, const PlainDumpOptions& options) {
  std::vector<Bytes> pieces = splitAtStarts(sysex);
  size_t index = 0;  // counts messages, not a leading junk piece
  for (size_t p = 0; p < pieces.size(); ++p) {
    if (pieces[p].front() != kSysexStart) continue;
    pieces[p] = withNoise(pieces[p], index, options);
    ++index;
    const bool last = p + 1 == pieces.size();
    if (options.notesEvery && !last && index % options.notesEvery == 0) {
      pieces[p].insert(pieces[p].end(), std::begin(kNoteOn), std::end(kNoteOn));
      pieces[p].insert(pieces[p].end(), std::begin(kNoteOff), std::end(kNoteOff));
    }
  }
  return pieces;
}

Bytes noisyStream(std::span<const uint8_t> sysex, const PlainDumpOptions& options) {
  return joinMessages(noisyPieces(sysex, options));
}

Bytes cleanSysex(std::span<const uint8_t> sysex, const PlainDumpOptions& options) {
  std::vector<Bytes> messages = splitSysex(sysex);
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::optional<size_t> cutAt = cutPosition(messages[i], i, options);
    // A real-time byte interrupts a message without ending it.
    if (!cutAt || isRealTime(options.cutStatus)) continue;
    messages[i].resize(*cutAt);
    // An F7 ends the message there as it would at its own end.
    if (options.cutStatus == kSysexEnd) messages[i].push_back(kSysexEnd);
  }
  return joinMessages(messages);
}

DumpResult runPlainDump(Link& link, std::span<const uint8_t> sysex,
                        const PlainDumpOptions& options) {
  DumpResult result;
  // Leave active sensing alone if someone else already turned it on.
  const bool ownSensing = options.activeSensing && !link.activeSensing();
  if (ownSensing) link.setActiveSensing(true, options.activeSensingPeriod);

  const size_t chunk = std::max<size_t>(1, options.chunkSize);
  const auto start = Clock::now();
  bool ok = true;
  const auto pieces = noisyPieces(sysex, options);
  for (size_t p = 0; ok && p < pieces.size(); ++p) {
    if (p > 0 && options.gap > Duration::zero() && !link.pause(options.gap)) ok = false;
    const std::span<const uint8_t> piece(pieces[p]);
    for (size_t offset = 0; ok && offset < piece.size(); offset += chunk) {
      const auto part = piece.subspan(offset, std::min(chunk, piece.size() - offset));
      if (!link.send(part)) {
        ok = false;
        break;
      }
      result.bytesSent += part.size();
      if (options.bytesPerSecond) {
        const auto due = start + std::chrono::duration_cast<Duration>(
                                     std::chrono::duration<double>(
                                         double(result.bytesSent) / double(options.bytesPerSecond)));
        const auto now = Clock::now();
        if (due > now && !link.pause(due - now)) ok = false;
      }
    }
    if (ok && piece.front() == kSysexStart) ++result.messagesSent;
  }

  if (ownSensing) link.setActiveSensing(false, options.activeSensingPeriod);
  result.outcome = ok ? DumpOutcome::Done : DumpOutcome::HungUp;
  result.lastAcknowledged = ok;
  return result;
}

}  // namespace emu
