// --inspect FILE --list and --split DIR FILE through the real binary: the
// list's exact lines in the monitor's words before the summary /I prints,
// and the split's numbered files, their bytes, its warnings, and its
// refusals and failures that leave no file behind.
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

const std::string kListHeading = "     #    at byte    length  what\n";

rig::Options inInspectData() {
  rig::Options options;
  options.cwd = rig::testData("inspect");
  return options;
}

struct ListCase {
  std::string file;
  std::string lines;  // after the heading
};

// The list comes first, then the summary exactly as --inspect alone gives
// it, with its exit status; -l is --list.
TEST(InspectListE2E, EachMessageHasALineInTheMonitorsWordsBeforeTheSummary) {
  const std::vector<ListCase> cases = {
      {"rq1_bad_checksum.syx",
       "     1          0        13  Roland (41)  RQ1, model 16, device 10, address 00 00 00, size 00 00 41, checksum "
       "wrong (40, the right one is 3F)\n"},
      {"extended_models_corrupted.syx",
       "     1          0        26  Roland (41)  DT1, model 00 00 00 0E, device 10, address 19 01 00 00, 12 data bytes, "
       "checksum right\n"
       "     2         26        19  Roland (41)  DT1, model 00 00 00 0E, device 10, address 19 01 20 00, 5 data bytes, "
       "checksum wrong (44, the right one is 40)\n"
       "     3         45        18  Roland (41)  RQ1, model 00 00 00 0E, device 10, address 19 01 00 00, size 00 00 00 "
       "40, checksum right\n"
       "     4         63        15  Roland (41)  DT1, model 00 10, device 10, address 10 00 00 00, 3 data bytes, "
       "checksum right\n"
       "     5         78        14  Roland (41)  DT1, model 00 3F, device 10, address 41 00 00 00, 2 data bytes, "
       "checksum right\n"},
      {"bad_sds_checksum.syx",
       "     1          0        21  Universal Non-Real Time (7E)  Sample Dump header, channel 00, sample 0, 16 bits, "
       "34698 Hz (28820 ns), 100 words, no loop\n"
       "     2         21       127  Universal Non-Real Time (7E)  Sample Dump packet 0, channel 00, checksum right\n"
       "     3        148       127  Universal Non-Real Time (7E)  Sample Dump packet 1, channel 00, checksum wrong\n"
       "     4        275       127  Universal Non-Real Time (7E)  Sample Dump packet 2, channel 00, checksum right\n"},
      {"stray_bytes.syx",
       "     -          0         1  bytes outside any message\n"
       "     1          1        26  Roland (41)  DT1, model 1E, device 10, address 00 00 00, 16 data bytes, checksum "
       "right\n"
       "     2         27        26  Roland (41)  DT1, model 1E, device 10, address 00 01 00, 16 data bytes, checksum "
       "right\n"
       "     -         53         3  bytes outside any message\n"
       "     3         56        26  Roland (41)  DT1, model 1E, device 10, address 00 02 00, 16 data bytes, checksum "
       "right\n"
       "     4         82        26  Roland (41)  DT1, model 1E, device 10, address 00 03 00, 16 data bytes, checksum "
       "right\n"},
      {"cut_message.syx",
       "     1          0        26  Roland (41)  DT1, model 1E, device 10, address 00 00 00, 16 data bytes, checksum "
       "right\n"
       "     2         26        25  Roland (41)  cut short (no F7)\n"
       "     3         51        26  Roland (41)  DT1, model 1E, device 10, address 00 02 00, 16 data bytes, checksum "
       "right\n"
       "     4         77        23  Roland (41)  cut short (no F7)\n"},
      // The real-time byte inside is passed over: 11 bytes of message.
      {"realtime_inside.syx",
       "     1          0        11  Roland (41)  DT1, model 1E, device 10, address 00 00 00, 1 data bytes, checksum "
       "right\n"},
      {"juno106_bank.syx",
       "     1          0        24  Roland (41)  APR (old format), channel 1, patch 00\n"
       "     2         24        24  Roland (41)  APR (old format), channel 1, patch 01\n"},
      {"empty.syx", ""},
  };
  for (const ListCase& c : cases) {
    for (const char* list : {"--list", "-l"}) {
      SCOPED_TRACE(c.file + " " + list);
      const rig::RunResult plain = rig::runToEnd({"--inspect", c.file}, {}, 10000ms, inInspectData());
      const rig::RunResult r = rig::runToEnd({"--inspect", c.file, list}, {}, 10000ms, inInspectData());
      EXPECT_EQ(r.status, plain.status);
      EXPECT_EQ(r.err, "");
      const std::string heading = c.lines.empty() ? "" : "\nMessages in " + c.file + ":\n" + kListHeading;
      if (c.file == "juno106_bank.syx") {
        // Sixteen patches: the first two stand for them.
        EXPECT_EQ(r.out.substr(0, heading.size() + c.lines.size()), heading + c.lines);
      } else {
        EXPECT_EQ(r.out, heading + c.lines + plain.out);
      }
    }
  }
}

// A run of bytes outside messages that a read block cuts in two is one
// line, and the list goes on past the block; two files, two lists.
TEST(InspectListE2E, ARunAcrossReadBlocksIsOneLineAndEachFileHasItsList) {
  rig::TempDir dir;
  // The program reads 16384 bytes at a time.
  Bytes big = {0xF0, 0x7D};
  big.insert(big.end(), 16370, 0x11);
  big.push_back(0xF7);
  Bytes file = big;
  file.insert(file.end(), 20, 0x00);  // bytes 16373..16392, across 16384
  const Bytes korg = {0xF0, 0x42, 0x30, 0x01, 0xF7};
  file.insert(file.end(), korg.begin(), korg.end());
  dir.write("big.syx", std::string(file.begin(), file.end()));
  dir.write("korg.syx", std::string(korg.begin(), korg.end()));
  rig::Options options;
  options.cwd = dir.path();
  const rig::RunResult r = rig::runToEnd({"--inspect", "big.syx", "korg.syx", "--list"}, {}, 10000ms, options);
  EXPECT_EQ(r.status, ExitStatus::exited(5));
  const std::string bigList = "\nMessages in big.syx:\n" + kListHeading +
                              "     1          0     16373  Non-Commercial (7D)\n"
                              "     -      16373        20  bytes outside any message\n"
                              "     2      16393         5  Korg (42)\n";
  ASSERT_EQ(r.out.substr(0, bigList.size()), bigList) << r.out;
  const std::string korgList = "\nMessages in korg.syx:\n" + kListHeading + "     1          0         5  Korg (42)\n";
  EXPECT_NE(r.out.find("\nDump file big.syx: 16398 bytes.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(korgList + "\nDump file korg.syx: 5 bytes.\n"), std::string::npos) << r.out;
}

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
