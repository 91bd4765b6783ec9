// The instrument of the Sample Dump handshake: it answers with ACK, NAK or
// CANCEL, numbered as the packet answered.
#include "protocols/protocol_instruments.h"

namespace protocols {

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

extern const ProtocolInstrument sampleDumpInstrument;
const ProtocolInstrument sampleDumpInstrument = {
    '2', sds::answer, sds::computerAck, sds::computerAbort, "Enter wave number to receive (1 to 16,384): ",
    sds::request,
    {{sds::reply(0x7F, 3), "Sample Dump ACK"}, {sds::reply(0x7E, 4), "Sample Dump NAK"},
     {sds::reply(0x7D, 5), "Sample Dump CANCEL"}, {sds::reply(0x7C, 6), "Sample Dump WAIT"}},
};

}  // namespace protocols
