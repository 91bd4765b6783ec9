/*
 * Builds and takes apart Sample Dump messages as plain bytes, keeping no state between calls.
 * Going out, dumpMessages() puts header() first, then cuts the output of encodeWords() into pieces
 * for packet(). Coming in, parse() recognises the family of messages and parseHeader() reads the
 * header fields, while decodeWords() undoes encodeWords() given the same word width.
 */
#include "emulator/sds_format.h"

#include <algorithm>
#include <stdexcept>

#include "emulator/generate.h"

namespace emu::sds {

Sample makeSample(size_t length, uint8_t bits, uint32_t startValue) {
  Sample s;
  s.bits = bits;
  s.words.resize(length);
  Prng prng(startValue);
  // A shift by 32 would be undefined for a 32-bit value, so full width gets its mask directly.
  const uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
  for (auto& w : s.words) w = prng.next() & mask;
  // With 1000 words the loop runs from 500 to 999. A sample of no words or one keeps the default,
  // loop off.
  if (length > 1) {
    s.loopStart = static_cast<uint32_t>(length / 2);
    s.loopEnd = static_cast<uint32_t>(length - 1);
    s.loopType = kLoopForward;
  }
  return s;
}

size_t bytesPerWord(uint8_t bits) {
  if (bits < 8 || bits > 28) throw std::invalid_argument("SDS sample words are 8 to 28 bits");
  // Rounds up to whole 7-bit bytes: 8 bits take 2, 16 take 3 and 28 take 4.
  return (bits + 6u) / 7u;
}

// Bits of a word above `bits` are lost in the masking. A 12-bit word ABC takes 2 bytes: shifted
// left by 2 it is 2AF0, which goes out as 55 70.
Bytes encodeWords(const std::vector<uint32_t>& words, uint8_t bits) {
  const size_t n = bytesPerWord(bits);
  const unsigned width = static_cast<unsigned>(n * 7);
  Bytes out;
  out.reserve(words.size() * n);
  for (uint32_t w : words) {
    // Left-justify in n*7 bits so the most significant bits come first and
    // the unused low bits of the last byte are zero.
    const uint32_t justified = w << (width - bits);
    for (size_t i = 0; i < n; ++i)
      out.push_back(static_cast<uint8_t>((justified >> (width - 7 * (i + 1))) & 0x7F));
  }
  return out;
}

std::vector<uint32_t> decodeWords(std::span<const uint8_t> data, uint8_t bits, size_t count) {
  const size_t n = bytesPerWord(bits);
  const unsigned width = static_cast<unsigned>(n * 7);
  std::vector<uint32_t> out;
  // Stops at `count` words or at the last complete word, whichever comes first, so padding is not
  // decoded when `count` is the true length, and short data gives fewer words.
  for (size_t i = 0; i < count && (i + 1) * n <= data.size(); ++i) {
    uint32_t justified = 0;
    for (size_t j = 0; j < n; ++j) justified = (justified << 7) | (data[i * n + j] & 0x7F);
    out.push_back(justified >> (width - bits));
  }
  return out;
}

uint8_t checksum(std::span<const uint8_t> fromSubId) {
  uint8_t x = 0;
  for (uint8_t b : fromSubId) x ^= b;
  return x & 0x7F;
}

// Keeps the low 21 bits and drops the rest. The period 20833 goes out as 61 22 01, since 97 + 34 *
// 128 + 1 * 16384 = 20833.
void put21(Bytes& out, uint32_t value) {
  for (int i = 0; i < 3; ++i) out.push_back(static_cast<uint8_t>((value >> (7 * i)) & 0x7F));
}

// The caller must supply at least three bytes; there is no length check here.
uint32_t get21(std::span<const uint8_t> bytes) {
  return uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 7) | (uint32_t{bytes[2]} << 14);
}

