// The handshake protocols as data. One descriptor holds all that makes a
// protocol: its name and the digit that picks it (/Hx and the H menu), its
// model IDs where it has them, its reply patterns and how they are filled
// in when sent, what a receive under it does (check data packets, ask for a
// dump), and its lines of the usage and the help. The option parser, the H
// command, the receive and send paths and the monitor all read
// kHandshakeProtocols; the bytes of the formats themselves are in
// transfer/sysex_format.h. Adding a protocol is one descriptor in
// protocols.cpp and one row in that table: tests/protocols_test.cpp and
// tests/protocols_e2e_test.cpp walk the table, so they cover it at once,
// and what is its own (its dump, its instrument's answers) gets its tests.
#pragma once

#include <cstddef>
#include <cstdint>

// Byte 0: how many bytes are compared; bytes 1..6: a complete message.
// Data bytes are below 0x80, so two values above stand for what the
// transfer fills in.
struct ReplyPattern {
  uint8_t bytes[7];
  const char* name;  // what the protocol calls this reply: "ACK", "NAK"
};
// Any byte when a reply is matched; the packet number when it is sent.
constexpr uint8_t PATTERN_WILDCARD = 0xFF;
// The model ID of the transfer state, when matched and when sent.
constexpr uint8_t PATTERN_MODEL_ID = 0xFE;
constexpr int PATTERN_MESSAGE_BYTES = 6;

// The message that asks the instrument for a dump; the wave number goes
// into two 7-bit bytes, low first, at waveAt.
struct DumpRequestTemplate {
  uint8_t bytes[7];
  size_t waveAt;
};

// A model ID the H menu offers by a key, with the instruments that have it.
struct ModelChoice {
  char key;
  uint8_t modelId;
  const char* models;  // "S-330/S-550"
};

struct HandshakeProtocol {
  const char* name;         // in the H menu: "1=Roland"
  const char* usageName;    // in the usage text: "2 for MIDI Sample Dump Standard handshake"
  char key;                 // the digit after /H, and the H menu's key
  const ReplyPattern* ack;
  const ReplyPattern* retry;
  const ReplyPattern* abort;  // may be null: nothing recognised, nothing sent on Esc
  // "Busy, hold on": the sender then waits, however long, for the answer
  // that settles the message (ACK, retry or abort). May be null.
  const ReplyPattern* wait;
  // The number a message sent under the protocol carries and its replies
  // repeat (where a pattern has PATTERN_WILDCARD), or -1 when the message
  // has none; null when the protocol numbers nothing. `n` bytes from the
  // start of the message's first block, lead-in bytes before F0 included.
  int (*messageNumber)(const uint8_t* message, size_t n);
  // The patterns carry the model ID: /Hxmm sets it, and the H menu asks,
  // offering these (two to a line); any other key lets the user type it.
  bool takesModelId;
  const ModelChoice* models;
  size_t modelCount;
  // The receive looks into each data packet at its F7: a wrong checksum is
  // answered with retry naming the packet and the packet taken out again,
  // and a packet sent again replaces the one kept last.
  bool checksPackets;
  // The dump's header says how many data packets follow, so the progress
  // line counts them; otherwise it shows when the end-of-data message came.
  bool knowsDumpLength;
  // The receive asks for a wave number and sends this request; null when
  // the user starts the dump at the instrument.
  const DumpRequestTemplate* dumpRequest;
  // The GNU-style long option that turns it on ("roland" for --roland);
  // one that takes a model ID takes it as an optional value (--roland=1E).
  const char* longOption;
  // The protocol's row of the help: option as typed, meaning, example.
  const char* helpOption;
  const char* helpMeaning;
  const char* helpExample;
};

extern const HandshakeProtocol rolandProtocol;
extern const HandshakeProtocol sampleDumpProtocol;

// Every protocol, in the order of their digits.
extern const HandshakeProtocol* const kHandshakeProtocols[];
extern const size_t kHandshakeProtocolCount;

// The protocol whose digit is key, or null.
const HandshakeProtocol* protocolForKey(int key);

// The protocol's dump request for wave number `wave` (its low 14 bits);
// returns the request's length, 0 when the protocol has none.
size_t dumpRequestMessage(const HandshakeProtocol& protocol, unsigned wave, uint8_t* out, size_t room);

// Where a reply of the pattern's shape carries its number (the pattern's
// PATTERN_WILDCARD), or -1 when it carries none.
int replyNumberAt(const ReplyPattern* pattern);

// Which of the protocol's replies the message has the shape of, from any
// device or channel (the byte after the manufacturer's), with any model ID
// and packet number: for naming what passes by. The first PATTERN_MESSAGE_BYTES
// - 1 bytes of the message are looked at, `kept` of them being there; null
// when it is none of them.
const ReplyPattern* replyShapeOf(const HandshakeProtocol& protocol, const uint8_t* message, size_t kept);
