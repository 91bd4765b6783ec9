// The instrument of the Roland exclusive handshake, model 39 unless told:
// it answers with ACK, ERR or RJC.
#include "protocols/protocol_instruments.h"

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

extern const ProtocolInstrument rolandInstrument;
const ProtocolInstrument rolandInstrument = {
    '1', roland::answer, roland::computerAck, roland::computerAbort, "", nullptr,
    {{roland::reply(0x39, 0x43), "ACK, model 39"}, {roland::reply(0x10, 0x4E), "ERR, model 10"},
     {roland::reply(0x1E, 0x4F), "RJC, model 1E"}},
};

}  // namespace protocols
