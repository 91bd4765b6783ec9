// The MIDI Sample Dump Standard's handshake: F0 7E 00 reply packet F7
// answers each packet by its number; the receive asks for a sample by its
// number, and the header's length says how many data packets follow.
#include "transfer/protocols/protocol.h"

#include "transfer/sysex_format.h"

#include <cstdio>
#include <cstring>

namespace {

// Channel 00; byte 2 names the channel, byte 4 the packet answered.
constexpr size_t SDS_CHANNEL_BYTE = 2;
constexpr uint8_t SDS_ACK = 0x7F, SDS_NAK = 0x7E, SDS_CANCEL = 0x7D, SDS_WAIT = 0x7C;
constexpr uint8_t sdsAckBytes[] = {SYSEX_START, UNIVERSAL_NON_REAL_TIME, 0x00, SDS_ACK, PATTERN_WILDCARD, SYSEX_END};
constexpr uint8_t sdsNakBytes[] = {SYSEX_START, UNIVERSAL_NON_REAL_TIME, 0x00, SDS_NAK, PATTERN_WILDCARD, SYSEX_END};
constexpr uint8_t sdsCancelBytes[] = {SYSEX_START, UNIVERSAL_NON_REAL_TIME, 0x00, SDS_CANCEL, PATTERN_WILDCARD,
                                      SYSEX_END};
constexpr uint8_t sdsWaitBytes[] = {SYSEX_START, UNIVERSAL_NON_REAL_TIME, 0x00, SDS_WAIT, PATTERN_WILDCARD, SYSEX_END};
const ReplyPattern sampleDumpAck = replyPattern(sdsAckBytes, "ACK", SDS_CHANNEL_BYTE, 0x7F);
const ReplyPattern sampleDumpRetry = replyPattern(sdsNakBytes, "NAK", SDS_CHANNEL_BYTE, 0x7F);
const ReplyPattern sampleDumpAbort = replyPattern(sdsCancelBytes, "CANCEL", SDS_CHANNEL_BYTE, 0x7F);
const ReplyPattern sampleDumpWait = replyPattern(sdsWaitBytes, "WAIT", SDS_CHANNEL_BYTE, 0x7F);

// F0 7E 00 03 ss ss F7: the dump of sample ss ss, low seven bits first.
constexpr uint8_t SDS_REQUEST_SAMPLE_AT = 4;
constexpr size_t SDS_REQUEST_BYTES = 7;
size_t sampleDumpRequestFor(unsigned wave, uint8_t* out, size_t room) {
  if (room < SDS_REQUEST_BYTES) return 0;
  const uint8_t request[SDS_REQUEST_BYTES] = {SYSEX_START, UNIVERSAL_NON_REAL_TIME, 0x00, SDS_REQUEST_COMMAND,
                                              static_cast<uint8_t>(wave & 0x7F),
                                              static_cast<uint8_t>((wave >> 7) & 0x7F), SYSEX_END};
  memcpy(out, request, sizeof request);
  return sizeof request;
}
const ProtocolRequest sampleDumpRequest = {"Enter wave number to receive (1 to 16,384): ", SDS_MAX_SAMPLE_NUMBER + 1,
                                           sampleDumpRequestFor};

// A data packet's number, which the Sample Dump replies to it repeat.
int sampleDumpPacketNumber(const uint8_t* message, size_t n) {
  const void* start = memchr(message, SYSEX_START, n);
  if (start == nullptr) return -1;
  const uint8_t* packet = static_cast<const uint8_t*>(start);
  const size_t left = n - static_cast<size_t>(packet - message);
  if (left <= SDS_PACKET_NUMBER_BYTE || !sdsIsPacket(packet, left)) return -1;
  const uint8_t number = packet[SDS_PACKET_NUMBER_BYTE];
  return number < 0x80 ? number : -1;
}

// The header up to its length field.
constexpr size_t SDS_HEADER_LENGTH_END = SDS_HEADER_WORDS_AT + 3;

// The header says how many data packets follow; each new one kept counts.
DumpEndNews sampleDumpEnd(const uint8_t* message, size_t length, bool dataPacket) {
  DumpEndNews news;
  if (length >= SDS_HEADER_LENGTH_END && sdsIsHeader(message, length)) {
    news.sign = DUMP_END_LENGTH;
    news.packets = sdsPacketsFor(sysexGet21(message + SDS_HEADER_WORDS_AT), message[SDS_HEADER_BITS_BYTE]);
  } else if (dataPacket) {
    news.sign = DUMP_END_PACKET;
  }
  return news;
}

// The handshake's own messages: "Sample Dump ACK, channel 00, packet 5",
// "Sample Dump request, channel 00, sample 300". The header and the data
// packets are the monitor's Sample Dump decoder's.
std::string describeSampleDump(const uint8_t* m, size_t kept, uint64_t length) {
  if (length < 2 || kept + 1 < length) return {};
  char text[96];
  if (length == SDS_REQUEST_BYTES && m[1] == UNIVERSAL_NON_REAL_TIME && m[SDS_COMMAND_BYTE] == SDS_REQUEST_COMMAND) {
    snprintf(text, sizeof text, "Sample Dump request, channel %02X, sample %u", m[SDS_CHANNEL_BYTE],
             m[SDS_REQUEST_SAMPLE_AT] | m[SDS_REQUEST_SAMPLE_AT + 1] << 7);
    return text;
  }
  const ReplyPattern* reply = replyShapeOf(sampleDumpProtocol, m, static_cast<size_t>(length - 1));
  if (reply == nullptr) return {};
  snprintf(text, sizeof text, "Sample Dump %s, channel %02X, packet %u", reply->name, m[SDS_CHANNEL_BYTE],
           m[SDS_PACKET_NUMBER_BYTE]);
  return text;
}

}  // namespace

const HandshakeProtocol sampleDumpProtocol = {
    .name = "MIDI Sample Dump",
    .usageName = "MIDI Sample Dump Standard",
    .key = '2',
    .ack = &sampleDumpAck,
    .retry = &sampleDumpRetry,
    .abort = &sampleDumpAbort,
    .wait = &sampleDumpWait,
    .classify = classifyByShapes,
    .messageNumber = sampleDumpPacketNumber,
    .takesModelId = false,
    .models = nullptr,
    .modelCount = 0,
    .modelIdLabel = nullptr,
    .modelIdSentence = nullptr,
    .checksPackets = true,
    .carriesSamples = true,
    .dumpRequest = &sampleDumpRequest,
    .dumpEnd = sampleDumpEnd,
    .dumpEndWords = "The whole sample has come",
    .describe = describeSampleDump,
    .longOption = "sds",
    .helpOption = "/H2",
    .helpMeaning = "MIDI Sample Dump Standard handshake",
    .helpExample = "pellorin /Dhw:1,0,0 /H2",
};
