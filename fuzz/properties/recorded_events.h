// An event sink for the receive checks: it stands in for the application
// while a check runs and counts what the transfer layer reports.
#pragma once

#include "properties/report.h"
#include "transfer/transfer_events.h"
#include "transfer/transfer_state.h"

#include <cstddef>

namespace fuzzprops {

// What the transfer layer reports while a check runs, counted by kind; no
// word of it is printed. Each cut message is worth exactly one report.
class RecordedEvents {
 public:
  explicit RecordedEvents(TransferState& ts) : ts_(ts), saved_(ts.events) { ts.events = {record, this}; }
  ~RecordedEvents() { ts_.events = saved_; }
  RecordedEvents(const RecordedEvents&) = delete;
  RecordedEvents& operator=(const RecordedEvents&) = delete;

  size_t count(TransferEventKind kind) const { return counts_[kind]; }

 private:
  static void record(void* self, const TransferEvent& event);
  TransferState& ts_;
  TransferEventSink saved_;
  size_t counts_[TRANSFER_EVENT_KINDS] = {};
};

}  // namespace fuzzprops
