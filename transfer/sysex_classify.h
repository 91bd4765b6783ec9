// What a SysEx message is, from its first bytes: the one reading of the
// message head that the receive thread, /I, /X and /M share. It tells the
// maker (one byte or 00 xx yy); Roland's old format (the operation codes
// 30..3F of the Juno-106, JX-8P, MKS-50, MKS-70 and JX-10: no device ID,
// model ID or checksum) from its new one (device ID, a model ID of any
// number of leading 00 bytes and one more byte, a command); which messages
// carry a Roland checksum and from which byte it sums; the Sample Dump
// messages with their packet numbers; other universal messages by their
// sub-IDs. Given a whole message it gives the checksum verdict too; for a
// message too long to keep, sysexRolandChecksum takes its head and the sum
// of its bytes instead.
//
// The bytes given are a message from its F0 with the real-time bytes that
// came inside it left out, as the framing passes them over.
#pragma once

#include "transfer/sysex_format.h"

#include <cstddef>
#include <cstdint>

enum SysexKind : uint8_t {
  SYSEX_CLASS_SHORT,        // too few bytes to tell even the maker, or not from an F0
  SYSEX_CLASS_OTHER,        // a maker's message, read no further
  SYSEX_CLASS_ROLAND,       // Roland's format with device ID, model ID and command
  SYSEX_CLASS_ROLAND_OLD,   // Roland's old format: F0 41 op 0n ...
  SYSEX_CLASS_SAMPLE_DUMP,  // F0 7E cc 01/02/03/7B..7F
  SYSEX_CLASS_UNIVERSAL,    // another F0 7E or F0 7F message
};

enum SysexChecksum : uint8_t {
  SYSEX_CHECKSUM_NONE,     // the message has none (or is not Roland)
  SYSEX_CHECKSUM_UNKNOWN,  // it has one, but the bytes given do not end the message
  SYSEX_CHECKSUM_RIGHT,
  SYSEX_CHECKSUM_WRONG,
  SYSEX_CHECKSUM_MISSING,  // it should carry one, and is too short for any
};

// Roland's old format: the operation code in byte 2.
constexpr uint8_t ROLAND_OLD_FIRST = 0x30;
constexpr uint8_t ROLAND_OLD_LAST = 0x3F;
// The Juno-106's patch (F0 41 30 0n pp ...) and its panel in manual mode.
constexpr uint8_t ROLAND_OLD_PATCH = 0x30;
constexpr uint8_t ROLAND_OLD_MANUAL = 0x31;
// PGR, APR, IPR, BLD of the JX-8P, MKS-50, MKS-70 and JX-10, whose byte 4
// names the format (21 JX-8P, 23 MKS-50, 24 MKS-70 and JX-10).
constexpr uint8_t ROLAND_OLD_FIRST_FORMATTED = 0x34;
constexpr uint8_t ROLAND_OLD_LAST_FORMATTED = 0x37;
constexpr size_t ROLAND_OLD_FORMAT_BYTE = 4;
// Where the new format's model ID starts, after F0 41 dev.
constexpr size_t ROLAND_MODEL_AT = 3;
// A model ID byte 00 says that another byte of the ID follows.
constexpr uint8_t ROLAND_MODEL_EXTENDED = 0x00;
// The new format's commands besides the ones in sysex_format.h.
constexpr uint8_t ROLAND_ACK = 0x43;
constexpr uint8_t ROLAND_ERR = 0x4E;
constexpr uint8_t ROLAND_RJC = 0x4F;

constexpr uint8_t UNIVERSAL_REAL_TIME = 0x7F;
// The Sample Dump handshake replies and EOF (F0 7E cc sub pp F7).
constexpr uint8_t SDS_EOF_COMMAND = 0x7B;
constexpr uint8_t SDS_WAIT_COMMAND = 0x7C;
constexpr uint8_t SDS_CANCEL_COMMAND = 0x7D;
constexpr uint8_t SDS_NAK_COMMAND = 0x7E;
constexpr uint8_t SDS_ACK_COMMAND = 0x7F;
// A three-byte maker ID (00 xx yy) as one number: this bit and xx yy.
constexpr uint32_t MAKER_THREE_BYTES = 0x10000;

struct SysexClass {
  SysexKind kind = SYSEX_CLASS_SHORT;
  // The maker: the byte after F0, or MAKER_THREE_BYTES | xx << 8 | yy for
  // 00 xx yy; makerBytes 1 or 3, 0 while it is not all there.
  uint32_t maker = 0;
  uint8_t makerBytes = 0;

  // Roland, new format: F0 41 device model... command.
  uint8_t device = 0;
  // The model ID: modelBytes - 1 bytes 00 and then modelId (so that
  // 00 00 00 0E has modelId 0E and modelBytes 4); modelBytes 0 while the
  // bytes given end before its last byte.
  uint8_t modelId = 0;
  uint8_t modelBytes = 0;
  uint8_t command = 0;
  size_t commandAt = 0;  // 0 while the command is not among the bytes given
  // RQ1, DT1, WSD, RQD and DAT end with a checksum that makes the bytes
  // from sumFrom (the byte after the command) up to it add up to a
  // multiple of 128.
  bool hasChecksum = false;
  size_t sumFrom = 0;
  SysexChecksum checksum = SYSEX_CHECKSUM_NONE;
  uint8_t checksumGiven = 0;  // with RIGHT or WRONG: the byte before F7
  uint8_t checksumRight = 0;  // and the one that would be right

  // Roland, old format: F0 41 operation channel ...
  uint8_t operation = 0;
  uint8_t channel = 0;  // also the device/channel byte of a universal message

  // Universal (Sample Dump too): F0 7E/7F channel subId1 subId2 ...
  uint8_t subId1 = 0;
  uint8_t subId2 = 0;
  bool realTime = false;  // F0 7F
  // Sample Dump data packets and handshake replies: their packet number,
  // -1 when the message has none (or it is not among the bytes given).
  int packetNumber = -1;
};

// The head of `message` (F0 first; length bytes of it, the whole message
// when it ends with F7) and, when whole, its checksum verdict.
SysexClass sysexClassify(const uint8_t* message, size_t length);

// The checksum verdict of a Roland message too long to keep whole: c from
// its first headBytes, `length` its whole length (F0 and F7 included), and
// sumAfterF0 the sum (any number of its low bits from 7 up) of all its
// bytes between F0 and F7, checksum included; lastDataByte the byte before
// its F7, the checksum. Sets c's verdict and returns it.
SysexChecksum sysexRolandChecksum(SysexClass* c, const uint8_t* head, size_t headBytes, uint64_t length,
                                  uint32_t sumAfterF0, uint8_t lastDataByte);

// A whole Roland message: true when it carries a checksum and it is right.
bool rolandChecksumOk(const uint8_t* message, size_t length);

// Names, for the words of /I and /M; null when there is none.
// The new format's command: "DT1".
const char* rolandCommandName(uint8_t command);
// The old format's operation code: "APR".
const char* rolandOperationName(uint8_t operation);
// A Sample Dump message by its command: "header", "ACK".
const char* sampleDumpCommandName(uint8_t command);
// Another universal message by its sub-IDs: "Identity Reply".
const char* universalMessageName(bool realTime, uint8_t subId1, uint8_t subId2);
