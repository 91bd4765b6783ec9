// cmake --install into a scratch prefix: the program, the emulator and
// the manual page in place.
#include "app/options.h"
#include "e2e_support.h"
#include "e2e/help_and_man.h"
#include "emulator/sds_format.h"
#include "transfer/transfer_state.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace e2e;

// ---------------------------------------------------------------------------
// cmake --install

bool executable(const std::filesystem::path& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

// Into a scratch prefix: the program and the emulator run from there, and
// "man pellorin" finds the page once the prefix's bin is on PATH (man
// looks beside each bin directory), as for /usr/local or ~/.local.
TEST(Install, PutsProgramEmulatorAndManualPageInPlace) {
  rig::TempDir prefix;
  rig::Options cmake;
  cmake.binary = PELLORIN_CMAKE_COMMAND;
  cmake.separateStderr = true;
  rig::RunResult install =
      rig::runToEnd({"--install", PELLORIN_BUILD_DIR, "--prefix", prefix.path().string()}, {}, 60000ms, cmake);
  ASSERT_EQ(install.status, rig::ExitStatus::exited(0)) << install.out << install.err;

  const std::filesystem::path program = prefix / "bin/pellorin";
  const std::filesystem::path emulator = prefix / "bin/pellorin-emu";
  const std::filesystem::path page = prefix / "share/man/man1/pellorin.1";
  EXPECT_TRUE(executable(program));
  EXPECT_TRUE(executable(emulator));
  EXPECT_EQ(rig::readFile(page), rig::readFile(PELLORIN_MANUAL_PAGE));

  rig::Options installed;
  installed.binary = program.string();
  rig::RunResult version = rig::runToEnd({"--version"}, {}, 10000ms, installed);
  EXPECT_EQ(version.status, rig::ExitStatus::exited(0));
  EXPECT_EQ(version.out.rfind("pellorin 1.0\n", 0), 0u) << version.out;
  installed.binary = emulator.string();
  rig::RunResult emuHelp = rig::runToEnd({"--help"}, {}, 10000ms, installed);
  EXPECT_EQ(emuHelp.out.rfind("usage: pellorin-emu", 0), 0u) << emuHelp.out;

  if (!haveMan()) GTEST_SKIP() << "man is not installed (Debian package man-db)";
  rig::Options man;
  man.binary = "/usr/bin/man";
  man.env = {"LC_ALL=C", "PATH=" + (prefix / "bin").string() + ":/usr/bin:/bin", "MANPATH", "MANPAGER", "PAGER"};
  man.separateStderr = true;
  rig::RunResult where = rig::runToEnd({"-w", "pellorin"}, {}, 20000ms, man);
  EXPECT_EQ(where.status, rig::ExitStatus::exited(0)) << where.err;
  EXPECT_EQ(where.out, page.string() + "\n");
}

}  // namespace
