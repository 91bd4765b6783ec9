#include "app/files/dump_split.h"

#include "app/files/syx_reader.h"
#include "platform/console.h"
#include "platform/dump_file.h"
#include "platform/exit_cleanup.h"
#include "transfer/status.h"
#include "transfer/sysex_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

namespace {

// The fewest digits of a file's number: bank-001.syx sorts by name.
constexpr size_t MIN_NUMBER_DIGITS = 3;

// A whole message's bytes in its dump file, [start, end).
struct Piece {
  size_t part;  // the file it goes into
  uint64_t start;
  uint64_t end;
};

struct Part {
  std::string name;  // DIR/stem-001.syx
  std::string temp;  // the hidden name it is written under; empty until made
  uint64_t messages = 0;
};

struct Split {
  std::string dir;
  std::vector<Part> parts;
  std::vector<std::vector<Piece>> pieces;  // for each dump file, in file order
  std::vector<uint64_t> messages;          // for each dump file
  std::vector<size_t> firstPart;           // for each dump file
  bool madeDir = false;
};

void say(const std::string& line) {
  flush();
  fputs(("pellorin: " + line + "\n").c_str(), stderr);
}

std::string stemOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.erase(dot);
  return base;
}

// The first pass: where each message lies and which file it goes into. A
// Sample Dump header opens a file that the packets after it on the same
// channel join; every other message has a file of its own.
int planFile(Split* s, size_t fileIndex, const std::string& path) {
  SyxReader r;
  std::vector<Piece>& pieces = s->pieces[fileIndex];
  uint64_t& messages = s->messages[fileIndex];
  bool sampleOpen = false;
  uint8_t sampleChannel = 0;
  uint64_t outsideAt = 0, outsideCount = 0;
  auto sayOutside = [&]() {
    if (outsideCount == 0) return;
    say(path + ": " + std::to_string(outsideCount) + " byte" + (outsideCount == 1 ? "" : "s") +
        " outside any message at byte " + std::to_string(outsideAt) + ", skipped");
    outsideCount = 0;
  };
  auto cut = [&]() {
    sayOutside();
    say(path + ": a message cut short (no F7) at byte " + std::to_string(r.start) + ", " + std::to_string(r.length) +
        " bytes, skipped");
  };
  auto take = [&](const uint8_t* bytes, size_t n) {
    while (n > 0) {
      size_t used;
      const SyxEvent e = syxRead(&r, bytes, n, &used);
      bytes += used;
      n -= used;
      if (e == SYX_MESSAGE) {
        sayOutside();
        const bool universal = r.length > 4 && r.kept[1] == UNIVERSAL_NON_REAL_TIME;
        const bool header = universal && r.kept[3] == SDS_HEADER_COMMAND;
        const bool packet = universal && r.kept[3] == SDS_PACKET_COMMAND && sampleOpen && r.kept[2] == sampleChannel;
        if (!packet) {
          s->parts.emplace_back();
          sampleOpen = header;
          sampleChannel = r.kept[2];
        }
        ++s->parts.back().messages;
        ++messages;
        pieces.push_back({s->parts.size() - 1, r.start, r.offset});
      } else if (e == SYX_CUT) {
        cut();
      } else if (e == SYX_STRAY) {
        // A run split between two blocks is told as the one run it is.
        if (outsideCount > 0 && outsideAt + outsideCount != r.strayAt) sayOutside();
        if (outsideCount == 0) outsideAt = r.strayAt;
        outsideCount += r.strayCount;
      }
    }
    return true;
  };
  s->firstPart[fileIndex] = s->parts.size();
  if (const int err = syxReadFile(path.c_str(), take); err != 0) {
    say("can't read " + path + ": " + strerror(err) + "; nothing was split");
    return STATUS_TRANSFER_FAILED;
  }
  if (syxEnd(&r) == SYX_CUT) cut();
  sayOutside();
  if (messages == 0) {
    say(path + " holds no SysEx message; nothing was split");
    return STATUS_TRANSFER_FAILED;
  }
  const size_t count = s->parts.size() - s->firstPart[fileIndex];
  const size_t digits = std::max(MIN_NUMBER_DIGITS, std::to_string(count).size());
  const std::string stem = s->dir + "/" + stemOf(path) + "-";
  for (size_t i = 0; i < count; ++i) {
    std::string number = std::to_string(i + 1);
    s->parts[s->firstPart[fileIndex] + i].name = stem + std::string(digits - number.size(), '0') + number + ".syx";
  }
  return STATUS_OK;
}

// DIR made if missing; no file to be written there already, nor twice.
int checkTargets(Split* s) {
  std::set<std::string> names;
  for (const Part& part : s->parts) {
    if (!names.insert(part.name).second) {
      say("two parts would both be " + part.name + ": give the dump files different names; nothing was split");
      return STATUS_TRANSFER_FAILED;
    }
  }
  struct stat st;
  if (stat(s->dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      say(s->dir + " is not a folder; nothing was split");
      return STATUS_TRANSFER_FAILED;
    }
  } else if (mkdir(s->dir.c_str(), 0777) != 0) {
    say("can't make the folder " + s->dir + ": " + strerror(errno) + "; nothing was split");
    return STATUS_TRANSFER_FAILED;
  } else {
    s->madeDir = true;
    return STATUS_OK;
  }
  for (const Part& part : s->parts) {
    if (lstat(part.name.c_str(), &st) == 0) {
      say(part.name + " exists: --split writes over no file; nothing was split");
      return STATUS_TRANSFER_FAILED;
    }
  }
  return STATUS_OK;
}

