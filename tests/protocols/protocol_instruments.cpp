#include "protocols/protocol_instruments.h"

#include <chrono>

namespace protocols {

// The Roland exclusive handshake, device 00: F0 41 00 model command F7.
namespace roland {

emu::Bytes reply(uint8_t model, uint8_t command) { return {0xF0, 0x41, 0x00, model, command, 0xF7}; }

emu::Bytes answer(const emu::Bytes&, Answer kind, uint8_t model) {
  switch (kind) {
    case Answer::Ack: return reply(model, 0x43);
    case Answer::Retry: return reply(model, 0x4E);
    case Answer::Abort: return reply(model, 0x4F);
    case Answer::Nothing: return {};
  }
  return {};
}
emu::Bytes computerAck(uint8_t model, uint8_t) { return reply(model, 0x43); }
emu::Bytes computerAbort(uint8_t model, uint8_t) { return reply(model, 0x4F); }

}  // namespace roland

// The Sample Dump handshake, channel 00: F0 7E 00 reply packet F7, the
// packet a data packet's own number.
namespace sds {

emu::Bytes reply(uint8_t command, uint8_t packet) { return {0xF0, 0x7E, 0x00, command, packet, 0xF7}; }

emu::Bytes answer(const emu::Bytes& message, Answer kind, uint8_t) {
  const uint8_t packet = message.size() > 5 && message[1] == 0x7E && message[3] == 0x02 ? message[4] : 0x00;
  switch (kind) {
    case Answer::Ack: return reply(0x7F, packet);
    case Answer::Retry: return reply(0x7E, packet);
    case Answer::Abort: return reply(0x7D, packet);
    case Answer::Nothing: return {};
  }
  return {};
}
emu::Bytes computerAck(uint8_t, uint8_t kept) { return reply(0x7F, kept); }
emu::Bytes computerAbort(uint8_t, uint8_t kept) { return reply(0x7D, kept); }
emu::Bytes request(unsigned wave) {
  return {0xF0, 0x7E, 0x00, 0x03, static_cast<uint8_t>(wave & 0x7F), static_cast<uint8_t>(wave >> 7 & 0x7F), 0xF7};
}

}  // namespace sds

const ProtocolInstrument rolandInstrument = {
    '1', roland::answer, roland::computerAck, roland::computerAbort, "", nullptr,
    {{roland::reply(0x39, 0x43), "ACK, model 39"}, {roland::reply(0x10, 0x4E), "ERR, model 10"},
     {roland::reply(0x1E, 0x4F), "RJC, model 1E"}},
};

const ProtocolInstrument sampleDumpInstrument = {
    '2', sds::answer, sds::computerAck, sds::computerAbort, "Enter wave number to receive (1 to 16,384): ",
    sds::request,
    {{sds::reply(0x7F, 3), "Sample Dump ACK"}, {sds::reply(0x7E, 4), "Sample Dump NAK"},
     {sds::reply(0x7D, 5), "Sample Dump CANCEL"}, {sds::reply(0x7C, 6), "Sample Dump WAIT"}},
};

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
