/*
 * Reads a dump file in blocks and reports how well it divides into whole SysEx messages.
 * inspectBytes takes the bytes one at a time and keeps its state in DumpInspection, so a message
 * may begin in one block and end in another. endMessage closes a message, whole or cut, and
 * updates the counts. finishInspection has to run after the last block and before the counts are
 * judged or printed.
 */
#include "app/dump_inspect.h"

#include "platform/console.h"
#include "platform/dump_file.h"
#include "transfer/transfer_state.h"

namespace {

constexpr size_t MAX_PROBLEMS_LISTED = 20;
constexpr uint8_t ROLAND_ID = 0x41;
constexpr uint8_t ROLAND_DT1 = 0x12;
constexpr uint8_t ROLAND_DAT = 0x42;
constexpr uint8_t UNIVERSAL_NON_REAL_TIME = 0x7E;
constexpr uint8_t SDS_DATA_PACKET = 0x02;
constexpr size_t SDS_PACKET_BYTES = 127;

void problem(DumpInspection* d, uint64_t at, const std::string& what) {
  // Only the list is capped; the counters in DumpInspection go on past it.
  if (d->problems.size() < MAX_PROBLEMS_LISTED)
    d->problems.push_back("  at byte " + std::to_string(at) + ": " + what);
}

// Roland: address, data and checksum add up to a multiple of 128.
bool rolandChecksumFails(const std::vector<uint8_t>& m) {
  if (m.size() < 8 || m[1] != ROLAND_ID || (m[4] != ROLAND_DT1 && m[4] != ROLAND_DAT)) return false;
  unsigned sum = 0;
  // Starts after the command byte and leaves out the final F7: for F0 41 10 42 12 40 00 7F 00 41
  // F7 it adds 40+00+7F+00+41 = 100 hex, whose low seven bits are 0, so the checksum holds.
  for (size_t i = 5; i + 1 < m.size(); ++i) sum += m[i];
  return (sum & 0x7F) != 0;
}

// Sample Dump data packet: XOR of the bytes from 7E to the last data byte.
bool sampleDumpChecksumFails(const std::vector<uint8_t>& m) {
  if (m.size() != SDS_PACKET_BYTES || m[1] != UNIVERSAL_NON_REAL_TIME || m[3] != SDS_DATA_PACKET) return false;
  uint8_t x = 0;
  // Covers indexes 1 to 124; the checksum is at 125 and F7 at 126.
  for (size_t i = 1; i < SDS_PACKET_BYTES - 2; ++i) x ^= m[i];
  return (x & 0x7F) != m[SDS_PACKET_BYTES - 2];
}

void endMessage(DumpInspection* d, bool complete) {
  const std::vector<uint8_t>& m = d->current;
  if (!complete) {
    ++d->cutShort;
    problem(d, d->currentStart, "message cut short (no F7)");
  } else {
    ++d->messages;
    uint32_t id = m.size() > 1 ? m[1] : 0;
    if (id == 0 && m.size() > 3) id = (static_cast<uint32_t>(m[2]) << 8) | m[3];
    // The 0x10000 bit marks a three-byte ID: 00 20 33 becomes 0x12033, and 00 00 41 stays apart
    // from the one-byte 41.
    ++d->manufacturers[m.size() > 1 && m[1] == 0 ? 0x10000 | id : id];
    if (rolandChecksumFails(m) || sampleDumpChecksumFails(m)) {
      ++d->badChecksums;
      problem(d, d->currentStart, m[1] == ROLAND_ID ? "Roland checksum fails" : "Sample Dump packet checksum fails");
    }
  }
  d->current.clear();
  d->inMessage = false;
}

}  // namespace

void inspectBytes(DumpInspection* d, const uint8_t* bytes, size_t n) {
  // totalBytes advances with i, so it is the current byte's offset in the whole file, not in the
  // block.
  for (size_t i = 0; i < n; ++i, ++d->totalBytes) {
    uint8_t b = bytes[i];
    if (b == SYSEX_START) {
      if (d->inMessage) endMessage(d, false);
      d->inMessage = true;
      d->currentStart = d->totalBytes;
      d->current.push_back(b);
    } else if (d->inMessage && b < 0x80) {
      d->current.push_back(b);
    } else if (d->inMessage && b == SYSEX_END) {
      d->current.push_back(b);
      endMessage(d, true);
    } else {
      // A status byte below F8 ends the open message: F0 41 90 gives one message cut short and one
      // byte outside. F8 and above leave it open.
      if (d->inMessage && b < 0xF8) endMessage(d, false);
      // Only the first such byte is listed, so a long run can't use up the problem list.
      if (d->bytesOutside == 0) problem(d, d->totalBytes, "a byte outside any SysEx message");
      ++d->bytesOutside;
    }
  }
}

void finishInspection(DumpInspection* d) {
  // A message still open when the file ends would otherwise go uncounted.
  if (d->inMessage) endMessage(d, false);
}

bool dumpIsClean(const DumpInspection& d) {
  // A file without a single whole message fails too, even an empty one.
  return d.messages > 0 && d.cutShort == 0 && d.bytesOutside == 0 && d.badChecksums == 0;
}

int inspectDumpFile(const char* path) {
  static DumpFile file;
  if (dumpOpenRead(&file, path) != 0) {
    print("ERROR: Can't find this file!\n");
    return STATUS_TRANSFER_FAILED;
  }
  DumpInspection d;
  uint8_t block[16384];
  int n;
  while ((n = dumpRead(&file, block, sizeof block, -1)) > 0) inspectBytes(&d, block, static_cast<size_t>(n));
  dumpClose(&file);
  if (n == DUMP_ERROR) {
    print("ERROR: Can't read the file!\n");
    return STATUS_TRANSFER_FAILED;
  }
  finishInspection(&d);
  print("\nDump file %s: %llu bytes.\n", path, static_cast<unsigned long long>(d.totalBytes));
  print("SysEx messages: %llu\n", static_cast<unsigned long long>(d.messages));
  for (const auto& [id, count] : d.manufacturers) {
    if (id >= 0x10000)
      print("  manufacturer 00 %02X %02X: %llu\n", (id >> 8) & 0x7F, id & 0x7F, static_cast<unsigned long long>(count));
    else
      print("  manufacturer %02X: %llu\n", id, static_cast<unsigned long long>(count));
  }
  print("Messages cut short (no F7): %llu\n", static_cast<unsigned long long>(d.cutShort));
  print("Bytes outside messages: %llu\n", static_cast<unsigned long long>(d.bytesOutside));
  print("Checksums that fail: %llu\n", static_cast<unsigned long long>(d.badChecksums));
  if (dumpIsClean(d)) {
    print("The dump is clean.\n");
    return STATUS_OK;
  }
  print(d.messages == 0 ? "ERROR: No Sysex packets in this file!\n" : "WARNING: The dump is not clean:\n");
  for (const std::string& p : d.problems) print("%s\n", p.c_str());
  return STATUS_TRANSFER_FAILED;
}
