#include "app/progress.h"

#include "platform/console.h"
#include "transfer/transfer_state.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

bool enabled = false;
bool active = false;
bool forSend = false;
uint64_t total = 0;
Clock::time_point started;

}  // namespace

void enableProgress(bool on) { enabled = on; }

bool progressEnabled() { return enabled; }

void progressBegin(bool sending, uint64_t fileSize) {
  if (!enabled) return;
  active = true;
  forSend = sending;
  total = fileSize;
  started = Clock::now();
}

void progressTick() {
  if (!active) return;
  const TransferState& ts = transferState;
  uint64_t bytes = forSend ? ts.bytesSent.load() : ts.byteCount.load();
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  char line[160];
  int n = snprintf(line, sizeof line, "%s %llu bytes, %u messages, %.0f bytes/s", forSend ? "Sent" : "Received",
                   static_cast<unsigned long long>(bytes), static_cast<unsigned>(ts.messageCount.load()),
                   seconds > 0.05 ? static_cast<double>(bytes) / seconds : 0.0);
  if (forSend && total > 0 && n > 0 && static_cast<size_t>(n) < sizeof line)
    snprintf(line + n, sizeof line - static_cast<size_t>(n), ", %llu%%",
             static_cast<unsigned long long>(bytes * 100 / total));
  setStatusLine(line);
}

void progressEnd() {
  if (!active) return;
  active = false;
  setStatusLine("");
}
