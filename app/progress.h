// "/P": a one-line counter on standard error while a dump moves, so a
// minute-long transfer shows a sign of life.
#pragma once

#include <cstdint>

struct TransferState;

// How often the line is drawn again at most, and how often the waiting
// commands look at it.
constexpr int PROGRESS_INTERVAL_MS = 250;

void enableProgress(bool on);
bool progressEnabled();
// fileSize 0: no percentage (a receive).
void progressBegin(bool sending, uint64_t fileSize);
void progressTick(const TransferState& ts);
void progressEnd();
