// The inspection of a dump file does not depend on where the program's
// reads cut the file: every way of handing over the same bytes, down to
// one at a time, gives the same summary.
#include "app/files/dump_inspect.h"
#include "app/files/syx_reader.h"
#include "emulator/generate.h"
#include "emulator/roland_format.h"
#include "emulator/sds_format.h"
#include "rig/console_rig.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using emu::Bytes;

// Every kind of event next to every other: stray bytes, a real-time byte
// inside a message, a message cut by F0 and one cut by a status byte, a
// Roland checksum that fails, a Sample Dump with a bad packet and a
// missing one, and a message cut by the end of the file.
Bytes mixedFile() {
  Bytes b = {0x00, 0x90, 0x40};
  const Bytes roland = emu::roland::dat(0x1E, 0x100, emu::rolandPatchBank(1, 3));
  b.insert(b.end(), roland.begin(), roland.end());
  Bytes bad = roland;
  bad[bad.size() - 2] ^= 0x01;
  b.insert(b.end(), bad.begin(), bad.begin() + 9);
  b.push_back(0xFE);
  b.insert(b.end(), bad.begin() + 9, bad.end());
  b.insert(b.end(), {0xF0, 0x7D, 0x01, 0xF0, 0x7D, 0x02, 0x80, 0xF7});
  std::vector<Bytes> sds = emu::sds::dumpMessages(emu::sds::makeSample(200, 16, 2));
  sds[2][20] ^= 0x01;
  sds.erase(sds.begin() + 4);
  for (const Bytes& m : sds) b.insert(b.end(), m.begin(), m.end());
  b.insert(b.end(), {0xF0, 0x41, 0x10});
  return b;
}

std::string summary(const DumpInspection& d) {
  std::string s = std::to_string(d.totalBytes) + " bytes, " + std::to_string(d.messages) + " messages, " +
                  std::to_string(d.cutShort) + " cut, " + std::to_string(d.bytesOutside) + " outside, " +
                  std::to_string(d.badChecksums) + " checksums, " + std::to_string(d.sampleDumpFaults) +
                  " faults, " + std::to_string(d.reader.realTimeInside) + " real-time inside\n";
  for (const auto& [id, count] : d.manufacturers) s += std::to_string(id) + ": " + std::to_string(count) + "\n";
  for (const std::string& p : d.problems) s += p + "\n";
  return s;
}

std::string inspectInPieces(const Bytes& file, const std::vector<size_t>& pieces) {
  DumpInspection d;
  size_t at = 0;
  for (size_t i = 0; at < file.size(); ++i) {
    size_t n = std::min(pieces[i % pieces.size()], file.size() - at);
    inspectBytes(&d, file.data() + at, n);
    at += n;
  }
  finishInspection(&d);
  return summary(d);
}

TEST(SyxReader, InspectionIsTheSameHoweverTheFileIsCut) {
  const Bytes file = mixedFile();
  const size_t roland = emu::roland::dat(0x1E, 0x100, emu::rolandPatchBank(1, 3)).size();
  const size_t badRoland = 3 + roland;
  const size_t cutByF0 = badRoland + roland + 1;
  const size_t header = cutByF0 + 3 + 5;
  auto at = [](size_t offset) { return "  at byte " + std::to_string(offset) + ": "; };
  const std::string whole = inspectInPieces(file, {file.size()});
  EXPECT_EQ(whole, std::to_string(file.size()) +
                       " bytes, 7 messages, 3 cut, 5 outside, 2 checksums, 2 faults, 1 real-time inside\n65: 2\n126: 5\n" + at(0) +
                       "a byte outside any SysEx message\n" + at(badRoland) + "Roland checksum fails\n" +
                       at(cutByF0) + "message cut short (no F7)\n" + at(cutByF0 + 3) +
                       "message cut short (no F7)\n" + at(header + 21 + 127) + "Sample Dump packet checksum fails\n" +
                       at(header + 21 + 3 * 127) + "Sample Dump packet number 4 where 3 belongs\n" +
                       at(file.size() - 3) + "message cut short (no F7)\n" + at(header) +
                       "Sample Dump header calls for 5 packets, 4 came\n");
  for (const std::vector<size_t>& pieces :
       std::vector<std::vector<size_t>>{{1}, {2}, {3}, {7, 1}, {126, 1, 128}, {127}, {4096}}) {
    SCOPED_TRACE(pieces[0]);
    EXPECT_EQ(inspectInPieces(file, pieces), whole);
  }
}

// The blocks of a file come whole and in order; the reading stops where
// the taker says so, and the error of an open or a read is the answer.
TEST(SyxReader, FileComesInBlocksUntilTheTakerStopsOrAnErrorIsTheAnswer) {
  rig::TempDir dir;
  const Bytes file = mixedFile();
  std::string big;
  while (big.size() < 100000) big.append(file.begin(), file.end());
  ASSERT_TRUE(rig::writeFile(dir.path() / "big.syx", big));
  const std::string path = (dir.path() / "big.syx").string();

  std::string got;
  size_t blocks = 0;
  EXPECT_EQ(syxReadFile(path.c_str(), [&](const uint8_t* bytes, size_t n) {
              got.append(bytes, bytes + n);
              ++blocks;
              return true;
            }),
            0);
  EXPECT_EQ(got, big);
  EXPECT_GT(blocks, 1u);

  size_t calls = 0;
  EXPECT_EQ(syxReadFile(path.c_str(), [&](const uint8_t*, size_t) { return ++calls < 2; }), 0);
  EXPECT_EQ(calls, 2u);

  struct Case {
    std::string name;
    int err;
  } cases[] = {{"none.syx", ENOENT}, {".", EISDIR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls = 0;
    const std::string at = (dir.path() / c.name).string();
    EXPECT_EQ(syxReadFile(at.c_str(), [&](const uint8_t*, size_t) { return ++calls > 0; }), c.err);
    EXPECT_EQ(calls, 0u);
  }
}

}  // namespace