// Every byte of [from, to) but the real-time ones.
int writeMessageBytes(DumpFile* out, const uint8_t* from, const uint8_t* to) {
  while (from < to) {
    const uint8_t* run = from;
    while (from < to && *from < FIRST_REAL_TIME) ++from;
    size_t taken;
    if (from > run) {
      if (const int err = dumpWrite(out, run, static_cast<size_t>(from - run), &taken); err != 0) return err;
    }
    while (from < to && *from >= FIRST_REAL_TIME) ++from;
  }
  return 0;
}

// The second pass for one dump file: its messages copied into their parts'
// hidden files.
int writeFile(Split* s, size_t fileIndex, const std::string& path, mode_t mode) {
  const std::vector<Piece>& pieces = s->pieces[fileIndex];
  auto out = std::make_unique<DumpFile>();
  size_t open = SIZE_MAX;
  size_t next = 0;
  uint64_t pos = 0;
  int err = 0;
  auto finish = [&]() {
    if (open == SIZE_MAX) return;
    const int closed = dumpFinish(out.get(), false);
    if (err == 0) err = closed;
    cleanupForgetTempFile();
    open = SIZE_MAX;
  };
  auto take = [&](const uint8_t* bytes, size_t n) {
    const uint64_t blockEnd = pos + n;
    while (err == 0 && next < pieces.size() && pieces[next].start < blockEnd) {
      const Piece& piece = pieces[next];
      if (piece.part != open) {
        finish();
        if (err != 0) break;
        Part& part = s->parts[piece.part];
        err = dumpCreateBeside(out.get(), part.name.c_str(), &part.temp);
        if (err != 0) break;
        // A fatal signal while it is written removes it (the one being
        // written is watched; those finished wait, hidden, for their names).
        cleanupWatchTempFile(part.temp.c_str());
        open = piece.part;
        // A hidden file is made for its owner alone; the part is a file like any other.
        if (fchmod(out->fd, mode) != 0) err = errno;
      }
      const uint64_t from = std::max(piece.start, pos);
      const uint64_t to = std::min(piece.end, blockEnd);
      if (err == 0) err = writeMessageBytes(out.get(), bytes + (from - pos), bytes + (to - pos));
      if (piece.end > blockEnd) break;
      ++next;
    }
    pos = blockEnd;
    return err == 0;
  };
  const int readErr = syxReadFile(path.c_str(), take);
  finish();
  if (readErr != 0) {
    say("can't read " + path + ": " + strerror(readErr) + "; nothing was split");
    return STATUS_TRANSFER_FAILED;
  }
  if (err != 0) {
    say("can't write into " + s->dir + ": " + strerror(err) + "; nothing was split");
    return STATUS_TRANSFER_FAILED;
  }
  if (next < pieces.size()) {
    say(path + " changed while it was split; nothing was split");
    return STATUS_TRANSFER_FAILED;
  }
  return STATUS_OK;
}

// Each hidden file takes its name, unless a file of that name has come
// meanwhile: then none does.
int giveNames(Split* s) {
  for (size_t i = 0; i < s->parts.size(); ++i) {
    Part& part = s->parts[i];
    int err = renameat2(AT_FDCWD, part.temp.c_str(), AT_FDCWD, part.name.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without the flag: a link fails as well on an existing name.
      err = link(part.temp.c_str(), part.name.c_str()) == 0 ? 0 : errno;
      if (err == 0) unlink(part.temp.c_str());
    }
    if (err != 0) {
      say(err == EEXIST ? part.name + " exists: --split writes over no file; nothing was split"
                        : "can't name " + part.name + ": " + strerror(err) + "; nothing was split");
      for (size_t j = 0; j < i; ++j) unlink(s->parts[j].name.c_str());
      return STATUS_TRANSFER_FAILED;
    }
    part.temp.clear();
  }
  return STATUS_OK;
}

void undo(Split* s) {
  for (const Part& part : s->parts)
    if (!part.temp.empty()) unlink(part.temp.c_str());
  if (s->madeDir) rmdir(s->dir.c_str());
}

std::string plural(uint64_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace

int splitDumpFiles(const std::string& dir, const std::vector<std::string>& files) {
  Split s;
  s.dir = dir;
  while (s.dir.size() > 1 && s.dir.back() == '/') s.dir.pop_back();
  s.pieces.resize(files.size());
  s.messages.resize(files.size());
  s.firstPart.resize(files.size());
  for (size_t i = 0; i < files.size(); ++i)
    if (planFile(&s, i, files[i]) != STATUS_OK) return STATUS_TRANSFER_FAILED;
  if (checkTargets(&s) != STATUS_OK) return STATUS_TRANSFER_FAILED;
  const mode_t mask = umask(0);
  umask(mask);
  int status = STATUS_OK;
  for (size_t i = 0; i < files.size() && status == STATUS_OK; ++i)
    status = writeFile(&s, i, files[i], 0666 & ~mask);
  if (status == STATUS_OK) status = giveNames(&s);
  if (status != STATUS_OK) {
    undo(&s);
    return status;
  }
  for (size_t i = 0; i < files.size(); ++i) {
    const size_t first = s.firstPart[i];
    const size_t count = (i + 1 < files.size() ? s.firstPart[i + 1] : s.parts.size()) - first;
    print("%s: %s in %s: %s%s\n", files[i].c_str(), plural(s.messages[i], "message").c_str(),
          plural(count, "file").c_str(), s.parts[first].name.c_str(),
          count == 1 ? "" : (" to " + s.parts[first + count - 1].name).c_str());
  }
  flush();
  return STATUS_OK;
}
