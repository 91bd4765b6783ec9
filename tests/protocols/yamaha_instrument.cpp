// The instrument of the test-only Yamaha-style bulk dump handshake
// (yamaha_bulk.cpp), channel 1: ACK F0 43 60 F7, NAK F0 43 50 F7, no
// abort; the computer asks for a dump of type tt with F0 43 20 tt F7.
#include "protocols/protocol_instruments.h"

namespace protocols {
namespace {

emu::Bytes answer(const emu::Bytes&, Answer kind, uint8_t) {
  if (kind == Answer::Ack) return {0xF0, 0x43, 0x60, 0xF7};
  if (kind == Answer::Retry) return {0xF0, 0x43, 0x50, 0xF7};
  return {};
}
emu::Bytes computerAck(uint8_t, uint8_t) { return {0xF0, 0x43, 0x60, 0xF7}; }
emu::Bytes computerAbort(uint8_t, uint8_t) { return {}; }
emu::Bytes request(unsigned type) { return {0xF0, 0x43, 0x20, static_cast<uint8_t>(type & 0x7F), 0xF7}; }

}  // namespace

extern const ProtocolInstrument yamahaBulkInstrument;
const ProtocolInstrument yamahaBulkInstrument = {
    '3', answer, computerAck, computerAbort, "Enter dump type to receive (0 to 127): ", request,
    // Another channel's answers are named too.
    {{{0xF0, 0x43, 0x60, 0xF7}, "bulk dump ACK, channel 1"}, {{0xF0, 0x43, 0x55, 0xF7}, "bulk dump NAK, channel 6"}},
};

}  // namespace protocols
