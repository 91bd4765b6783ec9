// Dump files: every failure of a write, a flush or the close is reported.
#include "platform/dump_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Exercises the dump file calls against real files in /tmp and against /dev/full, with one object
// that each test opens afresh. A write goes from create through single bytes to finish, which
// returns 0 or an errno value; a read goes from open through blocks, bytes and seeks to close. The
// process id in the names keeps parallel runs apart.
DumpFile file;  // large buffer: not on the stack

TEST(DumpFile, WritesByteForByteAndReadsBackWithSeek) {
  std::string path = "/tmp/pellorin-dump-" + std::to_string(getpid());
  ASSERT_EQ(dumpCreate(&file, path.c_str()), 0);
  for (int i = 0; i < 200000; ++i) ASSERT_EQ(dumpWriteByte(&file, static_cast<uint8_t>(i * 7)), 0);
  ASSERT_EQ(dumpFinish(&file, true), 0);
  EXPECT_EQ(file.written, 200000u);

  ASSERT_EQ(dumpOpenRead(&file, path.c_str()), 0);
  uint8_t block[300];
  // The first 256 bytes take every value, 0xFF at offset 73 included, so a stop of -1 mistaken for
  // 0xFF would return 74.
  EXPECT_EQ(dumpRead(&file, block, sizeof block, -1), 300);
  ASSERT_EQ(dumpSeek(&file, 150000), 0);
  EXPECT_EQ(dumpReadByte(&file), static_cast<uint8_t>(150000 * 7));
  ASSERT_EQ(dumpSeek(&file, 3), 0);
  EXPECT_EQ(dumpReadByte(&file), 21);
  ASSERT_EQ(dumpSeek(&file, 200000), 0);
  EXPECT_EQ(dumpReadByte(&file), DUMP_EOF);
  dumpClose(&file);
  unlink(path.c_str());
}

TEST(DumpFile, ReadStopsAfterTheStopByte) {
  std::string path = "/tmp/pellorin-stop-" + std::to_string(getpid());
  // The temporary stream closes at the end of this statement, so all six bytes are in the file
  // before it is opened.
  std::ofstream(path, std::ios::binary) << std::string("\xF0\x01\xF7\xF0\x02\xF7", 6);
  ASSERT_EQ(dumpOpenRead(&file, path.c_str()), 0);
  uint8_t block[16];
  EXPECT_EQ(dumpRead(&file, block, sizeof block, 0xF7), 3);
  EXPECT_EQ(dumpRead(&file, block, sizeof block, 0xF7), 3);
  EXPECT_EQ(dumpRead(&file, block, sizeof block, 0xF7), 0);
  dumpClose(&file);
  unlink(path.c_str());
}

TEST(DumpFile, AFullDeviceFailsAtTheLatestOnFinish) {
  ASSERT_EQ(dumpCreate(&file, "/dev/full"), 0);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(dumpWriteByte(&file, 1), 0);  // still buffered
  EXPECT_EQ(dumpFinish(&file, true), ENOSPC);
  // Counts what the device took, not the ten bytes accepted into the buffer.
  EXPECT_EQ(file.written, 0u);

  ASSERT_EQ(dumpCreate(&file, "/dev/full"), 0);
  int err = 0;
  for (int i = 0; i < 100000 && err == 0; ++i) err = dumpWriteByte(&file, 1);
  EXPECT_EQ(err, ENOSPC);  // a full buffer's flush fails during the dump
  EXPECT_EQ(dumpFinish(&file, false), ENOSPC);
}

TEST(DumpFile, CreateBesideIsHiddenAndKeepsTheOldFilesMode) {
  std::string path = "/tmp/pellorin-old-" + std::to_string(getpid()) + ".syx";
  std::ofstream(path) << "old";
  // Set explicitly, since the umask shapes the mode a new file gets.
  chmod(path.c_str(), 0640);
  std::string temp;
  ASSERT_EQ(dumpCreateBeside(&file, path.c_str(), &temp), 0);
  EXPECT_EQ(temp.rfind("/tmp/.pellorin-old-", 0), 0u) << temp;
  struct stat st;
  ASSERT_EQ(fstat(file.fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  dumpFinish(&file, false);
  unlink(temp.c_str());
  unlink(path.c_str());
}

}  // namespace
