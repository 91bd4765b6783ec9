/*
 * Looks up handshake protocols in the table and turns their reply patterns into bytes to send or
 * into verdicts on bytes received. One comparison, isReply, serves two readings: classifyByShapes
 * uses it strictly, to settle a message, while replyShapeOf and anyReplyShape use it loosely, to
 * name a reply from any device. Nothing here keeps state, and the tables are only read.
 */
#include "transfer/protocols/protocol.h"

#include <initializer_list>

const HandshakeProtocol* defaultProtocol() { return kHandshakeProtocols[0]; }

const HandshakeProtocol* protocolForKey(int key) {
  for (size_t i = 0; i < kHandshakeProtocolCount; ++i)
    if (kHandshakeProtocols[i]->key == key) return kHandshakeProtocols[i];
  return nullptr;
}

void replyMessage(const ReplyPattern& pattern, uint8_t modelId, uint8_t number, uint8_t* out) {
  for (size_t i = 0; i < pattern.length; ++i) {
    uint8_t b = pattern.bytes[i];
    if (b == PATTERN_MODEL_ID) b = modelId;
    // The mask keeps the number a MIDI data byte, so a running count of 130 goes out as 2.
    if (b == PATTERN_WILDCARD) b = number & 0x7F;
    out[i] = b;
  }
}

bool isReply(const ReplyPattern& pattern, const uint8_t* message, size_t n, uint8_t modelId, bool fromAnyone) {
  // The pattern counts its F7 and n does not: a six-byte reply matches only n == 5, and the F7 is
  // never compared.
  if (n + 1 != pattern.length) return false;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t want = pattern.bytes[i];
    if (want == PATTERN_WILDCARD) continue;
    if (want == PATTERN_MODEL_ID) {
      if (!fromAnyone && message[i] != modelId) return false;
      continue;
    }
    // With deviceBits 0x7F, a wanted 00 accepts 10 from another device, but a byte with its top
    // bit set still fails.
    const uint8_t ignored = fromAnyone && pattern.deviceAt != 0 && i == pattern.deviceAt ? pattern.deviceBits : 0;
    if ((want & ~ignored) != (message[i] & ~ignored)) return false;
  }
  return true;
}

int replyNumberAt(const ReplyPattern* pattern) {
  for (size_t i = 0; i < pattern->length; ++i)
    if (pattern->bytes[i] == PATTERN_WILDCARD) return static_cast<int>(i);
  return -1;
}

ReplyKind classifyByShapes(const HandshakeProtocol& protocol, const uint8_t* message, size_t n, uint8_t modelId,
                           int* number) {
  struct Told {
    const ReplyPattern* pattern;
    ReplyKind kind;
  };
  for (const Told& t : {Told{protocol.ack, REPLY_ACK}, Told{protocol.retry, REPLY_RETRY},
                        Told{protocol.abort, REPLY_ABORT}, Told{protocol.wait, REPLY_WAIT}}) {
    if (t.pattern == nullptr || !isReply(*t.pattern, message, n, modelId, false)) continue;
    // The match above fixed the length, so a number position before the F7 lies inside message.
    const int at = replyNumberAt(t.pattern);
    *number = at < 0 ? -1 : message[at];
    return t.kind;
  }
  *number = -1;
  return REPLY_NONE;
}

ReplyKind classifyReply(const HandshakeProtocol& protocol, const uint8_t* message, size_t n, uint8_t modelId,
                        int* number) {
  return (protocol.classify != nullptr ? protocol.classify : classifyByShapes)(protocol, message, n, modelId, number);
}

const ReplyPattern* replyShapeOf(const HandshakeProtocol& protocol, const uint8_t* message, size_t n) {
  for (const ReplyPattern* p : {protocol.ack, protocol.retry, protocol.abort, protocol.wait})
    if (p != nullptr && isReply(*p, message, n, 0, true)) return p;
  return nullptr;
}

const ReplyPattern* anyReplyShape(const uint8_t* message, size_t n) {
  // Table order decides when two protocols share a shape: the earlier one's pattern is returned,
  // which matters to callers comparing the pointer.
  for (size_t i = 0; i < kHandshakeProtocolCount; ++i)
    if (const ReplyPattern* shape = replyShapeOf(*kHandshakeProtocols[i], message, n)) return shape;
  return nullptr;
}

size_t longestReply(const HandshakeProtocol& protocol) {
  size_t longest = 0;
  for (const ReplyPattern* p : {protocol.ack, protocol.retry, protocol.abort, protocol.wait})
    if (p != nullptr && p->length > longest) longest = p->length;
  return longest;
}

size_t longestReplyOfAny() {
  size_t longest = 0;
  for (size_t i = 0; i < kHandshakeProtocolCount; ++i) {
    const size_t own = longestReply(*kHandshakeProtocols[i]);
    if (own > longest) longest = own;
  }
  return longest;
}

size_t dumpRequestMessage(const HandshakeProtocol& protocol, unsigned value, uint8_t* out, size_t room) {
  const ProtocolRequest* request = protocol.dumpRequest;
  if (request == nullptr) return 0;
  // The modulus must not be zero; a value equal to it wraps to 0.
  return request->build(value % request->modulus, out, room);
}
