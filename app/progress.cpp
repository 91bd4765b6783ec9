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

bool enabled = false;
bool active = false;
bool forSend = false;
uint64_t total = 0;
Clock::time_point started;
uint64_t lastBytes = 0;
Clock::time_point lastByteAt;

// What the handshake knows of the dump's end: the packets a Sample Dump
// header calls for, or the EOD of a Roland dump.
std::string dumpEndText(const TransferState& ts) {
  if (!ts.handshakeOn) return "";
  if (ts.protocol.load()->knowsDumpLength) {
    int64_t expected = ts.dumpEnd.packetsExpected;
    int64_t kept = ts.dumpEnd.packetsKept;
    if (expected <= 0) return "";
    return ", " + std::to_string(kept) + " of " + std::to_string(expected) + " packets, " +
           std::to_string(kept * 100 / expected) + "%";
  }
  return dumpEndReached(&ts.dumpEnd) ? ", end of data \xE2\x80\x94 press a key" : "";
}

}  // namespace

void enableProgress(bool on) { enabled = on; }

bool progressEnabled() { return enabled; }

void progressBegin(bool sending, uint64_t fileSize) {
  if (!enabled) return;
  active = true;
  forSend = sending;
  total = fileSize;
  started = Clock::now();
  lastBytes = 0;
  lastByteAt = started;
}

void progressTick(const TransferState& ts) {
  if (!active) return;
  uint64_t bytes = forSend ? ts.bytesSent.load() : ts.byteCount.load();
  Clock::time_point now = Clock::now();
  if (bytes != lastBytes) {
    lastBytes = bytes;
    lastByteAt = now;
  }
  std::string line = std::string(forSend ? "Sent " : "Received ") + std::to_string(bytes) + " bytes, " +
                     std::to_string(ts.messageCount.load()) + " messages, ";
  if (bytes > 0 && now - lastByteAt >= QUIET_AFTER) {
    line += "quiet for " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - lastByteAt).count()) +
            " s";
  } else {
    double seconds = std::chrono::duration<double>(now - started).count();
    line += std::to_string(static_cast<uint64_t>(seconds > 0.05 ? static_cast<double>(bytes) / seconds : 0.0)) +
            " bytes/s";
  }
  if (forSend && total > 0) line += ", " + std::to_string(bytes * 100 / total) + "%";
  if (!forSend) line += dumpEndText(ts);
  setStatusLine(line);
}

void progressEnd() {
  if (!active) return;
  active = false;
  setStatusLine("");
}
