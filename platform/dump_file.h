// Dump files: plain binary files read and written through a buffer, with
// every system call's result kept, so that a failed write is never lost
// between the bytes and the final close.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

constexpr int DUMP_EOF = -1;
constexpr int DUMP_ERROR = -2;

struct DumpFile {
  int fd = -1;
  bool writing = false;
  uint8_t buffer[64 * 1024];
  size_t used = 0;        // bytes in the buffer
  size_t pos = 0;         // read position in the buffer
  uint64_t written = 0;   // bytes the system has taken so far
  uint64_t offset = 0;    // file offset of buffer[0] when reading
  int error = 0;          // the first error, an errno value
  // A FIFO, device or socket: used without blocking, so that a reader or
  // writer at its far end that stops can never hold the program.
  bool waits = false;
  // While writing: a full buffer waits for a stalled FIFO or device only
  // while *wanted is true (none: at most DUMP_STALL_MS without progress).
  const std::atomic<bool>* wanted = nullptr;
};

// A FIFO or device that takes no byte for this long is taken as a failed
// write when nobody can give up on it (the final flush of a receive).
constexpr int DUMP_STALL_MS = 1000;

// Creates (or truncates) path for writing. Returns 0 or an errno value.
int dumpCreate(DumpFile* file, const char* path);
// Creates a new, hidden file in the directory of path, for a dump that
// replaces path only when it succeeds; its name goes to tempPath.
int dumpCreateBeside(DumpFile* file, const char* path, std::string* tempPath);
int dumpOpenRead(DumpFile* file, const char* path);
// Returns 0, or the errno value of the first failure so far; ECANCELED
// when a full buffer could not be written out because it was no longer wanted.
int dumpWriteByte(DumpFile* file, uint8_t byte);
// The same for n bytes in one call; *taken says how many went into the
// file (all of them unless ECANCELED came, or an error was there before).
int dumpWrite(DumpFile* file, const uint8_t* bytes, size_t n, size_t* taken);
int dumpFlush(DumpFile* file);
// The same, but gives up with ECANCELED (keeping what is not written yet)
// soon after *wanted turns false while a FIFO or device takes nothing.
int dumpFlushWhile(DumpFile* file, const std::atomic<bool>* wanted);
// Writes n bytes over what was written from offset on (a stretch that is
// already in the file or still in the buffer). Returns 0 or an errno value.
int dumpOverwrite(DumpFile* file, uint64_t offset, const uint8_t* bytes, size_t n);
// Takes back everything written from size on. Bytes still in the buffer
// always can be; bytes a FIFO or device has taken cannot (ESPIPE).
int dumpTruncate(DumpFile* file, uint64_t size);
// Flushes, optionally syncs to the disk, and closes. Returns 0 or the
// first error of the file's whole life.
int dumpFinish(DumpFile* file, bool sync);
// Returns the byte, DUMP_EOF or DUMP_ERROR.
int dumpReadByte(DumpFile* file);
// Reads up to room bytes, stopping after the first stopByte when it is
// 0..255. Returns the count (0 at the end) or DUMP_ERROR.
int dumpRead(DumpFile* file, uint8_t* out, size_t room, int stopByte);
// The same, but a FIFO or device that has nothing to give is waited for
// only while *wanted is true: then it returns DUMP_CANCELLED.
constexpr int DUMP_CANCELLED = -3;
int dumpReadWhile(DumpFile* file, uint8_t* out, size_t room, int stopByte, const std::atomic<bool>* wanted);
int dumpSeek(DumpFile* file, uint64_t offset);
// Closes without flushing (reading, or abandoning a file).
void dumpClose(DumpFile* file);
