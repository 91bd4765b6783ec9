// The file a receive writes its dump into, from its opening to one of its
// three ends: committed (the dump is the file), discarded (nothing this
// receive made is left), or kept as written (after a failed write).
//
// A named file that does not exist is written directly. One that exists is
// replaced by way of a hidden temporary file beside it, renamed over it
// only when the dump is complete, so an existing file is never lost to a
// failed receive; the temporary is registered with exit_cleanup, so a
// fatal signal removes it too. From the opening to the end, a fatal signal
// first says on standard error what became of the file (exit_cleanup.h).
#pragma once

#include "platform/dump_file.h"

#include <string>

struct TargetFile {
  DumpFile* file = nullptr;  // where the bytes go while the dump runs
  std::string path;          // the file the dump ends up in
  std::string tempPath;      // empty when writing to path directly
  bool createdHere = false;  // path did not exist before this receive
  // A receive named on the command line never writes over the old file in
  // place: it stays as it was unless the dump succeeds.
  bool keepOldFile = false;
  int error = 0;  // why the file did not open (an errno value), or 0
};

// Opens the file for name into *file. False when it cannot (an empty name
// included); target->error says why.
bool targetOpen(TargetFile* target, DumpFile* file, const std::string& name, bool keepOldFile);
// The dump came to nothing: closes the file without flushing and removes
// what this receive made (the temporary, or the new file). A device or
// FIFO named by the user is never removed. Doing it twice does no harm.
void targetDiscard(TargetFile* target);
// A write failed during the dump: what was written stays in a new file,
// and an old file is left as it was.
void targetKeepWritten(TargetFile* target);
// The dump is complete: flushes, syncs and closes the file, and renames a
// temporary over the old file. False when any of that failed (the
// temporary is then removed and the old file left as it was).
bool targetCommit(TargetFile* target);
