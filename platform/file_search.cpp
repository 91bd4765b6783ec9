/*
 * Splits a path at its last slash, opens the directory part and checks names relative to that
 * descriptor. A last component without wildcards is tested directly; otherwise each entry read
 * must pass fnmatch and then the file type test.
 */
#include "platform/file_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool hasWildcard(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// Only * and ? are wildcards: "[" and "\" in a name stand for themselves.
std::string toPattern(const std::string& component) {
  std::string pattern;
  for (char c : component) {
    // Unescaped, "[" could open a bracket expression in fnmatch: "a[1]*" becomes "a\[1\]*".
    if (c == '[' || c == ']' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern;
}

bool isNormalFile(int dirFd, const char* name) {
  // The name is empty when the path ends in a slash, as in "songs/".
  if (name[0] == '.' || name[0] == '\0') return false;
  struct stat st;
  // Following links: a link to a regular file is that file.
  return fstatat(dirFd, name, &st, 0) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int searchFiles(const char* spec, bool (*onMatch)(const char* name, void* context), void* context) {
  std::string path = spec;
  size_t slash = path.rfind('/');
  // For "/a" the part before the slash is empty, which open would refuse, hence "/".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return -1;
  int matches = 0;
  if (!hasWildcard(last)) {
    if (isNormalFile(dirFd, last.c_str())) {
      ++matches;
      onMatch(last.c_str(), context);
    }
    close(dirFd);
    return matches;
  }
  // On success the stream owns dirFd and closedir closes it; only a failure leaves it to be closed
  // here.
  DIR* d = fdopendir(dirFd);
  if (d == nullptr) {
    close(dirFd);
    return -1;
  }
  std::string pattern = toPattern(last);
  while (dirent* entry = readdir(d)) {
    if (fnmatch(pattern.c_str(), entry->d_name, FNM_PERIOD) != 0) continue;
    if (!isNormalFile(dirfd(d), entry->d_name)) continue;
    ++matches;
    // The match that stops the search is already counted, so normalFileMatches gets 1 from its
    // callback that returns false.
    if (!onMatch(entry->d_name, context)) break;
  }
  closedir(d);
  return matches;
}

bool normalFileMatches(const char* spec) {
  return searchFiles(spec, [](const char*, void*) { return false; }, nullptr) > 0;
}

bool isFilePattern(const char* spec) {
  std::string path = spec;
  size_t slash = path.rfind('/');
  return hasWildcard(slash == std::string::npos ? path : path.substr(slash + 1));
}
