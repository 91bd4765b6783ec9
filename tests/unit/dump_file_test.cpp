// Dump files: every failure of a write, a flush or the close is reported.
#include "platform/dump_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

DumpFile file;  // large buffer: not on the stack

TEST(DumpFile, WritesByteForByteAndReadsBackWithSeek) {
  std::string path = "/tmp/pellorin-dump-" + std::to_string(getpid());
  ASSERT_EQ(dumpCreate(&file, path.c_str()), 0);
  for (int i = 0; i < 200000; ++i) ASSERT_EQ(dumpWriteByte(&file, static_cast<uint8_t>(i * 7)), 0);
  ASSERT_EQ(dumpFinish(&file, true), 0);
  EXPECT_EQ(file.written, 200000u);

  ASSERT_EQ(dumpOpenRead(&file, path.c_str()), 0);
  uint8_t block[300];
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
  EXPECT_EQ(file.written, 0u);

  ASSERT_EQ(dumpCreate(&file, "/dev/full"), 0);
  int err = 0;
  for (int i = 0; i < 100000 && err == 0; ++i) err = dumpWriteByte(&file, 1);
  EXPECT_EQ(err, ENOSPC);  // a full buffer's flush fails during the dump
  EXPECT_EQ(dumpFinish(&file, false), ENOSPC);
}

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + i / 251);
  return bytes;
}

// Runs of any length, smaller and larger than the buffer, give the file
// that the same bytes one by one give.
TEST(DumpFile, WritesRunsAsTheirBytes) {
  std::string path = "/tmp/pellorin-runs-" + std::to_string(getpid());
  const std::vector<uint8_t> bytes = pattern(300000);
  ASSERT_EQ(dumpCreate(&file, path.c_str()), 0);
  size_t at = 0;
  for (size_t run : {1, 7, 4096, 65536, 65535, 70000, 1, 2}) {
    size_t taken = 0;
    ASSERT_EQ(dumpWrite(&file, bytes.data() + at, run, &taken), 0);
    EXPECT_EQ(taken, run);
    at += run;
  }
  size_t taken = 0;
  ASSERT_EQ(dumpWrite(&file, bytes.data() + at, bytes.size() - at, &taken), 0);
  ASSERT_EQ(dumpFinish(&file, false), 0);
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}) == bytes);
  unlink(path.c_str());

  // A full device: the run stops where the full buffer could not go out.
  ASSERT_EQ(dumpCreate(&file, "/dev/full"), 0);
  EXPECT_EQ(dumpWrite(&file, bytes.data(), 100000, &taken), ENOSPC);
  EXPECT_EQ(taken, sizeof file.buffer);
  EXPECT_EQ(dumpWrite(&file, bytes.data(), 10, &taken), ENOSPC);
  EXPECT_EQ(taken, 0u);
  EXPECT_EQ(dumpFinish(&file, false), ENOSPC);
}

// A FIFO whose reader has stopped: a run gives up once it is no longer
// wanted, with what it took kept in order for the final flush.
TEST(DumpFile, ARunIntoAStalledFifoGivesUpWhenNoLongerWanted) {
  std::string path = "/tmp/pellorin-fifo-" + std::to_string(getpid());
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(dumpCreate(&file, path.c_str()), 0);
  const int pipeBytes = fcntl(file.fd, F_GETPIPE_SZ);
  ASSERT_GT(pipeBytes, 0);
  std::atomic<bool> wanted{false};
  file.wanted = &wanted;
  const std::vector<uint8_t> bytes = pattern(size_t(pipeBytes) + 3 * sizeof file.buffer);
  size_t taken = 0;
  EXPECT_EQ(dumpWrite(&file, bytes.data(), bytes.size(), &taken), ECANCELED);
  // The pipe took what it holds; the buffer is full behind it.
  EXPECT_EQ(taken, size_t(pipeBytes) + sizeof file.buffer);
  file.wanted = nullptr;
  std::vector<uint8_t> got;
  std::thread drain([&] {
    uint8_t block[4096];
    pollfd p = {reader, POLLIN, 0};
    while (got.size() < taken && poll(&p, 1, 2000) > 0) {
      ssize_t n = read(reader, block, sizeof block);
      if (n > 0) got.insert(got.end(), block, block + n);
    }
  });
  EXPECT_EQ(dumpFinish(&file, false), 0);
  drain.join();
  close(reader);
  unlink(path.c_str());
  EXPECT_TRUE(got == std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken)));
}

TEST(DumpFile, CreateBesideIsHiddenAndKeepsTheOldFilesMode) {
  std::string path = "/tmp/pellorin-old-" + std::to_string(getpid()) + ".syx";
  std::ofstream(path) << "old";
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
