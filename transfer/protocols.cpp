/*
 * Holds the two handshake protocols as constant descriptors and the few functions that read them.
 * The tables at the top supply reply patterns, model choices and the dump request; the descriptors
 * point to them, and kHandshakeProtocols lists the descriptors for lookup by key. The functions
 * work on whichever descriptor or pattern they are given, so they contain no test for a particular
 * protocol.
 */
#include "transfer/protocols.h"

#include "transfer/sysex_format.h"

#include <cstring>
#include <initializer_list>

namespace {

// Roland exclusive handshake, device 00: F0 41 00 model command F7.
const ReplyPattern rolandAck = {{5, 0xF0, 0x41, 0x00, PATTERN_MODEL_ID, 0x43, 0xF7}, "ACK"};
// The leading 5 limits the comparison to F0 up to the command byte, leaving out F7. The three
// patterns differ in that command byte alone.
const ReplyPattern rolandRetry = {{5, 0xF0, 0x41, 0x00, PATTERN_MODEL_ID, 0x4E, 0xF7}, "ERR"};
const ReplyPattern rolandAbort = {{5, 0xF0, 0x41, 0x00, PATTERN_MODEL_ID, 0x4F, 0xF7}, "RJC"};

const ModelChoice rolandModels[] = {
    {'1', 0x39, "D-70"},
    {'2', 0x10, "S-10/MKS-100/S-220"},
    {'3', 0x18, "S-50"},
    {'4', 0x1E, "S-330/S-550"},
};

// MIDI Sample Dump Standard, channel 00: F0 7E 00 reply packet F7.
const ReplyPattern sampleDumpAck = {{5, 0xF0, 0x7E, 0x00, 0x7F, PATTERN_WILDCARD, 0xF7}, "ACK"};
const ReplyPattern sampleDumpRetry = {{5, 0xF0, 0x7E, 0x00, 0x7E, PATTERN_WILDCARD, 0xF7}, "NAK"};
const ReplyPattern sampleDumpAbort = {{5, 0xF0, 0x7E, 0x00, 0x7D, PATTERN_WILDCARD, 0xF7}, "CANCEL"};
// Roland has no counterpart, so its descriptor carries null here and users of `wait` must allow
// for that.
const ReplyPattern sampleDumpWait = {{5, 0xF0, 0x7E, 0x00, 0x7C, PATTERN_WILDCARD, 0xF7}, "WAIT"};
// F0 7E 00 03 ss ss F7: the dump of sample ss ss.
const DumpRequestTemplate sampleDumpRequest = {{0xF0, 0x7E, 0x00, 0x03, 0x00, 0x00, 0xF7}, 4};

// A data packet's number, which the Sample Dump replies to it repeat.
int sampleDumpPacketNumber(const uint8_t* message, size_t n) {
  // Lead-in bytes may precede F0, so the packet is measured from the first F0 found, and `left` is
  // what remains from there.
  const void* start = memchr(message, SYSEX_START, n);
  if (start == nullptr) return -1;
  const uint8_t* packet = static_cast<const uint8_t*>(start);
  const size_t left = n - static_cast<size_t>(packet - message);
  // The length test comes first, so the number byte is known to lie inside the block before it is
  // read.
  if (left <= SDS_PACKET_NUMBER_BYTE || !sdsIsPacket(packet, left)) return -1;
  const uint8_t number = packet[SDS_PACKET_NUMBER_BYTE];
  return number < 0x80 ? number : -1;
}

// Where a message names its device or channel, which naming a reply
// leaves aside: F0, the manufacturer, then the device.
constexpr size_t DEVICE_BYTE = 2;

}  // namespace

