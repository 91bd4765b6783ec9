// What makes a handshake protocol, and the walks over the table of them.
// Each protocol is one file beside this one (roland.cpp, sample_dump.cpp)
// holding one HandshakeProtocol: its replies as whole messages of any
// length, how a reply is told (ack, retry, abort, wait), the request that
// asks for a dump and its prompt, what ends a dump, how the monitor names
// its messages, and its texts for the H menu, the usage and the help. The
// table (table.cpp) lists them, one line each; the receive and send
// threads, the H command, the option parser, the monitor and the progress
// line only walk it. Adding a protocol is its file, its line in the table
// and, for the tests, an instrument emulator role that speaks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The longest reply any protocol may have, F0 to F7: the receive thread
// keeps this many bytes of a message while it waits for a reply.
constexpr size_t REPLY_MAX_BYTES = 32;

// Data bytes are below 0x80, so values above stand in a reply's bytes for
// what the transfer fills in.
// Any byte when a reply is matched; the packet number when it is sent.
constexpr uint8_t PATTERN_WILDCARD = 0xFF;
// The model ID of the transfer state, when matched and when sent.
constexpr uint8_t PATTERN_MODEL_ID = 0xFE;

// A reply, as a whole message from F0 to F7.
struct ReplyPattern {
  const uint8_t* bytes;
  size_t length;     // F0 and F7 included
  const char* name;  // what the protocol calls it: "ACK", "NAK"
  // The byte that names the device or channel the reply is from, and its
  // bits that do: a reply named from whoever sent it leaves them aside
  // (a reply that settles a message must come from the device the
  // protocol speaks to, as `bytes` say). deviceAt 0: none.
  size_t deviceAt;
  uint8_t deviceBits;
};

template <size_t N>
constexpr ReplyPattern replyPattern(const uint8_t (&bytes)[N], const char* name, size_t deviceAt = 0,
                                    uint8_t deviceBits = 0) {
  static_assert(N >= 2 && N <= REPLY_MAX_BYTES, "a reply is F0 ... F7 and fits the reply buffer");
  return {bytes, N, name, deviceAt, deviceBits};
}

// What a reply says of the message it answers; REPLY_NONE: it is no reply.
enum ReplyKind : uint8_t { REPLY_NONE, REPLY_ACK, REPLY_RETRY, REPLY_WAIT, REPLY_ABORT };

// The message that asks the instrument for a dump, built from the number
// the user types at its prompt.
struct ProtocolRequest {
  const char* prompt;  // "Enter wave number to receive (1 to 16,384): "
  // The typed number is read as atoi would and taken modulo this.
  unsigned modulus;
  // Writes the request for `value` into out; its length, 0 without room.
  size_t (*build)(unsigned value, uint8_t* out, size_t room);
};

// What a message kept in a handshaked dump says of the dump's end.
enum DumpEndSign : uint8_t {
  DUMP_END_NOTHING,  // nothing
  DUMP_END_CAME,     // the dump is over (the Roland EOD)
  DUMP_END_LENGTH,   // a header: `packets` data packets follow
  DUMP_END_PACKET,   // one of the data packets a header called for
};
struct DumpEndNews {
  DumpEndSign sign = DUMP_END_NOTHING;
  int64_t packets = 0;  // with DUMP_END_LENGTH
};

// A model ID the H menu offers by a key, with the instruments that have it.
struct ModelChoice {
  char key;
  uint8_t modelId;
  const char* models;  // "S-330/S-550"
};

