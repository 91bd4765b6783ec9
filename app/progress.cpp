#include "app/progress.h"

#include "platform/console.h"
#include "transfer/transfer_state.h"

#include <chrono>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// After this long without a byte the line says how long it has been quiet:
// a rate that keeps falling while nothing moves tells the user nothing.
constexpr auto QUIET_AFTER = std::chrono::seconds(1);

// What the handshake knows of the dump's end (the protocol's dumpEnd): the
// packets a header calls for, or that the end (a Roland EOD) has come.
std::string dumpEndText(const TransferState& ts) {
  if (!ts.handshakeOn) return "";
  const int64_t expected = ts.dumpEnd.packetsExpected;
  if (expected >= 0) {
    int64_t kept = ts.dumpEnd.packetsKept;
    if (expected <= 0) return "";
    return ", " + std::to_string(kept) + " of " + std::to_string(expected) + " packets, " +
           std::to_string(kept * 100 / expected) + "%";
  }
  return dumpEndReached(&ts.dumpEnd) ? ", end of data \xE2\x80\x94 press a key" : "";
}

}  // namespace

bool progressEnabled(const TransferState& ts) { return ts.run->progress; }

void progressBegin(TransferState& ts, bool sending, uint64_t fileSize) {
  if (!ts.run->progress) return;
  ProgressLine& p = ts.progress;
  p.active = true;
  p.forSend = sending;
  p.total = fileSize;
  p.started = Clock::now();
  p.lastBytes = 0;
  p.lastByteAt = p.started;
}

void progressTick(TransferState& ts) {
  ProgressLine& p = ts.progress;
  if (!p.active) return;
  uint64_t bytes = p.forSend ? ts.bytesSent.load() : ts.byteCount.load();
  Clock::time_point now = Clock::now();
  if (bytes != p.lastBytes) {
    p.lastBytes = bytes;
    p.lastByteAt = now;
  }
  std::string line = std::string(p.forSend ? "Sent " : "Received ") + std::to_string(bytes) + " bytes, " +
                     std::to_string(ts.messageCount.load()) + " messages, ";
  if (bytes > 0 && now - p.lastByteAt >= QUIET_AFTER) {
    const auto quiet = std::chrono::duration_cast<std::chrono::seconds>(now - p.lastByteAt);
    line += "quiet for " + std::to_string(quiet.count()) + " s";
  } else {
    double seconds = std::chrono::duration<double>(now - p.started).count();
    line += std::to_string(static_cast<uint64_t>(seconds > 0.05 ? static_cast<double>(bytes) / seconds : 0.0)) +
            " bytes/s";
  }
  if (p.forSend && p.total > 0) line += ", " + std::to_string(bytes * 100 / p.total) + "%";
  if (!p.forSend) line += dumpEndText(ts);
  setStatusLine(line);
}

void progressEnd(TransferState& ts) {
  ProgressLine& p = ts.progress;
  if (!p.active) return;
  p.active = false;
  setStatusLine("");
}
