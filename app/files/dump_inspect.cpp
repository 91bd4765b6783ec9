#include "app/files/dump_inspect.h"

#include "app/monitor/monitor_decode.h"
#include "platform/console.h"
#include "transfer/status.h"
#include "transfer/sysex_classify.h"
#include "transfer/sysex_format.h"

#include <cstring>

namespace {

constexpr size_t MAX_PROBLEMS_LISTED = 20;

void problem(DumpInspection* d, uint64_t at, const std::string& what) {
  if (d->problems.size() < MAX_PROBLEMS_LISTED)
    d->problems.push_back("  at byte " + std::to_string(at) + ": " + what);
}

// Every Roland message that carries a checksum (RQ1, DT1, WSD, RQD, DAT,
// whatever the model ID's width) is checked; one too short to hold any
// fails too. The old format has none.
bool rolandChecksumFails(const SyxReader& r) {
  const size_t kept = syxKept(r);
  SysexClass c = sysexClassify(r.kept, kept);
  if (!c.hasChecksum) return false;
  if (c.checksum == SYSEX_CHECKSUM_UNKNOWN) sysexRolandChecksum(&c, r.kept, kept, r.length, r.dataSum, r.lastData);
  return c.checksum == SYSEX_CHECKSUM_WRONG || c.checksum == SYSEX_CHECKSUM_MISSING;
}

// A line of --list: the message's number ("-" for bytes outside any),
// where it starts in the file, how many bytes it has, what it is.
// The heading goes out with the first line, so that a file that cannot
// be read has only its error.
void listLine(DumpInspection* d, const char* number, uint64_t at, uint64_t length, const std::string& what) {
  if (!d->listHeadingShown) {
    print("\nMessages in %s:\n%6s %10s %9s  %s\n", d->path, "#", "at byte", "length", "what");
    d->listHeadingShown = true;
  }
  print("%6s %10llu %9llu  %s\n", number, static_cast<unsigned long long>(at),
        static_cast<unsigned long long>(length), what.c_str());
}

void listOutside(DumpInspection* d) {
  if (d->outsideCount == 0) return;
  listLine(d, "-", d->outsideAt, d->outsideCount, "bytes outside any message");
  d->outsideCount = 0;
}

void listMessage(DumpInspection* d, bool whole) {
  if (!d->listMessages) return;
  listOutside(d);
  const SyxReader& r = d->reader;
  listLine(d, std::to_string(++d->listed).c_str(), r.start, r.length,
           describeMessage(r.kept, syxKept(r), r.length, r.dataSum, r.lastData, whole));
}

// A run split between two blocks is listed as the one run it is.
void listStray(DumpInspection* d) {
  if (!d->listMessages) return;
  const SyxReader& r = d->reader;
  if (d->outsideCount > 0 && d->outsideAt + d->outsideCount != r.strayAt) listOutside(d);
  if (d->outsideCount == 0) d->outsideAt = r.strayAt;
  d->outsideCount += r.strayCount;
}

void sampleDumpProblems(DumpInspection* d, const SdsProblem* problems, int count) {
  for (int i = 0; i < count; ++i) {
    if (problems[i].fault == SDS_PACKET_CHECKSUM)
      ++d->badChecksums;
    else
      ++d->sampleDumpFaults;
    problem(d, problems[i].at, sdsProblemText(problems[i]));
  }
}

void wholeMessage(DumpInspection* d) {
  const SyxReader& r = d->reader;
  const uint8_t* m = r.kept;
  listMessage(d, true);
  ++d->messages;
  uint32_t id = m[1];
  if (id == 0 && r.length > 3) id = (static_cast<uint32_t>(m[2]) << 8) | m[3];
  ++d->manufacturers[m[1] == 0 ? MAKER_THREE_BYTES | id : id];
  if (rolandChecksumFails(r)) {
    ++d->badChecksums;
    problem(d, r.start, "Roland checksum fails");
  }
  SdsProblem found[SDS_MAX_PROBLEMS];
  sampleDumpProblems(d, found, sdsCheckMessage(&d->sampleDump, m, r.length, r.start, found));
}

void cutMessage(DumpInspection* d) {
  listMessage(d, false);
  ++d->cutShort;
  problem(d, d->reader.start, "message cut short (no F7)");
}

}  // namespace

void inspectBytes(DumpInspection* d, const uint8_t* bytes, size_t n) {
  while (n > 0) {
    size_t used;
    SyxEvent e = syxRead(&d->reader, bytes, n, &used);
    bytes += used;
    n -= used;
    if (e == SYX_MESSAGE) {
      wholeMessage(d);
    } else if (e == SYX_CUT) {
      cutMessage(d);
    } else if (e == SYX_STRAY) {
      listStray(d);
      if (d->bytesOutside == 0) problem(d, d->reader.strayAt, "a byte outside any SysEx message");
      d->bytesOutside += d->reader.strayCount;
    }
  }
  d->totalBytes = d->reader.offset;
}

void finishInspection(DumpInspection* d) {
  if (syxEnd(&d->reader) == SYX_CUT) cutMessage(d);
  if (d->listMessages) listOutside(d);
  SdsProblem found;
  sampleDumpProblems(d, &found, sdsCheckEnd(&d->sampleDump, &found));
}

bool dumpIsClean(const DumpInspection& d) {
  return d.messages > 0 && d.cutShort == 0 && d.bytesOutside == 0 && d.badChecksums == 0 &&
         d.sampleDumpFaults == 0;
}

int inspectDumpFile(const char* path, bool listMessages, ErrorLines errors) {
  DumpInspection d;
  d.listMessages = listMessages;
  d.path = path;
  const int err = syxReadFile(path, [&d](const uint8_t* bytes, size_t n) {
    inspectBytes(&d, bytes, n);
    return true;
  });
  if (err != 0) {
    printErrorLine(errors, "ERROR: Can't read %s: %s\n", path, strerror(err));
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
  // Legal MIDI, passed over as the receive passes them over; shown only
  // when there are any.
  if (d.reader.realTimeInside > 0)
    print("Real-time bytes inside messages, passed over: %llu\n",
          static_cast<unsigned long long>(d.reader.realTimeInside));
  // Only when there are any: the summary of every other dump reads as it always has.
  if (d.sampleDumpFaults > 0)
    print("Sample Dump faults: %llu\n", static_cast<unsigned long long>(d.sampleDumpFaults));
  if (dumpIsClean(d)) {
    print("The dump is clean.\n");
    return STATUS_OK;
  }
  print(d.messages == 0 ? "ERROR: No Sysex packets in this file!\n" : "WARNING: The dump is not clean:\n");
  for (const std::string& p : d.problems) print("%s\n", p.c_str());
  return STATUS_TRANSFER_FAILED;
}
