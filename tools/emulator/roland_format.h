// Roland exclusive messages: the handshake dump (WSD, DAT, EOD and the
// ACK/ERR/RJC replies) and the one-way DT1.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "emulator/sysex.h"

namespace emu::roland {

constexpr uint8_t kManufacturer = 0x41;

enum Command : uint8_t {
  kRQ1 = 0x11,
  kDT1 = 0x12,
  kWSD = 0x40,
  kRQD = 0x41,
  kDAT = 0x42,
  kACK = 0x43,
  kEOD = 0x45,
  kERR = 0x4E,
  kRJC = 0x4F,
};

// Data bytes per DAT packet in a dump.
constexpr size_t kPacketSize = 256;

// The value that makes (sum of `body` + checksum) & 0x7F zero; `body` is the
// address and data, i.e. everything between the command byte and the
// checksum.
uint8_t checksum(std::span<const uint8_t> body);

// Addresses and sizes travel as three 7-bit bytes, most significant first,
// so 21 bits in all.
std::array<uint8_t, 3> encode21(uint32_t value);
uint32_t decode21(std::span<const uint8_t, 3> bytes);

// F0 41 dev mdl cmd F7: ACK, ERR, RJC and EOD.
Bytes handshake(uint8_t command, uint8_t model, uint8_t device = 0);
// F0 41 dev mdl 40 aaaaaa ssssss sum F7
Bytes wsd(uint8_t model, uint32_t address, uint32_t size, uint8_t device = 0);
// F0 41 dev mdl 42 aaaaaa data sum F7 (also 12 for DT1 via `command`)
Bytes dat(uint8_t model, uint32_t address, std::span<const uint8_t> data, uint8_t device = 0,
          uint8_t command = kDAT);

// WSD, the DAT packets, EOD: the messages of a dump of `data` to `address`.
std::vector<Bytes> dumpMessages(uint8_t model, std::span<const uint8_t> data,
                                uint32_t address = 0, size_t packetSize = kPacketSize,
                                uint8_t device = 0);

// Parsed view of a message starting F0 41; nullopt for anything else.
struct Header {
  uint8_t device;
  uint8_t model;
  uint8_t command;
};
std::optional<Header> parse(std::span<const uint8_t> message);

// The six-byte replies a receiver gives: ACK, ERR, RJC.
bool isReply(uint8_t command);

// Whether the address+data+checksum of a message with a body (DAT, DT1, WSD,
// RQD) sums to zero in 7 bits.
bool checksumOk(std::span<const uint8_t> message);

}  // namespace emu::roland
