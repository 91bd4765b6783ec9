// The README's "Scripts and backups" examples, run as written by /bin/sh
// with the real binary first on PATH and the emulated synth's port in place
// of hw:1,0,0: a nightly backup made by a request, the restore of the
// newest backup, and the question of what is connected.
#include "e2e_support.h"

#include "emulator/roland_format.h"
#include "emulator/roland_sampler.h"

#include <sys/wait.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using emu::Bytes;
using namespace e2e;
namespace fs = std::filesystem;

const fs::path kReadme = fs::path(PELLORIN_TEST_DATA) / ".." / ".." / "README.md";
// The port the examples name, as a reader would have it.
const std::string kExamplePort = "hw:1,0,0";

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The ```sh blocks of the README section with this title, in order.
std::vector<std::string> shellBlocks(const std::string& readme, const std::string& title) {
  std::vector<std::string> blocks;
  const size_t start = readme.find("\n## " + title + "\n");
  if (start == std::string::npos) return blocks;
  const size_t end = readme.find("\n## ", start + 1);
  const std::string section = readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
  for (size_t at = section.find("\n```sh\n"); at != std::string::npos; at = section.find("\n```sh\n", at)) {
    const size_t body = at + 7;
    const size_t close = section.find("\n```\n", body);
    if (close == std::string::npos) break;
    blocks.push_back(section.substr(body, close + 1 - body));
    at = close;
  }
  return blocks;
}

struct ShellRun {
  int status = -1;
  std::string out, err;
};

// Runs one block with HOME in `home`, the example port replaced by `port`,
// and the directory of the pellorin binary first on PATH; a generous time
// limit guards against a run that never ends.
ShellRun runBlock(std::string block, const fs::path& home, const std::string& port) {
  for (size_t at = block.find(kExamplePort); at != std::string::npos; at = block.find(kExamplePort, at))
    block.replace(at, kExamplePort.size(), port);
  const fs::path script = home / "example.sh";
  std::ofstream(script) << block;
  const std::string bin = fs::path(rig::kPellorinBinary).parent_path().string();
  const std::string command = "cd '" + home.string() + "' && HOME='" + home.string() + "' PATH='" + bin +
                              "':\"$PATH\" timeout 60 /bin/sh example.sh >'" + (home / "out").string() + "' 2>'" +
                              (home / "err").string() + "' </dev/null";
  ShellRun run;
  const int raw = std::system(command.c_str());
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = readText(home / "out");
  run.err = readText(home / "err");
  return run;
}

std::string today() {
  char day[16];
  const std::time_t now = std::time(nullptr);
  std::tm local = {};
  localtime_r(&now, &local);
  std::strftime(day, sizeof day, "%F", &local);
  return day;
}

TEST(ReadmeExamplesE2E, BackupRestoreAndIdentifyRunAsWritten) {
  const std::vector<std::string> blocks = shellBlocks(readText(kReadme), "Scripts and backups");
  ASSERT_EQ(blocks.size(), 3u) << "three worked examples";

  // The synth: model 16, device 10, 256 bytes of patch memory.
  constexpr uint8_t kModel = 0x16;
  emu::RolandConfig config;
  config.model = kModel;
  config.device = 0x10;
  auto synth = std::make_shared<emu::RolandSampler>(config);
  const Bytes memory = emu::rolandPatchBank(2, 7, 128);
  synth->setRequestData(memory);
  emu::Instrument instrument;
  instrument.setRole(synth);
  rig::TempDir home;

  // 1. The nightly backup: the 64 bytes the RQ1 asks for, under today's
  // date, and nothing said on standard error.
  ShellRun backup = runBlock(blocks[0], home.path(), instrument.portPath());
  EXPECT_EQ(backup.status, 0) << backup.err;
  EXPECT_EQ(backup.err, "");
  const fs::path saved = home / "backups" / ("synth-" + today() + ".syx");
  const Bytes dt1 =
      emu::roland::dat(kModel, 0, std::span<const uint8_t>(memory).subspan(0, 0x40), 0x10, emu::roland::kDT1);
  EXPECT_TRUE(sameBytes(rig::readFile(saved), dt1));
  const std::string log = rig::readFile(home / "backups" / "backup.log");
  EXPECT_NE(log.find(receivedComplete(dt1.size(), "synth-" + today() + ".syx")), std::string::npos) << log;
  EXPECT_EQ(instrument.messages().at(0).bytes,
            (Bytes{0xF0, 0x41, 0x10, 0x16, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x40, 0xF7}))
      << "the request, as the README spells it";

  // 2. The restore: the newest backup goes back whole, and the synth holds it.
  synth->clearMemory();
  instrument.clearRecord();
  ShellRun restore = runBlock(blocks[1], home.path(), instrument.portPath());
  EXPECT_EQ(restore.status, 0) << restore.err;
  EXPECT_NE(restore.out.find("restored synth-" + today() + ".syx\n"), std::string::npos) << restore.out;
  EXPECT_TRUE(sameBytes(wireAfter(instrument, dt1.size()), dt1));

  // 3. What is connected: the synth's Identity Reply, found by grep.
  instrument.clearRecord();
  ShellRun identify = runBlock(blocks[2], home.path(), instrument.portPath());
  EXPECT_EQ(identify.status, 0) << identify.out << identify.err;
  EXPECT_NE(identify.out.find("Identity"), std::string::npos) << identify.out;
  EXPECT_NE(identify.out.find("Roland"), std::string::npos) << identify.out;
  EXPECT_EQ(instrument.messages().at(0).bytes, (Bytes{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}));
}

}  // namespace
