#include "app/target_file.h"

#include "platform/console.h"
#include "platform/exit_cleanup.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The user must be allowed to write the file itself: the rename would get
// round a file they may not change. Where no hidden file can be made (a
// directory they may not write), the file is written over in place, and
// they are told what that risks.
bool openReplacing(TargetFile* target) {
  const char* path = target->path.c_str();
  if (faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0) {
    target->error = errno;
    return false;
  }
  int err = dumpCreateBeside(target->file, path, &target->tempPath);
  if (err == 0) {
    cleanupWatchTempFile(target->tempPath.c_str());
    return true;
  }
  target->tempPath.clear();
  if (target->keepOldFile) {
    target->error = err;
    return false;
  }
  target->error = dumpCreate(target->file, path);
  if (target->error != 0) return false;
  flush();
  fprintf(stderr, "pellorin: %s: no temporary file can be made beside it (%s); writing over it, so its old "
          "contents are not kept if the dump fails\n", path, strerror(err));
  return true;
}

// Removes the hidden file of a replacing dump, if this receive has one.
void dropTempFile(TargetFile* target) {
  if (target->tempPath.empty()) return;
  unlink(target->tempPath.c_str());
  cleanupForgetTempFile();
  target->tempPath.clear();
}

bool openTarget(TargetFile* target, DumpFile* file, const std::string& name, bool keepOldFile) {
  *target = TargetFile{};
  target->file = file;
  target->keepOldFile = keepOldFile;
  if (name.empty()) return false;
  target->path = name;
  struct stat st;
  bool isLink = lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  if (isLink) {
    // Replace what the link points to, not the link.
    char resolved[PATH_MAX];
    if (realpath(name.c_str(), resolved) != nullptr) target->path = resolved;
  }
  bool exists = stat(target->path.c_str(), &st) == 0;
  if (exists && S_ISREG(st.st_mode)) return openReplacing(target);
  // A device or FIFO the user named is written to, but it is not the
  // program's to remove afterwards.
  target->createdHere = !exists;
  target->error = exists && S_ISDIR(st.st_mode) ? EISDIR : dumpCreate(file, target->path.c_str());
  if (target->error != 0) return false;
  if (isLink && !exists) {
    // A dangling link: the open has made the file it points to. That file
    // is what a failed dump removes; the link stays. Should the new file
    // not be found, nothing is removed.
    char resolved[PATH_MAX];
    target->createdHere = realpath(name.c_str(), resolved) != nullptr;
    if (target->createdHere) target->path = resolved;
  }
  return true;
}

// A signal that ends the program during the receive says what became of
// the file: the old one stays (a temporary was to replace it), or a file
// written directly keeps what it has. A device or FIFO is not told of.
void watchForSignal(TargetFile* target, const std::string& name) {
  struct stat st;
  if (!target->tempPath.empty()) {
    if (stat(target->path.c_str(), &st) == 0) cleanupWatchReceive(name.c_str(), -1);
  } else if (fstat(target->file->fd, &st) == 0 && S_ISREG(st.st_mode)) {
    cleanupWatchReceive(name.c_str(), target->file->fd);
  }
}

}  // namespace

bool targetOpen(TargetFile* target, DumpFile* file, const std::string& name, bool keepOldFile) {
  if (!openTarget(target, file, name, keepOldFile)) return false;
  watchForSignal(target, name);
  return true;
}

void targetDiscard(TargetFile* target) {
  cleanupForgetReceive();
  dumpClose(target->file);
  if (!target->tempPath.empty()) {
    dropTempFile(target);
  } else if (target->createdHere) {
    unlink(target->path.c_str());
    target->createdHere = false;
  }
}

void targetKeepWritten(TargetFile* target) {
  cleanupForgetReceive();
  dumpFinish(target->file, false);
  dropTempFile(target);
}

bool targetCommit(TargetFile* target) {
  cleanupForgetReceive();
  // The write error of the close counts like any other.
  int err = dumpFinish(target->file, true);
  if (err == 0 && !target->tempPath.empty() && rename(target->tempPath.c_str(), target->path.c_str()) != 0) err = 1;
  if (err == 0) {
    // Renamed: there is nothing left to remove on the way out.
    cleanupForgetTempFile();
    target->tempPath.clear();
    return true;
  }
  dropTempFile(target);
  return false;
}
