// A handshake protocol that only the tests have, to show that a protocol is
// one file, one line of the table (table.cpp here) and one instrument role
// (yamaha_instrument.cpp): a Yamaha-style bulk dump. The computer asks for
// a dump of type tt with F0 43 2n tt F7 and answers each message with
// ACK F0 43 6n F7, or NAK F0 43 5n F7 for it to come again; n is the
// channel, 0 when sent, any when named. It has no abort and no WAIT, no
// model ID, and nothing tells a dump's end.
#include "transfer/protocols/protocol.h"

#include "transfer/sysex_format.h"

#include <cstdio>

extern const HandshakeProtocol yamahaBulkProtocol;

namespace {

constexpr uint8_t YAMAHA_ID = 0x43;
// The byte after the maker's: the command in its high nibble, the
// channel in its low one.
constexpr size_t YAMAHA_COMMAND_BYTE = 2;
constexpr uint8_t YAMAHA_CHANNEL_BITS = 0x0F;
constexpr uint8_t YAMAHA_REQUEST = 0x20, YAMAHA_NAK = 0x50, YAMAHA_ACK = 0x60;

constexpr uint8_t yamahaAckBytes[] = {SYSEX_START, YAMAHA_ID, YAMAHA_ACK, SYSEX_END};
constexpr uint8_t yamahaNakBytes[] = {SYSEX_START, YAMAHA_ID, YAMAHA_NAK, SYSEX_END};
const ReplyPattern yamahaAck = replyPattern(yamahaAckBytes, "ACK", YAMAHA_COMMAND_BYTE, YAMAHA_CHANNEL_BITS);
const ReplyPattern yamahaNak = replyPattern(yamahaNakBytes, "NAK", YAMAHA_COMMAND_BYTE, YAMAHA_CHANNEL_BITS);

constexpr size_t YAMAHA_REQUEST_BYTES = 5;
size_t yamahaRequestFor(unsigned type, uint8_t* out, size_t room) {
  if (room < YAMAHA_REQUEST_BYTES) return 0;
  const uint8_t request[] = {SYSEX_START, YAMAHA_ID, YAMAHA_REQUEST, static_cast<uint8_t>(type & 0x7F), SYSEX_END};
  for (size_t i = 0; i < sizeof request; ++i) out[i] = request[i];
  return sizeof request;
}
const ProtocolRequest yamahaRequest = {"Enter dump type to receive (0 to 127): ", 128, yamahaRequestFor};

// "bulk dump ACK, channel 1", "bulk dump request, channel 1, type 05".
std::string describeYamaha(const uint8_t* m, size_t kept, uint64_t length) {
  if (length < 4 || kept + 1 < length || m[1] != YAMAHA_ID) return {};
  char text[64];
  const int channel = (m[YAMAHA_COMMAND_BYTE] & YAMAHA_CHANNEL_BITS) + 1;
  if (length == YAMAHA_REQUEST_BYTES && (m[YAMAHA_COMMAND_BYTE] & ~YAMAHA_CHANNEL_BITS) == YAMAHA_REQUEST) {
    snprintf(text, sizeof text, "bulk dump request, channel %d, type %02X", channel, m[3]);
    return text;
  }
  const ReplyPattern* reply = replyShapeOf(yamahaBulkProtocol, m, static_cast<size_t>(length - 1));
  if (reply == nullptr) return {};
  snprintf(text, sizeof text, "bulk dump %s, channel %d", reply->name, channel);
  return text;
}

}  // namespace

const HandshakeProtocol yamahaBulkProtocol = {
    .name = "Yamaha bulk dump",
    .usageName = "Yamaha bulk dump",
    .key = '3',
    .ack = &yamahaAck,
    .retry = &yamahaNak,
    .abort = nullptr,
    .wait = nullptr,
    .classify = classifyByShapes,
    .messageNumber = nullptr,
    .takesModelId = false,
    .models = nullptr,
    .modelCount = 0,
    .modelIdLabel = nullptr,
    .modelIdSentence = nullptr,
    .checksPackets = false,
    .carriesSamples = false,
    .dumpRequest = &yamahaRequest,
    .dumpEnd = nullptr,
    .dumpEndWords = nullptr,
    .describe = describeYamaha,
    .longOption = "yamaha-bulk",
    .helpOption = "/H3",
    .helpMeaning = "Yamaha-style bulk dump handshake (a test build's)",
    .helpExample = "pellorin /Dhw:1,0,0 /H3",
};