// The order and widths of the fields must match the offsets parseHeader() reads. A wave number is
// split low 7 bits first: 200 becomes 48 01.
Bytes header(const Sample& s, uint8_t channel) {
  Bytes m{kSysexStart, kNonRealTime, channel, kHeader, static_cast<uint8_t>(s.wave & 0x7F),
          static_cast<uint8_t>((s.wave >> 7) & 0x7F), s.bits};
  put21(m, s.periodNs);
  put21(m, static_cast<uint32_t>(s.words.size()));
  put21(m, s.loopStart);
  put21(m, s.loopEnd);
  m.push_back(s.loopType);
  m.push_back(kSysexEnd);
  return m;
}

Bytes packet(uint8_t number, std::span<const uint8_t> data, uint8_t channel) {
  Bytes m;
  m.reserve(kPacketSize);
  for (uint8_t b : {kSysexStart, kNonRealTime, channel, uint8_t(kPacket), uint8_t(number & 0x7F)})
    m.push_back(b);
  // Data beyond 120 bytes is cut off, so a longer run has to be split by the caller, as
  // dumpMessages() does.
  const size_t n = std::min(data.size(), kPacketData);
  m.insert(m.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  m.resize(5 + kPacketData, 0);
  // Computed before the checksum and F7 are appended, so it covers the 124 bytes after F0, the
  // same range packetChecksumOk() tests.
  m.push_back(checksum(std::span<const uint8_t>(m).subspan(1)));
  m.push_back(kSysexEnd);
  return m;
}

Bytes request(uint16_t wave, uint8_t channel) {
  return {kSysexStart, kNonRealTime, channel, kRequest, static_cast<uint8_t>(wave & 0x7F),
          static_cast<uint8_t>((wave >> 7) & 0x7F), kSysexEnd};
}

Bytes handshake(uint8_t command, uint8_t packetNumber, uint8_t channel) {
  return {kSysexStart, kNonRealTime, channel, command, static_cast<uint8_t>(packetNumber & 0x7F),
          kSysexEnd};
}

// 1000 words of 16 bits make 3000 bytes, hence 25 packets and 26 messages. An empty sample gives
// the header alone.
std::vector<Bytes> dumpMessages(const Sample& sample, uint8_t channel) {
  std::vector<Bytes> out{header(sample, channel)};
  const Bytes data = encodeWords(sample.words, sample.bits);
  uint8_t number = 0;
  for (size_t offset = 0; offset < data.size(); offset += kPacketData) {
    const size_t n = std::min(kPacketData, data.size() - offset);
    out.push_back(packet(number, std::span<const uint8_t>(data).subspan(offset, n), channel));
    number = (number + 1) & 0x7F;
  }
  return out;
}

std::optional<Header> parse(std::span<const uint8_t> message) {
  // The five-byte minimum makes the channel and command readable; the end byte and the exact
  // length are left to the callers.
  if (message.size() < 5 || message[0] != kSysexStart || message[1] != kNonRealTime)
    return std::nullopt;
  return Header{message[2], message[3]};
}

std::optional<HeaderInfo> parseHeader(std::span<const uint8_t> m) {
  const auto h = parse(m);
  if (!h || h->command != kHeader || m.size() != kHeaderSize || m.back() != kSysexEnd)
    return std::nullopt;
  HeaderInfo info{};
  info.format.wave = static_cast<uint16_t>(m[4] | (m[5] << 7));
  info.format.bits = m[6];
  info.format.periodNs = get21(m.subspan(7, 3));
  info.length = get21(m.subspan(10, 3));
  info.format.loopStart = get21(m.subspan(13, 3));
  info.format.loopEnd = get21(m.subspan(16, 3));
  info.format.loopType = m[19];
  return info;
}

bool isReply(uint8_t command) {
  return command == kAck || command == kNak || command == kCancel || command == kWait;
}

uint8_t packetNumber(std::span<const uint8_t> message) {
  return message.size() > 4 ? message[4] : 0;
}

bool packetChecksumOk(std::span<const uint8_t> message) {
  // The size test comes first because the offsets below hold only for a full packet.
  if (message.size() != kPacketSize) return false;
  return checksum(message.subspan(1, kPacketSize - 3)) == message[kPacketSize - 2];
}

}  // namespace emu::sds
