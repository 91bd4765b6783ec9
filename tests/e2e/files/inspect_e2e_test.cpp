// /I (--inspect) through the real binary: the summary of clean and broken
// files, and with --list the line for each message in the monitor's words
// before that summary.
#include "e2e_support.h"


#include <algorithm>
#include <climits>
#include <filesystem>
#include <optional>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using emu::Bytes;
using rig::ExitStatus;
using namespace e2e;

// ------------------------------------------------------------------ /I

// The files in tests/data/inspect are small dumps made by hand: a Roland
// DT1 bank of four messages (26 bytes each, model 1E), and copies of it
// with one fault each; an SDS header and three packets; a mix of makers.
TEST(InspectE2E, SummaryOfCleanAndBrokenFiles) {
  const std::string roland4 = "SysEx messages: 4\n  manufacturer 41: 4\n";
  struct Case {
    const char* file;
    std::string summary;
    int status;
  };
  const Case cases[] = {
      {"clean_roland.syx",
       "Dump file clean_roland.syx: 104 bytes.\n" + roland4 +
           "Messages cut short (no F7): 0\nBytes outside messages: 0\nChecksums that fail: 0\n"
           "The dump is clean.\n",
       0},
      // Roland 41, Korg 42, an SDS header and packet (7E), a three-byte ID.
      {"clean_mixed.syx",
       "Dump file clean_mixed.syx: 189 bytes.\nSysEx messages: 5\n"
       "  manufacturer 41: 1\n  manufacturer 42: 1\n  manufacturer 7E: 2\n  manufacturer 00 20 33: 1\n"
       "Messages cut short (no F7): 0\nBytes outside messages: 0\nChecksums that fail: 0\n"
       "The dump is clean.\n",
       0},
      // The third message's checksum is one off.
      {"bad_roland_checksum.syx",
       "Dump file bad_roland_checksum.syx: 104 bytes.\n" + roland4 +
           "Messages cut short (no F7): 0\nBytes outside messages: 0\nChecksums that fail: 1\n"
           "WARNING: The dump is not clean:\n  at byte 52: Roland checksum fails\n",
       5},
      // The second message lacks its F7, the fourth its last three bytes.
      {"cut_message.syx",
       "Dump file cut_message.syx: 100 bytes.\nSysEx messages: 2\n  manufacturer 41: 2\n"
       "Messages cut short (no F7): 2\nBytes outside messages: 0\nChecksums that fail: 0\n"
       "WARNING: The dump is not clean:\n  at byte 26: message cut short (no F7)\n"
       "  at byte 77: message cut short (no F7)\n",
       5},
      // A 00 before the first message and a note on (90 40 7F) in between.
      {"stray_bytes.syx",
       "Dump file stray_bytes.syx: 108 bytes.\n" + roland4 +
           "Messages cut short (no F7): 0\nBytes outside messages: 4\nChecksums that fail: 0\n"
           "WARNING: The dump is not clean:\n  at byte 0: a byte outside any SysEx message\n",
       5},
      // The second data packet's XOR checksum has a bit flipped.
      {"bad_sds_checksum.syx",
       "Dump file bad_sds_checksum.syx: 402 bytes.\nSysEx messages: 4\n  manufacturer 7E: 4\n"
       "Messages cut short (no F7): 0\nBytes outside messages: 0\nChecksums that fail: 1\n"
       "WARNING: The dump is not clean:\n  at byte 148: Sample Dump packet checksum fails\n",
       5},
      {"empty.syx",
       "Dump file empty.syx: 0 bytes.\nSysEx messages: 0\n"
       "Messages cut short (no F7): 0\nBytes outside messages: 0\nChecksums that fail: 0\n"
       "ERROR: No Sysex packets in this file!\n",
       5},
  };
  rig::Options options;
  options.cwd = rig::testData("inspect");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    rig::RunResult r = rig::runToEnd({kNoPort, std::string("/I") + c.file}, {}, rig::Millis{10000}, options);
    EXPECT_EQ(r.status, ExitStatus::exited(c.status));
    EXPECT_EQ(r.out, kBanner + "\n" + c.summary);
    EXPECT_EQ(r.err, "");
  }
}

TEST(InspectE2E, MissingFileAndLargeDumpAcrossReadBlocks) {
  rig::TempDir dir;
  rig::RunResult missing = rig::runToEnd({kNoPort, "/I" + (dir / "none.syx").string()});
  EXPECT_EQ(missing.status, ExitStatus::exited(5));
  EXPECT_EQ(missing.out, kBanner + "ERROR: Can't read " + (dir / "none.syx").string() + ": No such file or directory\n");

  // Messages that straddle the boundaries of the program's reads, with a
  // Roland checksum fault far into the file.
  std::vector<Bytes> messages = emu::splitSysex(emu::plainBank(50000, 1000, 2));
  Bytes roland = emu::roland::dat(0x1E, 0x100, emu::rolandPatchBank(1, 3));
  roland[roland.size() - 2] ^= 0x01;
  messages.insert(messages.begin() + 40, roland);
  const Bytes file = emu::joinMessages(messages);
  size_t rolandAt = 40 * 1000;
  dir.write("big.syx", asText(file));
  rig::Options options;
  options.cwd = dir.path();
  rig::RunResult r = rig::runToEnd({kNoPort, "/Ibig.syx"}, {}, rig::Millis{10000}, options);
  EXPECT_EQ(r.status, ExitStatus::exited(5));
  EXPECT_EQ(r.out, kBanner + "\nDump file big.syx: " + std::to_string(file.size()) +
                       " bytes.\nSysEx messages: 51\n  manufacturer 41: 1\n  manufacturer 7D: 50\n"
                       "Messages cut short (no F7): 0\nBytes outside messages: 0\nChecksums that fail: 1\n"
                       "WARNING: The dump is not clean:\n  at byte " +
                       std::to_string(rolandAt) + ": Roland checksum fails\n");
}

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

}  // namespace
