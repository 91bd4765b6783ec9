// Dump files: plain binary files read and written through a buffer, with
// every system call's result kept, so that a failed write is never lost
// between the bytes and the final close.
#pragma once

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
};

// Creates (or truncates) path for writing. Returns 0 or an errno value.
int dumpCreate(DumpFile* file, const char* path);
// Creates a new, hidden file in the directory of path, for a dump that
// replaces path only when it succeeds; its name goes to tempPath.
int dumpCreateBeside(DumpFile* file, const char* path, std::string* tempPath);
int dumpOpenRead(DumpFile* file, const char* path);
// Returns 0, or the errno value of the first failure so far.
int dumpWriteByte(DumpFile* file, uint8_t byte);
int dumpFlush(DumpFile* file);
// Flushes, optionally syncs to the disk, and closes. Returns 0 or the
// first error of the file's whole life.
int dumpFinish(DumpFile* file, bool sync);
// Returns the byte, DUMP_EOF or DUMP_ERROR.
int dumpReadByte(DumpFile* file);
// Reads up to room bytes, stopping after the first stopByte when it is
// 0..255. Returns the count (0 at the end) or DUMP_ERROR.
int dumpRead(DumpFile* file, uint8_t* out, size_t room, int stopByte);
int dumpSeek(DumpFile* file, uint64_t offset);
// Closes without flushing (reading, or abandoning a file).
void dumpClose(DumpFile* file);
