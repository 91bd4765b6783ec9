// "/Ifile": a summary of a dump file, so a backup can be checked before it
// is trusted: messages, manufacturers, messages cut short, stray bytes,
// the checksums of every Roland message that carries one (as the
// classifier, transfer/sysex_classify.h, reads it) and of Sample Dump
// packets, Sample Dumps that are not whole, and the real-time bytes inside
// messages, which are passed over as a receive passes them over. The file is read a block at a time, in
// memory that does not grow with it. With --list, first a line for each
// message (its number, offset, length and what it is, in the monitor's
// words: monitor_decode.h) and for each run of bytes outside messages.
#pragma once

#include "app/files/sds_stream.h"
#include "app/files/syx_reader.h"
#include "platform/console_output.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct DumpInspection {
  uint64_t totalBytes = 0;
  uint64_t messages = 0;       // complete, F0 to F7
  uint64_t cutShort = 0;       // ended by another status byte or the file's end
  uint64_t bytesOutside = 0;   // bytes that belong to no SysEx message
  uint64_t badChecksums = 0;
  uint64_t sampleDumpFaults = 0;  // headers, packets out of place, samples not whole
  std::map<uint32_t, uint64_t> manufacturers;  // ID (00 xx yy as one number) -> messages
  std::vector<std::string> problems;           // the first few, for the report
  SyxReader reader;
  SdsCheck sampleDump;
  // --list: the lines go out as the messages are read.
  bool listMessages = false;
  const char* path = "";        // the file's name, for the list's heading
  bool listHeadingShown = false;
  uint64_t listed = 0;          // messages listed so far, cut ones too
  uint64_t outsideAt = 0;       // a run of bytes outside messages not listed yet,
  uint64_t outsideCount = 0;    // which may go on in the next block
};

void inspectBytes(DumpInspection* inspection, const uint8_t* bytes, size_t n);
void finishInspection(DumpInspection* inspection);
bool dumpIsClean(const DumpInspection& inspection);
// Prints the summary of path, after the list of its messages when
// listMessages; returns the exit status (0 clean, 5 not). A file that
// cannot be read is an error line, printed where errors says.
int inspectDumpFile(const char* path, bool listMessages = false, ErrorLines errors = ErrorLines::STANDARD_OUTPUT);
