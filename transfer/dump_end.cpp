#include "transfer/dump_end.h"

namespace {

constexpr uint8_t ROLAND_ID = 0x41;
constexpr uint8_t ROLAND_EOD = 0x45;
// F0 41 dd mm 45: the EOD carries nothing else.
constexpr size_t ROLAND_EOD_BYTES = 5;
constexpr uint8_t UNIVERSAL_NON_REAL_TIME = 0x7E;
constexpr uint8_t SDS_HEADER = 0x01;
// F0 7E cc 01 ss ss ee pp pp pp ll ll ll ...: the header up to its length.
constexpr size_t SDS_HEADER_LENGTH_END = 13;
// Each data packet carries 120 bytes of sample words, 7 bits to a byte.
constexpr unsigned SDS_PACKET_DATA_BYTES = 120;

}  // namespace

void dumpEndReset(DumpEndWatch* watch) {
  watch->packetsExpected = -1;
  watch->packetsKept = 0;
  watch->reached = false;
}

int64_t sampleDumpPackets(uint32_t words, unsigned bits) {
  if (bits < 1) bits = 1;
  const unsigned bytesPerWord = (bits + 6) / 7;
  const unsigned wordsPerPacket = SDS_PACKET_DATA_BYTES / bytesPerWord;
  if (wordsPerPacket == 0) return 0;
  return (static_cast<int64_t>(words) + wordsPerPacket - 1) / wordsPerPacket;
}

void dumpEndNote(DumpEndWatch* watch, const uint8_t* message, size_t length, bool dataPacket) {
  if (length == ROLAND_EOD_BYTES && message[1] == ROLAND_ID && message[4] == ROLAND_EOD) {
    watch->reached = true;
    return;
  }
  if (length >= SDS_HEADER_LENGTH_END && message[1] == UNIVERSAL_NON_REAL_TIME && message[3] == SDS_HEADER) {
    const uint32_t words = static_cast<uint32_t>(message[10]) | static_cast<uint32_t>(message[11]) << 7 |
                           static_cast<uint32_t>(message[12]) << 14;
    watch->packetsExpected = sampleDumpPackets(words, message[6]);
    watch->packetsKept = 0;
  } else if (dataPacket && watch->packetsExpected >= 0) {
    ++watch->packetsKept;
  } else {
    return;
  }
  if (watch->packetsKept >= watch->packetsExpected) watch->reached = true;
}

bool dumpEndReached(const DumpEndWatch* watch) { return watch->reached; }