struct HandshakeProtocol {
  const char* name;       // in the H menu: "1=Roland"
  const char* usageName;  // in the usage text: "2 for MIDI Sample Dump Standard handshake"
  char key;               // the digit after /H, and the H menu's key
  const ReplyPattern* ack;
  const ReplyPattern* retry;
  const ReplyPattern* abort;  // may be null: nothing recognised, nothing sent on Esc
  // "Busy, hold on": the sender then waits, however long, for the answer
  // that settles the message (ACK, retry or abort). May be null.
  const ReplyPattern* wait;
  // What a reply is: the message's first n bytes (F0 on, its F7 left out),
  // the model ID the transfer uses; *number gets the packet number the
  // reply carries, -1 when none. classifyByShapes tells it by the four
  // replies above.
  ReplyKind (*classify)(const HandshakeProtocol& protocol, const uint8_t* message, size_t n, uint8_t modelId,
                        int* number);
  // The number a message sent under the protocol carries and its replies
  // repeat (where a pattern has PATTERN_WILDCARD), or -1 when the message
  // has none; null when the protocol numbers nothing. `n` bytes from the
  // start of the message's first block, lead-in bytes before F0 included.
  int (*messageNumber)(const uint8_t* message, size_t n);
  // The replies carry the model ID: /Hxmm sets it, and the H menu asks,
  // offering these (two to a line); any other key lets the user type it.
  bool takesModelId;
  const ModelChoice* models;
  size_t modelCount;
  // The model ID's name in the H menu ("Choose Model ID:", "Enter Model
  // ID (2 digit hex): "), and the usage's sentence on it ("If Roland, then
  // mm is the Model ID."); null without a model ID.
  const char* modelIdLabel;
  const char* modelIdSentence;
  // The receive looks into each data packet at its F7: a wrong checksum is
  // answered with retry naming the packet and the packet taken out again,
  // and a packet sent again replaces the one kept last.
  bool checksPackets;
  // A WAV file is sent and received as a sample under it (/X's conversion).
  bool carriesSamples;
  // The receive asks for a number and sends this request; null when the
  // user starts the dump at the instrument.
  const ProtocolRequest* dumpRequest;
  // What a whole message kept in the dump says of its end: `message` holds
  // its first `length` bytes (F0 on, F7 left out); `dataPacket` says a
  // data packet was kept as a new one. Null: nothing tells the end.
  DumpEndNews (*dumpEnd)(const uint8_t* message, size_t length, bool dataPacket);
  // The words at the menu when it came: "The instrument says the dump is
  // over (EOD)", "The whole sample has come" (then the packets: " (5
  // packets)"), before ". Press a key to finish."
  const char* dumpEndWords;
  // The monitor's words for the protocol's own messages (the part of its
  // line after the maker's name), from the first keptBytes bytes of a whole
  // message `length` bytes long, F7 included; empty for any other message.
  std::string (*describe)(const uint8_t* kept, size_t keptBytes, uint64_t length);
  // The GNU-style long option that turns it on ("roland" for --roland);
  // one that takes a model ID takes it as an optional value (--roland=1E).
  const char* longOption;
  // The protocol's row of the help: option as typed, meaning, example.
  const char* helpOption;
  const char* helpMeaning;
  const char* helpExample;
};

// The table (table.cpp): every protocol, in the order of their digits.
extern const HandshakeProtocol* const kHandshakeProtocols[];
extern const size_t kHandshakeProtocolCount;

// The protocol a run starts with, before /H or the H menu picks one: the
// table's first.
const HandshakeProtocol* defaultProtocol();
// The protocol whose digit is key, or null.
const HandshakeProtocol* protocolForKey(int key);

// The reply as it goes out: the model ID and, where the pattern has
// PATTERN_WILDCARD, `number` filled in. Writes pattern->length bytes.
void replyMessage(const ReplyPattern& pattern, uint8_t modelId, uint8_t number, uint8_t* out);
// Whether the message's first n bytes (F0 on, F7 left out) are the reply,
// for this model ID (fromAnyone: from any device, with any model ID).
bool isReply(const ReplyPattern& pattern, const uint8_t* message, size_t n, uint8_t modelId, bool fromAnyone);
// Where a reply of the pattern's shape carries its number (its
// PATTERN_WILDCARD), or -1 when it carries none.
int replyNumberAt(const ReplyPattern* pattern);
// The classify of a protocol whose replies are told by their bytes alone.
ReplyKind classifyByShapes(const HandshakeProtocol& protocol, const uint8_t* message, size_t n, uint8_t modelId,
                           int* number);
// The protocol's own classify.
ReplyKind classifyReply(const HandshakeProtocol& protocol, const uint8_t* message, size_t n, uint8_t modelId,
                        int* number);
// Which of the protocol's replies the message's first n bytes (F0 on, F7
// left out) have the shape of, from any device or channel, with any model
// ID and packet number: for naming what passes by. Null when none.
const ReplyPattern* replyShapeOf(const HandshakeProtocol& protocol, const uint8_t* message, size_t n);
// The same over every protocol of the table.
const ReplyPattern* anyReplyShape(const uint8_t* message, size_t n);
// The longest reply of the protocol, and of any protocol, F0 to F7.
size_t longestReply(const HandshakeProtocol& protocol);
size_t longestReplyOfAny();

// The protocol's dump request for the typed number `value` (taken modulo
// the request's); returns the request's length, 0 when the protocol has
// none or it does not fit.
size_t dumpRequestMessage(const HandshakeProtocol& protocol, unsigned value, uint8_t* out, size_t room);
// Room enough for any protocol's dump request.
constexpr size_t DUMP_REQUEST_MAX_BYTES = 64;

// The two protocols of the program's table, by name for the tests and the
// fuzz properties; the program itself reaches them through the table.
extern const HandshakeProtocol rolandProtocol;
extern const HandshakeProtocol sampleDumpProtocol;
