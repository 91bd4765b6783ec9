/*
 * Tallies transfer events by kind in the RecordedEvents object passed as self, ignoring
 * out-of-range kinds.
 */
#include "properties/recorded_events.h"

#include "transfer/transfer_events.h"

namespace fuzzprops {

void RecordedEvents::record(void* self, const TransferEvent& event) {
  RecordedEvents& events = *static_cast<RecordedEvents*>(self);
  if (event.kind < TRANSFER_EVENT_KINDS) ++events.counts_[event.kind];
}

}  // namespace fuzzprops
