// "/P": a one-line counter on standard error while a dump moves, so a
// minute-long transfer shows a sign of life.
#pragma once

#include <cstdint>

struct TransferState;

// How often the line is drawn again at most, and how often the waiting
// commands look at it.
constexpr int PROGRESS_INTERVAL_MS = 250;

// The line's own state is ts.progress; "/P" sets ts.run->progress.
bool progressEnabled(const TransferState& ts);
// fileSize 0: no percentage (a receive).
void progressBegin(TransferState& ts, bool sending, uint64_t fileSize);
void progressTick(TransferState& ts);
void progressEnd(TransferState& ts);
