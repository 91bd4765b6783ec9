// The F command (the file listing), through the real binary: the screen
// byte for byte for every kind of entry the listing has to tell apart.
#include "e2e_support.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace e2e;

std::string padded(const std::string& name) {
  return name.size() < 16 ? name + std::string(16 - name.size(), ' ') : name;
}

// Every kind of entry the listing has to tell apart, in bank/ of dir.
void makeBank(const rig::TempDir& dir) {
  fs::path bank = dir / "bank";
  fs::create_directory(bank);
  for (const char* name : {"piano.syx", "organ.syx", "bass.syx", ".secret.syx", "Upper.SYX", "voice1.dat",
                           "voice2.dat", "voice10.dat", "a-name-longer-than-sixteen.patch", "[x]take.bin",
                           "xtake.bin"})
    rig::writeFile(bank / name, "\xF0\xF7");
  fs::create_directory(bank / "drums.syx");
  ASSERT_EQ(mkfifo((bank / "pipe.syx").c_str(), 0600), 0);
  fs::create_symlink("nowhere.syx", bank / "gone.syx");
  fs::create_symlink("piano.syx", bank / "alias.mid");
  fs::create_symlink("drums.syx", bank / "dirlink.mid");
}

struct ListCase {
  const char* name;
  std::string pattern;
  std::vector<std::string> names;  // in any order; none: "No matching files."
};

void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name << " " << c.pattern; }

class FileListE2E : public ::testing::TestWithParam<ListCase> {};

TEST_P(FileListE2E, ListsNormalFilesMatchingThePattern) {
  const ListCase& c = GetParam();
  Session s;
  makeBank(s.dir);
  ASSERT_TRUE(s.start());
  s.program.pressKeys("F");
  ASSERT_TRUE(s.program.expectExact(kListPrompt));
  s.program.enterLine(c.pattern);
  ASSERT_TRUE(s.program.expectExact(c.pattern + "\n"));
  rig::Mark from = s.program.mark();
  ASSERT_TRUE(s.program.expect(kMenu));
  std::string out = s.program.since(from);
  ASSERT_TRUE(out.ends_with(kMenu)) << rig::escapeText(out, true);
  out.resize(out.size() - kMenu.size());

  if (c.names.empty()) {
    EXPECT_EQ(rig::escapeText(out, true), rig::escapeText(kNoMatch, true));
  } else {
    // "\n%-16s" per name, then "\n"; the order is the directory's.
    ASSERT_TRUE(out.size() >= 2 && out.front() == '\n' && out.back() == '\n') << rig::escapeText(out, true);
    std::multiset<std::string> lines;
    size_t at = 1;
    for (size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
      lines.insert(out.substr(at, end - at));
    std::multiset<std::string> expected;
    for (const std::string& n : c.names) expected.insert(padded(n));
    EXPECT_EQ(lines, expected) << rig::escapeText(out, true);
  }
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
}

INSTANTIATE_TEST_SUITE_P(
    FileList, FileListE2E,
    ::testing::Values(
        // Not the hidden file, the directory, the FIFO, the dangling link,
        // nor Upper.SYX: matching is case-sensitive.
        ListCase{"ThreeFilesPadded", "bank/*.syx", {"piano.syx", "organ.syx", "bass.syx"}},
        ListCase{"QuestionMarkIsOneCharacter", "bank/voice?.dat", {"voice1.dat", "voice2.dat"}},
        ListCase{"LinkToFileListedLinkToDirectoryNot", "bank/*.mid", {"alias.mid"}},
        ListCase{"LongNamePrintedWhole", "bank/*.patch", {"a-name-longer-than-sixteen.patch"}},
        ListCase{"BracketIsLiteral", "bank/[x]*", {"[x]take.bin"}},
        ListCase{"PlainNameIsOneFile", "bank/organ.syx", {"organ.syx"}},
        ListCase{"DirectoryByName", "bank", {}},
        ListCase{"DirectoryInsideByName", "bank/drums.syx", {}},
        ListCase{"FifoByName", "bank/pipe.syx", {}},
        ListCase{"HiddenByName", "bank/.secret.syx", {}},
        ListCase{"MissingDirectory", "nowhere/*.syx", {}}),
    [](const ::testing::TestParamInfo<ListCase>& p) { return std::string(p.param.name); });

}  // namespace
