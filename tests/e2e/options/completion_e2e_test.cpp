// The bash completion as a user meets it: installed by cmake --install into
// a scratch prefix, found there by bash-completion (through XDG_DATA_DIRS,
// as for /usr/local/share), in a real interactive bash on a terminal where
// the test presses Tab. It offers the parser's options, the ports that
// `pellorin -l` lists after -p (an emulated ALSA card here), and file names
// after the options that take files.
#include "app/options.h"
#include "e2e_support.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rig::ExitStatus;
namespace fs = std::filesystem;

constexpr char kBashCompletion[] = "/usr/share/bash-completion/bash_completion";
constexpr char kPrompt[] = "READY> ";

class CompletionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kBashCompletion, R_OK) != 0) GTEST_SKIP() << "bash-completion is not installed";
    rig::Options cmake;
    cmake.binary = PELLORIN_CMAKE_COMMAND;
    cmake.separateStderr = true;
    const rig::RunResult install =
        rig::runToEnd({"--install", PELLORIN_BUILD_DIR, "--prefix", prefix.path().string()}, {}, 60000ms, cmake);
    ASSERT_EQ(install.status, ExitStatus::exited(0)) << install.out << install.err;
    ASSERT_TRUE(fs::exists(prefix / "share/bash-completion/completions/pellorin"));
    work.write("bank.syx", "\xF0\x7D\x01\xF7");
    work.write("clean.syx", "\xF0\x7D\x02\xF7");
    fs::create_directory(work / "dumps");
  }

  // An interactive bash with bash-completion loaded as Debian's bashrc
  // loads it, the prefix's bin first on PATH and its share among the data
  // directories; `extraEnv` adds, e.g., an emulated ALSA card.
  ::testing::AssertionResult startBash(std::vector<std::string> extraEnv = {}) {
    const fs::path rc = work / ".bashrc";
    rig::writeFile(rc, std::string("PS1='") + kPrompt + "'\n"
                       "bind 'set bell-style none'\n"
                       "bind 'set show-all-if-ambiguous off'\n"
                       ". " + kBashCompletion + "\n");
    rig::Options options;
    options.binary = "/bin/bash";
    options.cwd = work.path();
    options.cols = 200;
    options.env = {"PATH=" + (prefix / "bin").string() + ":/usr/bin:/bin",
                   "XDG_DATA_DIRS=" + (prefix / "share").string() + ":/usr/share", "HOME=" + work.path().string(),
                   "BASH_COMPLETION_USER_DIR=" + (work / "none").string(), "INPUTRC=/dev/null"};
    options.env.insert(options.env.end(), extraEnv.begin(), extraEnv.end());
    auto started = bash.start({"--noprofile", "--rcfile", rc.string(), "-i"}, options);
    if (!started) return started;
    return bash.expect(kPrompt, 10000ms);
  }

  // Types `line`, presses Tab twice, and gives what came back before the
  // prompt was drawn again (or, with one match, the completed line).
  std::string complete(const std::string& line) {
    bash.skipPending();
    bash.pressKeys(line + "\t\t");
    bash.waitQuiet(500ms, 10000ms);
    const std::string shown = bash.since(bash.mark());
    bash.skipPending();
    // Ctrl-U: the line is thrown away for the next case.
    bash.pressKeys("\x15");
    bash.waitQuiet(200ms);
    bash.skipPending();
    return shown;
  }

  rig::TempDir prefix;
  rig::TempDir work;
  rig::Program bash;
};

TEST_F(CompletionE2E, OffersEveryOptionTheParserTakes) {
  ASSERT_TRUE(startBash());
  const std::string longOnes = complete("pellorin --");
  const std::string shortOnes = complete("pellorin -");
  for (const std::string& spelling : gnuOptionSpellings()) {
    const std::string& shown = spelling.rfind("--", 0) == 0 ? longOnes : shortOnes;
    EXPECT_NE(shown.find(spelling), std::string::npos) << spelling << " in:\n" << shown;
  }
  // A long option that takes a value is completed up to its "=".
  EXPECT_NE(complete("pellorin --sample-n").find("--sample-number="), std::string::npos);
  EXPECT_EQ(complete("pellorin --sample-n").find("--sample-number= "), std::string::npos);
}

TEST_F(CompletionE2E, FileNamesAfterTheFileOptions) {
  ASSERT_TRUE(startBash());
  for (const char* line : {"pellorin -s ba", "pellorin --send=ba", "pellorin -p hw:1 -s clean.syx ba",
                                  "pellorin --inspect ba", "pellorin --convert ba", "pellorin -r ba"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(complete(line).find("bank.syx"), std::string::npos);
  }
  // The original forms, glued to their letter.
  EXPECT_NE(complete("pellorin /Sba").find("/Sbank.syx"), std::string::npos);
  EXPECT_NE(complete("pellorin /Ddumps /Icl").find("/Iclean.syx"), std::string::npos);
  EXPECT_NE(complete("pellorin /Sdu").find("/Sdumps/"), std::string::npos);
  // No file names where a number goes.
  EXPECT_EQ(complete("pellorin -i ba").find("bank.syx"), std::string::npos);
}

TEST_F(CompletionE2E, PortsAfterDashP) {
  const std::string why = e2e::alsaSkipReason();
  if (!why.empty()) GTEST_SKIP() << why;
  emu::Instrument instrument(emu::defaultAlsaCard());
  ASSERT_TRUE(startBash(instrument.environment()));
  for (const char* line : {"pellorin -p h", "pellorin --port=h", "pellorin --port h"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(complete(line).find("hw:0,0,0"), std::string::npos);
  }
  EXPECT_NE(complete("pellorin /Dh").find("/Dhw:0,0,0"), std::string::npos);
}

}  // namespace
