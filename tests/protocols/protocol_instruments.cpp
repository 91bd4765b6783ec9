/*
 * Finds an instrument by its protocol's digit and plays its part on the emulated link. Each
 * message heard takes the next index, the plan turns that index into a kind of answer, and the
 * instrument's own function builds the bytes to send.
 */
#include "protocols/protocol_instruments.h"

#include <chrono>

namespace protocols {

extern const ProtocolInstrument rolandInstrument;
extern const ProtocolInstrument sampleDumpInstrument;
extern const ProtocolInstrument yamahaBulkInstrument;

// Every protocol's instrument, one line each.
const ProtocolInstrument* const kProtocolInstruments[] = {
    &rolandInstrument,
    &sampleDumpInstrument,
    &yamahaBulkInstrument,
};

const ProtocolInstrument* instrumentFor(char key) {
  for (const ProtocolInstrument* i : kProtocolInstruments)
    if (i->key == key) return i;
  return nullptr;
}

void AnsweringRole::onMessage(const emu::Message& message, emu::Link& link) {
  const size_t index = heard_++;
  const auto planned = plan_.find(index);
  const Answer kind = planned == plan_.end() ? Answer::Ack : planned->second;
  // The predicate lets a release() that came earlier pass at once. After ten seconds the answer
  // goes out anyway.
  if (index == holdAt_) {
    std::unique_lock<std::mutex> hold(lock_);
    released_.wait_for(hold, std::chrono::seconds(10), [this] { return releasedFlag_; });
  }
  const emu::Bytes reply = instrument_.answer(message.bytes, kind, model_);
  if (!reply.empty()) link.send(reply);
}

void AnsweringRole::release() {
  std::lock_guard<std::mutex> hold(lock_);
  releasedFlag_ = true;
  released_.notify_all();
}

}  // namespace protocols
