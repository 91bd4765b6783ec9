// Which files count as normal files for the listing and the overwrite check.
#include "platform/file_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Each test gets its own temporary directory holding regular files, a hidden file, a subdirectory,
// a pipe and two symbolic links, and checks which of them a search reports. SetUp builds the
// directory and TearDown removes it, so no test sees another's files. The find helper runs
// searchFiles on a pattern inside that directory and hands back the names in sorted order.
class FileSearch : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/pellorin-search-XXXXXX";
    // mkdtemp writes the final name into tmpl itself, which is why tmpl is a writable array and
    // not a pointer to a literal.
    dir = mkdtemp(tmpl);
    for (const char* name : {"a.syx", "b.syx", "bank[1].syx", ".hidden.syx", "notes.txt", "a-very-long-dump-name-indeed.syx"})
      std::ofstream(dir + "/" + name) << "x";
    mkdir((dir + "/sub.syx").c_str(), 0755);
    mkfifo((dir + "/pipe.syx").c_str(), 0644);
    // The two links differ only in their target: this one leads to a regular file and is expected
    // in the results, the dangling one is expected nowhere.
    symlink((dir + "/a.syx").c_str(), (dir + "/link.syx").c_str());
    symlink((dir + "/missing").c_str(), (dir + "/dangling.syx").c_str());
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

  std::vector<std::string> find(const std::string& spec, int* count = nullptr) {
    std::vector<std::string> names;
    int n = searchFiles((dir + "/" + spec).c_str(),
                        [](const char* name, void* ctx) {
                          // A callback without captures can reach the vector only through the
                          // context pointer, so the cast must match the &names passed below.
                          static_cast<std::vector<std::string>*>(ctx)->push_back(name);
                          return true;
                        },
                        &names);
    if (count != nullptr) *count = n;
    // Directory order is not fixed, so the names are sorted to compare with a literal list.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(FileSearch, WildcardsFindOnlyRegularVisibleFiles) {
  EXPECT_EQ(find("*.syx"), (std::vector<std::string>{"a-very-long-dump-name-indeed.syx", "a.syx", "b.syx",
                                                      "bank[1].syx", "link.syx"}));
  EXPECT_EQ(find("?.syx"), (std::vector<std::string>{"a.syx", "b.syx"}));
  EXPECT_EQ(find("*"), (std::vector<std::string>{"a-very-long-dump-name-indeed.syx", "a.syx", "b.syx",
                                                  "bank[1].syx", "link.syx", "notes.txt"}));
  // The square brackets stand for themselves: as a glob set, bank[1].* would ask for bank1.* and
  // miss this file.
  EXPECT_EQ(find("bank[1].*"), (std::vector<std::string>{"bank[1].syx"}));
}

TEST_F(FileSearch, ANameWithoutWildcardsNamesOneFile) {
  EXPECT_EQ(find("a.syx"), (std::vector<std::string>{"a.syx"}));
  EXPECT_EQ(find("link.syx"), (std::vector<std::string>{"link.syx"}));
  // The empty name leaves the directory path with its closing slash, which must not count as a
  // file either.
  for (const char* none : {"sub.syx", "pipe.syx", "dangling.syx", ".hidden.syx", "nothing.syx", ""})
    EXPECT_TRUE(find(none).empty()) << none;
}

TEST_F(FileSearch, AMissingDirectoryFails) {
  int count = 0;
  EXPECT_TRUE(find("nowhere/*.syx", &count).empty());
  EXPECT_EQ(count, -1);
  EXPECT_TRUE(normalFileMatches((dir + "/*.txt").c_str()));
  EXPECT_FALSE(normalFileMatches((dir + "/*.wav").c_str()));
}

}  // namespace
