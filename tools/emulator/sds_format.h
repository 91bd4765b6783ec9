// MIDI Sample Dump Standard messages: dump header, data packets, the
// request that starts a dump and the ACK/NAK/CANCEL/WAIT replies.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "emulator/sysex.h"

namespace emu::sds {

constexpr uint8_t kNonRealTime = 0x7E;

enum Command : uint8_t {
  kHeader = 0x01,
  kPacket = 0x02,
  kRequest = 0x03,
  kWait = 0x7C,
  kCancel = 0x7D,
  kNak = 0x7E,
  kAck = 0x7F,
};

constexpr size_t kHeaderSize = 21;
constexpr size_t kPacketSize = 127;
constexpr size_t kPacketData = 120;

enum LoopType : uint8_t { kLoopForward = 0x00, kLoopAlternating = 0x01, kLoopOff = 0x7F };

struct Sample {
  uint16_t wave = 0;           // 14 bits on the wire
  uint8_t bits = 16;           // bits per sample word, 8..28
  uint32_t periodNs = 20833;   // 48 kHz
  uint32_t loopStart = 0;      // in words
  uint32_t loopEnd = 0;
  uint8_t loopType = kLoopOff;
  std::vector<uint32_t> words;  // unsigned, 0 = most negative
};

// `length` words of pseudo-random data, looped over the second half.
Sample makeSample(size_t length, uint8_t bits = 16, uint32_t startValue = 1);

// Bytes each word takes in the data packets: 7 bits per byte, left-justified.
size_t bytesPerWord(uint8_t bits);
Bytes encodeWords(const std::vector<uint32_t>& words, uint8_t bits);
std::vector<uint32_t> decodeWords(std::span<const uint8_t> data, uint8_t bits, size_t count);

// XOR of everything from 7E through the last data byte, in 7 bits.
uint8_t checksum(std::span<const uint8_t> fromSubId);

Bytes header(const Sample& sample, uint8_t channel = 0);
// `data` is padded with zeros to 120 bytes.
Bytes packet(uint8_t number, std::span<const uint8_t> data, uint8_t channel = 0);
// F0 7E cc 03 ll hh F7
Bytes request(uint16_t wave, uint8_t channel = 0);
// F0 7E cc cmd pp F7: ACK, NAK, CANCEL, WAIT
Bytes handshake(uint8_t command, uint8_t packetNumber, uint8_t channel = 0);

// The header followed by every data packet, numbered 00..7F and wrapping.
std::vector<Bytes> dumpMessages(const Sample& sample, uint8_t channel = 0);

// F0 7E cc cmd ...: nullopt for any other message.
struct Header {
  uint8_t channel;
  uint8_t command;
};
std::optional<Header> parse(std::span<const uint8_t> message);

// The sample a dump header describes, its words left empty, and the length
// in words it announces; nullopt for anything but a header.
struct HeaderInfo {
  Sample format;
  size_t length;
};
std::optional<HeaderInfo> parseHeader(std::span<const uint8_t> message);

bool isReply(uint8_t command);
// The packet number a reply or data packet carries.
uint8_t packetNumber(std::span<const uint8_t> message);
bool packetChecksumOk(std::span<const uint8_t> message);

// Three 7-bit bytes, least significant first, as the header stores its
// period and word counts.
void put21(Bytes& out, uint32_t value);
uint32_t get21(std::span<const uint8_t> bytes);

}  // namespace emu::sds
