// /R when the file system lets the dump down, through the real binary with
// a preloaded shim that makes one system call fail (as root too, whom
// permission bits do not stop): a directory where no temporary file can
// be made beside the old file, and a file whose sync fails. Neither may
// ever end as "Received complete", nor cost the user the old file.
#include "e2e_support.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using emu::Bytes;
using rig::ExitStatus;
using namespace e2e;
namespace fs = std::filesystem;

// The instrument's environment with the shim preloaded in front of
// whatever it preloads itself, and `extra` set.
rig::Options withShim(const emu::Instrument& instrument, const char* shim, const std::string& extra,
                      const fs::path& cwd) {
  rig::Options options;
  options.cwd = cwd;
  options.input = rig::Input::Pipe;
  options.separateStderr = true;
  std::string preload = shim;
  std::vector<std::string> env;
  for (const std::string& e : instrument.environment()) {
    if (e.rfind("LD_PRELOAD=", 0) == 0) preload += ":" + e.substr(strlen("LD_PRELOAD="));
    else if (e.rfind("ASAN_OPTIONS=", 0) != 0) env.push_back(e);
  }
  const char* asan = getenv("ASAN_OPTIONS");
  env.push_back("LD_PRELOAD=" + preload);
  env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
                "verify_asan_link_order=0");
  env.push_back(extra);
  options.env = std::move(env);
  return options;
}

const Bytes kOld = {0xF0, 0x7D, 0x6F, 0x6C, 0x64, 0xF7};

size_t entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {}));
}

class NoTemporaryFileE2E : public ::testing::TestWithParam<PortKind> {};

// /R never writes over the old file in place: where no temporary file can
// be made beside it, the receive is refused at once and the old file stays
// whole (writing in place and then getting no dump would leave it empty).
TEST_P(NoTemporaryFileE2E, OneShotReceiveOverAnExistingFileIsRefusedAndTheFileKept) {
  if (const std::string why = GetParam() == PortKind::Alsa ? alsaSkipReason() : ""; !why.empty()) GTEST_SKIP() << why;
  Session s(GetParam());
  s.dir.write("bank.syx", asText(kOld));
  ASSERT_TRUE(s.program.start({s.instrument.portOption(), "/Rbank.syx", "/T1"},
                              withShim(s.instrument, PELLORIN_FAIL_TEMP_FILE_SHIM, "PELLORIN_FAIL_TEMP_FILE=1",
                                       s.dir.path())));
  EXPECT_EQ(s.program.waitExit(rig::scaled(10000ms)), ExitStatus::exited(5)) << s.program.describe();
  EXPECT_EQ(s.program.transcript(), kBanner + kSavePrompt + "bank.syx\n" + kCantOpen);
  EXPECT_EQ(s.program.stderrText(), "pellorin: bank.syx: " + std::string(strerror(EACCES)) + "\n");
  EXPECT_TRUE(sameBytes(s.dir.read("bank.syx"), kOld));
  EXPECT_EQ(entries(s.dir.path()), 1u);
  EXPECT_TRUE(s.instrument.received().empty());
}

INSTANTIATE_TEST_SUITE_P(ReceiveFileFaultsE2E, NoTemporaryFileE2E, ALL_PORT_KINDS);

struct SyncCase {
  std::string name;
  bool fileExists;
};

void PrintTo(const SyncCase& c, std::ostream* out) { *out << c.name; }

class SyncFailsE2E : public CasesOverPortKinds<SyncCase> {};

// The dump came whole but the file could not be synced: the write error
// is said, the status is 5, "Received complete" never comes, and an old
// file is left as it was with no temporary file beside it.
TEST_P(SyncFailsE2E, TheDumpIsAWriteErrorAndNeverComplete) {
  const SyncCase& c = testCase();
  Session s(portKind());
  if (c.fileExists) s.dir.write("bank.syx", asText(kOld));
  ASSERT_TRUE(s.program.start({s.instrument.portOption(), "/Rbank.syx", "/T1"},
                              withShim(s.instrument, PELLORIN_FAIL_FSYNC_SHIM, "PELLORIN_FAIL_FSYNC=1",
                                       s.dir.path())));
  ASSERT_TRUE(s.program.expectExact(kBanner + kSavePrompt + "bank.syx\n" + kStartDump));
  const Bytes bank = emu::plainBank(3 * 80, 80, 5);
  auto dumped = s.instrument.plainDump(bank);
  ASSERT_EQ(dumped.wait_for(rig::scaled(10000ms)), std::future_status::ready);
  EXPECT_EQ(s.program.waitExit(rig::scaled(10000ms)), ExitStatus::exited(5)) << s.program.describe();
  EXPECT_TRUE(s.program.expectExact(kReceiving));
  EXPECT_TRUE(s.program.expect("ERROR: Writing to the file after "));
  EXPECT_EQ(s.program.transcript().find("Received complete"), std::string::npos) << s.program.transcript();
  if (c.fileExists) {
    EXPECT_TRUE(sameBytes(s.dir.read("bank.syx"), kOld));
    EXPECT_EQ(entries(s.dir.path()), 1u) << "a temporary file is left";
  }
}

INSTANTIATE_TEST_SUITE_P(ReceiveFileFaultsE2E, SyncFailsE2E,
                         onAllPortKinds(::testing::Values(SyncCase{"NewFile", false}, SyncCase{"OverAnOldFile", true})),
                         CaseAndPortKindName());

}  // namespace
