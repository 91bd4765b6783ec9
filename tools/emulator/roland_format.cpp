/*
 * Builds and takes apart Roland exclusive messages as plain byte vectors, with no state of its
 * own. Messages with a body share one path: the address is split into 7-bit bytes, then withBody()
 * adds header, checksum and end byte. dumpMessages() chains these into a whole dump, while parse()
 * and checksumOk() serve the receiving side.
 */
#include "emulator/roland_format.h"

#include <algorithm>

namespace emu::roland {

uint8_t checksum(std::span<const uint8_t> body) {
  unsigned sum = 0;
  for (uint8_t b : body) sum += b;
  // Body 01 02 03 sums to 6 and gives 7A. The outer mask matters when the low seven bits are zero:
  // 80 would not be a legal data byte, so it becomes 00.
  return static_cast<uint8_t>((0x80 - (sum & 0x7F)) & 0x7F);
}

std::array<uint8_t, 3> encode21(uint32_t value) {
  // 300 becomes 00 02 2C, since 2 * 128 + 44 = 300. Bits above the 21st are dropped.
  return {static_cast<uint8_t>((value >> 14) & 0x7F), static_cast<uint8_t>((value >> 7) & 0x7F),
          static_cast<uint8_t>(value & 0x7F)};
}

uint32_t decode21(std::span<const uint8_t, 3> bytes) {
  return (uint32_t{bytes[0]} << 14) | (uint32_t{bytes[1]} << 7) | bytes[2];
}

Bytes handshake(uint8_t command, uint8_t model, uint8_t device) {
  return {kSysexStart, kManufacturer, device, model, command, kSysexEnd};
}

namespace {

Bytes withBody(uint8_t command, uint8_t model, uint8_t device, const Bytes& body) {
  Bytes m;
  // Five header bytes, the checksum and the F7.
  m.reserve(body.size() + 7);
  for (uint8_t b : {kSysexStart, kManufacturer, device, model, command}) m.push_back(b);
  m.insert(m.end(), body.begin(), body.end());
  m.push_back(checksum(body));
  m.push_back(kSysexEnd);
  return m;
}

}  // namespace

Bytes wsd(uint8_t model, uint32_t address, uint32_t size, uint8_t device) {
  const auto a = encode21(address);
  const auto s = encode21(size);
  return withBody(kWSD, model, device, Bytes{a[0], a[1], a[2], s[0], s[1], s[2]});
}

Bytes dat(uint8_t model, uint32_t address, std::span<const uint8_t> data, uint8_t device,
          uint8_t command) {
  const auto a = encode21(address);
  Bytes body{a[0], a[1], a[2]};
  body.insert(body.end(), data.begin(), data.end());
  return withBody(command, model, device, body);
}

std::vector<Bytes> dumpMessages(uint8_t model, std::span<const uint8_t> data, uint32_t address,
                                size_t packetSize, uint8_t device) {
  std::vector<Bytes> out;
  out.push_back(wsd(model, address, static_cast<uint32_t>(data.size()), device));
  // 600 bytes in packets of 256 give 256, 256 and 88. Empty data gives no packet, just WSD and
  // EOD. packetSize must not be zero, or offset would never advance.
  for (size_t offset = 0; offset < data.size(); offset += packetSize) {
    const size_t n = std::min(packetSize, data.size() - offset);
    out.push_back(dat(model, address + static_cast<uint32_t>(offset), data.subspan(offset, n),
                      device));
  }
  out.push_back(handshake(kEOD, model, device));
  return out;
}

std::optional<Header> parse(std::span<const uint8_t> message) {
  // Six bytes is the shortest form, and the check makes the three indexes below valid. The closing
  // F7 is not examined.
  if (message.size() < 6 || message[0] != kSysexStart || message[1] != kManufacturer)
    return std::nullopt;
  return Header{message[2], message[3], message[4]};
}

bool isReply(uint8_t command) { return command == kACK || command == kERR || command == kRJC; }

bool checksumOk(std::span<const uint8_t> message) {
  // F0 41 dev mdl cmd <address...data> sum F7
  if (message.size() < 8) return false;
  unsigned sum = 0;
  // Runs from the address through the checksum and leaves out the F7; a good checksum brings the
  // sum to a multiple of 128.
  for (size_t i = 5; i + 1 < message.size(); ++i) sum += message[i];
  return (sum & 0x7F) == 0;
}

}  // namespace emu::roland
