// The bytes of MIDI System Exclusive, and the layout of the Roland and MIDI
// Sample Dump messages, named once for the transfer and for the decoders
// (/I, /M, /Q, /X) alike.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t SYSEX_START = 0xF0;
constexpr uint8_t SYSEX_END = 0xF7;
// Clock, Active Sensing and the other real-time bytes, which may come
// anywhere, even inside a message.
constexpr uint8_t FIRST_REAL_TIME = 0xF8;
constexpr uint8_t UNIVERSAL_NON_REAL_TIME = 0x7E;

// Roland: F0 41 dev model command, then (for most commands) an address,
// data and a checksum that makes address and data add up to a multiple of
// 128.
constexpr uint8_t ROLAND_ID = 0x41;
constexpr size_t ROLAND_COMMAND_BYTE = 4;
// Where the address begins, and with it the sum that the checksum completes.
constexpr size_t ROLAND_ADDRESS_AT = 5;
constexpr uint8_t ROLAND_RQ1 = 0x11;
constexpr uint8_t ROLAND_DT1 = 0x12;
constexpr uint8_t ROLAND_WSD = 0x40;
constexpr uint8_t ROLAND_RQD = 0x41;
constexpr uint8_t ROLAND_DAT = 0x42;
constexpr uint8_t ROLAND_EOD = 0x45;
// A Roland message sent again after ERR is known by its bytes up to the end
// of a three-byte address at most.
constexpr size_t ROLAND_RESEND_HEAD_BYTES = 16;

// MIDI Sample Dump: F0 7E cc command ...; a data packet is F0 7E cc 02 pp,
// 120 data bytes, checksum, F7.
constexpr uint8_t SDS_HEADER_COMMAND = 0x01;
constexpr uint8_t SDS_PACKET_COMMAND = 0x02;
constexpr uint8_t SDS_REQUEST_COMMAND = 0x03;
constexpr size_t SDS_COMMAND_BYTE = 3;
// The header: F0 7E cc 01 ss ss ee pp pp pp ll ll ll .. (sample number,
// bits, period, length in words, loop start, loop end, loop type) F7;
// the fields of three bytes hold 21 bits, low seven first.
constexpr size_t SDS_HEADER_LENGTH = 21;
constexpr size_t SDS_HEADER_SAMPLE_AT = 4;
constexpr size_t SDS_HEADER_BITS_BYTE = 6;
constexpr size_t SDS_HEADER_PERIOD_AT = 7;
constexpr size_t SDS_HEADER_WORDS_AT = 10;
constexpr size_t SDS_HEADER_LOOP_START_AT = 13;
constexpr size_t SDS_HEADER_LOOP_END_AT = 16;
constexpr size_t SDS_HEADER_LOOP_TYPE_BYTE = 19;
constexpr size_t SDS_PACKET_LENGTH = 127;
constexpr size_t SDS_PACKET_DATA_LENGTH = 120;
constexpr size_t SDS_PACKET_NUMBER_BYTE = 4;
constexpr size_t SDS_PACKET_DATA_AT = 5;
constexpr size_t SDS_CHECKSUM_BYTE = SDS_PACKET_LENGTH - 2;
// A sample number has two 7-bit bytes.
constexpr unsigned SDS_MAX_SAMPLE_NUMBER = (1u << 14) - 1;

// The bytes a sample word of `bits` bits takes in a packet, 7 bits to a
// byte; a header's 0 bits are taken as 1, so that any header gives an answer.
inline unsigned sdsBytesPerWord(unsigned bits) { return ((bits < 1 ? 1 : bits) + 6) / 7; }

// Words in a packet.
inline unsigned sdsWordsPerPacket(unsigned bits) {
  return static_cast<unsigned>(SDS_PACKET_DATA_LENGTH / sdsBytesPerWord(bits));
}

// The data packets a sample of `words` words takes; 0 when a word does not
// even fit a packet.
inline uint32_t sdsPacketsFor(uint32_t words, unsigned bits) {
  const unsigned per = sdsWordsPerPacket(bits);
  return per == 0 ? 0 : static_cast<uint32_t>((static_cast<uint64_t>(words) + per - 1) / per);
}

// F0 7E cc 01 and F0 7E cc 02, by their first four bytes (n of them there).
inline bool sdsIsMessage(const uint8_t* message, size_t n, uint8_t command) {
  return n > SDS_COMMAND_BYTE && message[0] == SYSEX_START && message[1] == UNIVERSAL_NON_REAL_TIME &&
         message[SDS_COMMAND_BYTE] == command;
}
inline bool sdsIsHeader(const uint8_t* message, size_t n) { return sdsIsMessage(message, n, SDS_HEADER_COMMAND); }
inline bool sdsIsPacket(const uint8_t* message, size_t n) { return sdsIsMessage(message, n, SDS_PACKET_COMMAND); }

inline uint32_t sysexGet21(const uint8_t* b) {
  return b[0] | static_cast<uint32_t>(b[1]) << 7 | static_cast<uint32_t>(b[2]) << 14;
}

// XOR of the bytes from 7E to the last data byte, in 7 bits, of a packet
// of SDS_PACKET_LENGTH.
inline uint8_t sdsPacketChecksum(const uint8_t* packet) {
  uint8_t x = 0;
  for (size_t i = 1; i < SDS_CHECKSUM_BYTE; ++i) x ^= packet[i];
  return x & 0x7F;
}

inline bool sdsPacketChecksumOk(const uint8_t* packet) {
  return sdsPacketChecksum(packet) == packet[SDS_CHECKSUM_BYTE];
}
