// --split DIR FILE through the real binary: the numbered files, their
// bytes, its warnings, and its refusals and failures that leave no file
// behind.
#include "e2e_support.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

using emu::Bytes;
using rig::ExitStatus;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// --split

Bytes fileBytes(const fs::path& path) { return emu::readFile(path.string()); }

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

void copyFixture(const rig::TempDir& dir, const std::string& name) {
  fs::copy_file(rig::testData("inspect") / name, dir / name);
}

rig::RunResult split(const rig::TempDir& dir, std::vector<std::string> args, std::vector<std::string> env = {}) {
  rig::Options options;
  options.cwd = dir.path();
  options.env = std::move(env);
  args.insert(args.begin(), "--split");
  return rig::runToEnd(args, {}, 10000ms, options);
}

// One file a message, numbered in the order of the dump, a Sample Dump (its
// header and its packets) as one; together they are the dump again.
TEST(SplitE2E, EachMessageGoesIntoItsOwnNumberedFileAndASampleDumpIsOne) {
  rig::TempDir dir;
  copyFixture(dir, "clean_mixed.syx");
  const rig::RunResult r = split(dir, {"out", "clean_mixed.syx"});
  EXPECT_EQ(r.status, ExitStatus::exited(0));
  EXPECT_EQ(r.out, "clean_mixed.syx: 5 messages in 4 files: out/clean_mixed-001.syx to out/clean_mixed-004.syx\n");
  EXPECT_EQ(r.err, "");
  const std::vector<Bytes> messages = emu::splitSysex(fileBytes(dir / "clean_mixed.syx"));
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(namesIn(dir / "out"), (std::set<std::string>{"clean_mixed-001.syx", "clean_mixed-002.syx",
                                                          "clean_mixed-003.syx", "clean_mixed-004.syx"}));
  EXPECT_EQ(fileBytes(dir / "out/clean_mixed-001.syx"), messages[0]);
  EXPECT_EQ(fileBytes(dir / "out/clean_mixed-002.syx"), messages[1]);
  EXPECT_EQ(fileBytes(dir / "out/clean_mixed-003.syx"), messages[2]);
  EXPECT_EQ(fileBytes(dir / "out/clean_mixed-004.syx"), emu::joinMessages({messages[3], messages[4]}));
  // A file of its own, as any the user makes.
  struct stat st;
  ASSERT_EQ(stat((dir / "out/clean_mixed-001.syx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~[] { mode_t m = umask(0); umask(m); return m; }());
}

// Bytes outside messages and messages cut short are skipped, each said on
// a line of its own; a real-time byte inside a message is left out of its
// file; an existing folder takes the files of several dumps.
TEST(SplitE2E, WhatIsNoWholeMessageIsSkippedWithAWarningLine) {
  rig::TempDir dir;
  for (const char* name : {"stray_bytes.syx", "cut_message.syx", "realtime_inside.syx"}) copyFixture(dir, name);
  fs::create_directory(dir / "out");
  const rig::RunResult r = split(dir, {"out/", "stray_bytes.syx", "cut_message.syx", "realtime_inside.syx"});
  EXPECT_EQ(r.status, ExitStatus::exited(0));
  EXPECT_EQ(r.err,
            "pellorin: stray_bytes.syx: 1 byte outside any message at byte 0, skipped\n"
            "pellorin: stray_bytes.syx: 3 bytes outside any message at byte 53, skipped\n"
            "pellorin: cut_message.syx: a message cut short (no F7) at byte 26, 25 bytes, skipped\n"
            "pellorin: cut_message.syx: a message cut short (no F7) at byte 77, 23 bytes, skipped\n");
  EXPECT_EQ(r.out,
            "stray_bytes.syx: 4 messages in 4 files: out/stray_bytes-001.syx to out/stray_bytes-004.syx\n"
            "cut_message.syx: 2 messages in 2 files: out/cut_message-001.syx to out/cut_message-002.syx\n"
            "realtime_inside.syx: 1 message in 1 file: out/realtime_inside-001.syx\n");
  EXPECT_EQ(namesIn(dir / "out").size(), 7u);
  const Bytes cut = fileBytes(dir / "cut_message.syx");
  EXPECT_EQ(fileBytes(dir / "out/cut_message-002.syx"), Bytes(cut.begin() + 51, cut.begin() + 77));
  const Bytes stray = fileBytes(dir / "stray_bytes.syx");
  EXPECT_EQ(fileBytes(dir / "out/stray_bytes-003.syx"), Bytes(stray.begin() + 56, stray.begin() + 82));
  EXPECT_EQ(fileBytes(dir / "out/realtime_inside-001.syx"),
            (Bytes{0xF0, 0x41, 0x10, 0x1E, 0x12, 0x00, 0x00, 0x00, 0x01, 0x7F, 0xF7}));
}

struct RefusalCase {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string err;
};

// Nothing is written when the run cannot be whole: an existing name (the
// old file kept), a DIR that is a file or whose parent is missing, a dump
// with no message, two dumps whose files would have the same names, or a
// DIR with no file after it; each is refused before a file is made.
TEST(SplitE2E, ARunThatCannotBeWholeWritesNothing) {
  const std::vector<RefusalCase> cases = {
      {"ExistingName", {"out", "clean_roland.syx"}, 5,
       "pellorin: out/clean_roland-003.syx exists: --split writes over no file; nothing was split\n"},
      {"DirIsAFile", {"clean_roland.syx", "clean_roland.syx"}, 5,
       "pellorin: clean_roland.syx is not a folder; nothing was split\n"},
      {"TwoLevels", {"new/out", "clean_roland.syx"}, 5,
       "pellorin: can't make the folder new/out: No such file or directory; nothing was split\n"},
      {"NoMessage", {"fresh", "empty.syx"}, 5, "pellorin: empty.syx holds no SysEx message; nothing was split\n"},
      {"SameStemTwice", {"fresh", "clean_roland.syx", "sub/clean_roland.syx"}, 5,
       "pellorin: two parts would both be fresh/clean_roland-001.syx: give the dump files different names; nothing "
       "was split\n"},
      {"NoFile", {"fresh"}, 2, "ERROR: --split needs a dump file after its folder: --split DIR FILE!\n"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    rig::TempDir dir;
    copyFixture(dir, "clean_roland.syx");
    copyFixture(dir, "empty.syx");
    fs::create_directory(dir / "sub");
    fs::copy_file(dir / "clean_roland.syx", dir / "sub/clean_roland.syx");
    fs::create_directory(dir / "out");
    dir.write("out/clean_roland-003.syx", "keep");
    const std::set<std::string> before = namesIn(dir.path());
    // Refused before a file is made: where none can be made, the
    // refusal is the same.
    const char* asan = getenv("ASAN_OPTIONS");
    const rig::RunResult r =
        split(dir, c.args,
              {std::string("LD_PRELOAD=") + PELLORIN_FAIL_TEMP_FILE_SHIM, "PELLORIN_FAIL_TEMP_FILE=1",
               std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                   "verify_asan_link_order=0"});
    EXPECT_EQ(r.status, ExitStatus::exited(c.status));
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(namesIn(dir.path()), before);
    EXPECT_EQ(namesIn(dir / "out"), std::set<std::string>{"clean_roland-003.syx"});
    EXPECT_EQ(fileBytes(dir / "out/clean_roland-003.syx"), (Bytes{'k', 'e', 'e', 'p'}));
  }
}

// A file that cannot be made part of the way through: those already
// written go again, and so does the folder the run made; in a folder that
// was there, what was there stays.
TEST(SplitE2E, AFailurePartOfTheWayLeavesNoPartOfTheSet) {
  for (const bool folderThere : {false, true}) {
    SCOPED_TRACE(folderThere ? "existing folder" : "new folder");
    rig::TempDir dir;
    copyFixture(dir, "clean_roland.syx");
    if (folderThere) {
      fs::create_directory(dir / "out");
      dir.write("out/other.syx", "other");
    }
    // The third of the four files cannot be made.
    const char* asan = getenv("ASAN_OPTIONS");
    const rig::RunResult r =
        split(dir, {"out", "clean_roland.syx"},
              {std::string("LD_PRELOAD=") + PELLORIN_FAIL_TEMP_FILE_SHIM, "PELLORIN_FAIL_TEMP_FILE_AFTER=2",
               std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                   "verify_asan_link_order=0"});
    EXPECT_EQ(r.status, ExitStatus::exited(5));
    EXPECT_EQ(r.err, "pellorin: can't write into out: Permission denied; nothing was split\n");
    EXPECT_EQ(r.out, "");
    if (folderThere)
      EXPECT_EQ(namesIn(dir / "out"), std::set<std::string>{"other.syx"});
    else
      EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

}  // namespace