const HandshakeProtocol rolandProtocol = {
    .name = "Roland",
    .usageName = "Roland",
    .key = '1',
    .ack = &rolandAck,
    .retry = &rolandRetry,
    .abort = &rolandAbort,
    .wait = nullptr,
    .messageNumber = nullptr,
    .takesModelId = true,
    .models = rolandModels,
    .modelCount = sizeof rolandModels / sizeof rolandModels[0],
    .checksPackets = false,
    .knowsDumpLength = false,
    .dumpRequest = nullptr,
    .longOption = "roland",
    .helpOption = "/H1mm",
    .helpMeaning = "Roland handshake, model ID mm in hexadecimal (default 39)",
    .helpExample = "pellorin /Dhw:1,0,0 /H11E",
};

const HandshakeProtocol sampleDumpProtocol = {
    .name = "MIDI Sample Dump",
    .usageName = "MIDI Sample Dump Standard",
    .key = '2',
    .ack = &sampleDumpAck,
    .retry = &sampleDumpRetry,
    .abort = &sampleDumpAbort,
    .wait = &sampleDumpWait,
    .messageNumber = sampleDumpPacketNumber,
    .takesModelId = false,
    .models = nullptr,
    .modelCount = 0,
    .checksPackets = true,
    .knowsDumpLength = true,
    .dumpRequest = &sampleDumpRequest,
    .longOption = "sds",
    .helpOption = "/H2",
    .helpMeaning = "MIDI Sample Dump Standard handshake",
    .helpExample = "pellorin /Dhw:1,0,0 /H2",
};

// The order matches the descriptors' keys, '1' then '2'. The count is taken from the array, so a
// new row needs no other change here.
const HandshakeProtocol* const kHandshakeProtocols[] = {&rolandProtocol, &sampleDumpProtocol};
const size_t kHandshakeProtocolCount = sizeof kHandshakeProtocols / sizeof kHandshakeProtocols[0];

const HandshakeProtocol* protocolForKey(int key) {
  for (const HandshakeProtocol* p : kHandshakeProtocols)
    if (p->key == key) return p;
  return nullptr;
}

// Copies the template and fills in the wave number, low 7 bits first: wave 300 gives 2C 02, so the
// request is F0 7E 00 03 2C 02 F7. Nothing is written when `room` is too small, and the result is
// 0 then as well.
size_t dumpRequestMessage(const HandshakeProtocol& protocol, unsigned wave, uint8_t* out, size_t room) {
  const DumpRequestTemplate* request = protocol.dumpRequest;
  if (request == nullptr || room < sizeof request->bytes) return 0;
  for (size_t i = 0; i < sizeof request->bytes; ++i) out[i] = request->bytes[i];
  out[request->waveAt] = static_cast<uint8_t>(wave & 0x7F);
  out[request->waveAt + 1] = static_cast<uint8_t>((wave >> 7) & 0x7F);
  return sizeof request->bytes;
}

// The index counts from F0, one less than in the pattern, whose byte 0 is the length. The Sample
// Dump replies give 4, the Roland ones -1.
int replyNumberAt(const ReplyPattern* pattern) {
  for (int i = 0; i < PATTERN_MESSAGE_BYTES; ++i)
    if (pattern->bytes[i + 1] == PATTERN_WILDCARD) return i;
  return -1;
}

// Compares the five bytes before F7 and takes the first pattern that fits. F0 7E 05 7E 12 is a
// NAK: device 05 is passed over, 7E matches the reply byte and 12 falls on the wildcard.
const ReplyPattern* replyShapeOf(const HandshakeProtocol& protocol, const uint8_t* message, size_t kept) {
  constexpr size_t LOOKED_AT = PATTERN_MESSAGE_BYTES - 1;
  if (kept < LOOKED_AT) return nullptr;
  for (const ReplyPattern* p : {protocol.ack, protocol.retry, protocol.abort, protocol.wait}) {
    if (p == nullptr) continue;
    bool same = true;
    for (size_t i = 0; i < LOOKED_AT && same; ++i) {
      const uint8_t want = p->bytes[i + 1];
      same = i == DEVICE_BYTE || want == PATTERN_WILDCARD || want == PATTERN_MODEL_ID || want == message[i];
    }
    if (same) return p;
  }
  return nullptr;
}
