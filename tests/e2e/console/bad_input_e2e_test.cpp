// Input nobody means to give, at every prompt of the real binary: empty and
// enormous lines, control characters, directories, devices, unreadable
// files, ".." in names and plain binary noise. The program answers with its
// own messages, ends in order and leaves alone every file the user did not
// name.
#include "e2e_support.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using emu::Bytes;
using rig::ExitStatus;
namespace fs = std::filesystem;
using namespace e2e;

const Bytes kDump = emu::plainBank(300, 60, 17);
const std::string kOldDump = "an old dump worth keeping";

// Keys that answer no question: no Y or N, no hexadecimal digit, and an Esc
// only where more input follows.
std::string idleKeys(size_t count) {
  static const std::string kinds = std::string("zq\r\n\t\x01\x7f\x1b[ ~!\x80\xff", 14);
  std::string keys;
  keys.reserve(count);
  for (size_t i = 0; keys.size() < count; ++i) keys += kinds[i % kinds.size()];
  return keys;
}

// Everything about a directory tree that a stray write, removal, rename or
// change of mode would alter.
using Tree = std::map<std::string, std::string>;

void walk(const fs::path& root, const fs::path& dir, Tree& tree) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0) {
      ADD_FAILURE() << "lstat " << it->path() << ": " << strerror(errno);
      continue;
    }
    std::ostringstream what;
    what << "mode " << std::oct << st.st_mode << std::dec;
    if (S_ISREG(st.st_mode)) what << ", " << st.st_size << " bytes: " << rig::escapeText(rig::readFile(it->path()));
    if (S_ISLNK(st.st_mode)) what << " -> " << fs::read_symlink(it->path()).string();
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) what << ", device " << major(st.st_rdev) << ":" << minor(st.st_rdev);
    tree[it->path().lexically_relative(root).string()] = what.str();
    if (S_ISDIR(st.st_mode)) walk(root, it->path(), tree);
  }
  if (ec) ADD_FAILURE() << "listing " << dir << ": " << ec.message();
}

Tree snapshot(const fs::path& root) {
  Tree tree;
  walk(root, root, tree);
  return tree;
}

::testing::AssertionResult sameTree(const Tree& before, const Tree& after) {
  std::ostringstream diff;
  for (const auto& [name, what] : before) {
    auto found = after.find(name);
    if (found == after.end()) {
      diff << "\n  gone:    " << rig::escapeText(name) << " (" << what.substr(0, 80) << ")";
    } else if (found->second != what) {
      diff << "\n  changed: " << rig::escapeText(name) << ": " << what.substr(0, 80) << " -> "
           << found->second.substr(0, 80);
    }
  }
  for (const auto& [name, what] : after)
    if (before.find(name) == before.end())
      diff << "\n  new:     " << rig::escapeText(name) << " (" << what.substr(0, 80) << ")";
  if (diff.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the files changed:" << diff.str();
}

// The program's working directory "work" with a dump, an old dump, a
// directory and a FIFO, beside a file reachable only through "..".
fs::path layOut(const rig::TempDir& dir) {
  const fs::path work = dir / "work";
  fs::create_directories(work / "sub");
  rig::writeFile(work / "dump.syx", asText(kDump));
  rig::writeFile(work / "keep.syx", kOldDump);
  rig::writeFile(work / "sub" / "inner.syx", asText(kDump));
  rig::writeFile(dir / "outside.syx", kOldDump);
  EXPECT_EQ(mkfifo((work / "fifo").c_str(), 0644), 0) << strerror(errno);
  return work;
}

// ---------------------------------------------------------------------------
// Whole dialogs from a script on standard input, so the screen holds only
// what the program printed (no echo) and can be compared byte for byte.

struct ScriptCase {
  std::string name;
  std::vector<std::string> args;
  std::string input;   // all of standard input; its end ends the program
  std::string screen;  // after the banner and the first menu
  int status;
  Bytes wire;          // what the instrument hears
};

void PrintTo(const ScriptCase& c, std::ostream* out) { *out << c.name; }

class Scripted : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(Scripted, EveryPromptAnswersAndNoFileChanges) {
  const ScriptCase& c = GetParam();
  Session s;
  rig::Options options;
  options.cwd = layOut(s.dir);
  options.input = rig::Input::Pipe;
  options.inputBytes = c.input;
  // The reasons a name failed go to standard error, apart from the screen.
  options.separateStderr = true;
  const Tree before = snapshot(s.dir.path());
  ASSERT_TRUE(s.start(c.args, options));
  EXPECT_TRUE(s.program.expectExact(c.screen, 10000ms));
  EXPECT_EQ(s.program.waitExit(rig::scaled(10000ms)), ExitStatus::exited(c.status));
  EXPECT_TRUE(s.program.expectNoMoreOutput(100ms));
  EXPECT_TRUE(sameTree(before, snapshot(s.dir.path())));
  EXPECT_EQ(emu::hex(wireAfter(s.instrument, c.wire.size()), 64), emu::hex(c.wire, 64));
}

std::vector<ScriptCase> scriptCases() {
  const std::string huge(100000, 'a');
  std::string wildcards;  // exactly as long as a name may be, and slow to match if done badly
  while (wildcards.size() < 82) wildcards += "*?";
  std::vector<ScriptCase> cases;

  cases.push_back({"EmptyLines",
                   {},
                   "\nR\nS\nF\nH\n",
                   kMenu + kSavePrompt + kCantOpen + kMenu + kSendPrompt + kNotFound + kMenu + kListPrompt +
                       kNoMatch + kMenu + kTypeMenu + kMenu,
                   5,
                   {}});
  cases.push_back({"HundredThousandCharacterLines",
                   {},
                   "R" + huge + "\nS" + huge + "\nF" + std::string(100000, '*') + "\nF" + wildcards + "\n",
                   kSavePrompt + kCantOpen + kMenu + kSendPrompt + kNotFound + kMenu + kListPrompt + kNoMatch + kMenu +
                       kListPrompt + kNoMatch + kMenu,
                   5,
                   {}});
  // Leading zeros do not change the number, however many.
  cases.push_back({"HundredThousandDigitWaveNumber",
                   {"/H2"},
                   "Rwave.syx\n" + std::string(99997, '0') + "300\n ",
                   kSavePrompt + kWavePrompt + kRequesting + kNothingReceived + kMenu,
                   5,
                   emu::sds::request(300)});
  cases.push_back({"HundredThousandKeysAtTheOverwriteQuestion",
                   {},
                   "Rkeep.syx\n" + idleKeys(100000) + "n",
                   kSavePrompt + kOverwrite + kMenu,
                   0,
                   {}});
  cases.push_back({"HundredThousandKeysAtTheModelIdPrompt",
                   {},
                   "H1x" + idleKeys(100000) + "4b",
                   kTypeMenu + kModelMenu + kHexPrompt + "4B\n" + kHandshakeOn + kMenu,
                   0,
                   {}});
  cases.push_back({"ControlCharactersInLines",
                   {},
                   "S\x01\x02\x7f\x1b[A\nF\t\x01*\x1b\nR\x01\x1b[Aname\x7f.syx\n ",
                   kSendPrompt + kNotFound + kMenu + kListPrompt + kNoMatch + kMenu + kSavePrompt + kStartDump +
                       kNothingReceived + kMenu,
                   5,
                   {}});
  cases.push_back({"Directories",
                   {},
                   "Rsub\nRsub/\nR..\nR/\nSsub\nS.\nS..\nFsub\nF..\nF/\n",
                   kSavePrompt + kCantOpen + kMenu + kSavePrompt + kCantOpen + kMenu + kSavePrompt + kCantOpen + kMenu +
                       kSavePrompt + kCantOpen + kMenu + kSendPrompt + kNotFound + kMenu + kSendPrompt + kNotFound +
                       kMenu + kSendPrompt + kNotFound + kMenu + kListPrompt + kNoMatch + kMenu + kListPrompt +
                       kNoMatch + kMenu + kListPrompt + kNoMatch + kMenu,
                   5,
                   {}});
  // The path is resolved as written: through a directory that does not
  // exist it reaches nothing, although "new.syx" could be made and
  // "dump.syx" is there.
  cases.push_back({"DotDotThroughAMissingDirectory",
                   {},
                   "Rmissing/../new.syx\nSmissing/../dump.syx\nFmissing/../*.syx\n",
                   kSavePrompt + kCantOpen + kMenu + kSendPrompt + kNotFound + kMenu + kListPrompt + kNoMatch + kMenu,
                   5,
                   {}});
  // A FIFO nobody writes to reads as empty; one nobody reads cannot be
  // written. A key typed ahead would end a send, so each send comes last.
  cases.push_back({"DevicesAndFifos",
                   {},
                   "F/dev/null\nRfifo\nS/dev/null\n ",
                   kListPrompt + kNoMatch + kMenu + kSavePrompt + kCantOpen + kMenu + kSendPrompt + kStartPrompt +
                       kNothingSent + kMenu,
                   5,
                   {}});
  cases.push_back({"FifoWithoutWriter",
                   {},
                   "Sfifo\n ",
                   kSendPrompt + kStartPrompt + kNothingSent + kMenu,
                   5,
                   {}});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(BadInputE2E, Scripted, ::testing::ValuesIn(scriptCases()),
                         [](const auto& tested) { return tested.param.name; });

// ---------------------------------------------------------------------------
// Lines typed on the terminal: its line editing applies, what is left is
// the name, and ".." and control characters in it are taken as they come.

struct NameCase {
  std::string typed;  // the keys, Enter excluded
  std::string line;   // the line the program gets, as its messages show it
  std::string path;   // where that is, from the session's directory
};

TEST(BadInputE2E, NamesAreTakenAsTheTerminalHandsThemOver) {
  const NameCase cases[] = {
      {"../up.syx", "../up.syx", "up.syx"},
      {"sub/../down.syx", "sub/../down.syx", "work/down.syx"},
      // Control characters stay in the name (a cursor key is an editing
      // key now: see line_editing_e2e_test.cpp).
      {"ctrl\x01\x02.syx", "ctrl\x01\x02.syx", "work/ctrl\x01\x02.syx"},
      // Ctrl-U drops what came before, Backspace (DEL) the character before.
      {"junk.syx\x15goodx\x7f.syx", "good.syx", "work/good.syx"},
  };
  Session s;
  rig::Options options;
  options.cwd = layOut(s.dir);
  const Tree before = snapshot(s.dir.path());
  ASSERT_TRUE(s.start({}, options));
  for (const NameCase& c : cases) {
    SCOPED_TRACE(rig::escapeText(c.typed));
    s.program.pressKeys("R");
    ASSERT_TRUE(s.program.expectExact(kSavePrompt));
    s.program.enterLine(c.typed);
    ASSERT_TRUE(s.program.expect(kStartDump));
    s.instrument.clearRecord();
    ASSERT_TRUE(s.instrument.send(kDump));
    ASSERT_TRUE(s.program.expectExact(kReceiving));
    ASSERT_TRUE(s.instrument.drain(rig::scaled(5000ms)));
    std::this_thread::sleep_for(100ms);
    s.program.pressKeys(" ");
    EXPECT_TRUE(s.program.expectExact(receivedComplete(kDump.size(), c.line) + kMenu));

    // And back the same way.
    s.program.pressKeys("S");
    ASSERT_TRUE(s.program.expectExact(kSendPrompt));
    s.program.enterLine(c.typed);
    ASSERT_TRUE(s.program.expect(kStartPrompt));
    s.program.pressKeys(" ");
    EXPECT_TRUE(s.program.expectExact(kSending + sendComplete(kDump.size()) + kMenu));
    EXPECT_EQ(emu::hex(wireAfter(s.instrument, kDump.size()), 400), emu::hex(kDump, 400));
  }
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));
  // The named files hold the dump, and nothing else is new or changed.
  Tree after = snapshot(s.dir.path());
  for (const NameCase& c : cases) {
    EXPECT_EQ(rig::readFile(s.dir / c.path), asText(kDump)) << rig::escapeText(c.path);
    after.erase(c.path);
  }
  EXPECT_TRUE(sameTree(before, after));
}

// The terminal keeps at most 4095 characters of a line and drops the rest;
// what arrives is still far too long for a name. The terminal's echo of
// so many characters may trail behind and mix with what the program
// prints after the line, so the screen is compared without the typed
// letter and without line ends.
TEST(BadInputE2E, HundredThousandCharactersTypedAtEachLinePrompt) {
  Session s;
  rig::Options options;
  options.cwd = layOut(s.dir);
  // The names that fail are named again on standard error, apart from the screen.
  options.separateStderr = true;
  const Tree before = snapshot(s.dir.path());
  ASSERT_TRUE(s.start({}, options));
  const char typed = 'k';
  const std::string huge(100000, typed);
  auto withoutEcho = [typed](std::string text) {
    std::erase_if(text, [typed](char c) { return c == typed || c == '\n'; });
    return text;
  };
  const std::string menuEnd = "  Esc                  Exit program\n";
  struct Prompt {
    std::string key, prompt, answer;
  };
  for (const Prompt& p : {Prompt{"R", kSavePrompt, kCantOpen}, Prompt{"S", kSendPrompt, kNotFound},
                          Prompt{"F", kListPrompt, kNoMatch}}) {
    SCOPED_TRACE(p.key);
    const rig::Mark from = s.program.mark();
    s.program.pressKeys(p.key);
    ASSERT_TRUE(s.program.expect(p.prompt));
    s.program.enterLine(huge);
    ASSERT_TRUE(s.program.expect(p.answer, 20000ms));
    ASSERT_TRUE(s.program.expect(menuEnd, 20000ms));
    s.program.waitQuiet(300ms);
    EXPECT_EQ(withoutEcho(s.program.since(from)), withoutEcho(p.prompt + p.answer + kMenu));
    s.program.skipPending();
  }
  EXPECT_EQ(s.quit(), ExitStatus::exited(5));
  EXPECT_TRUE(sameTree(before, snapshot(s.dir.path())));
}

// ---------------------------------------------------------------------------
// A device named as the dump file. Writing into it is what the user asked
// for; removing it never is, whether the dump ends empty, with Esc or
// complete. The node is made here, so no real device is at risk.

TEST(BadInputE2E, DeviceNamedForAReceiveIsNeverRemoved) {
  Session s;
  rig::Options options;
  options.cwd = layOut(s.dir);
  const fs::path null = options.cwd / "null";
  // Made again before each case, so one removal does not hide the next.
  auto makeNode = [&] {
    std::error_code ignored;
    fs::remove(null, ignored);
    fs::remove(options.cwd / "tonull", ignored);
    fs::create_symlink("null", options.cwd / "tonull");
    return mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  };
  if (!makeNode()) GTEST_SKIP() << "cannot make a device node here: " << strerror(errno);
  ASSERT_TRUE(s.start({}, options));
  enum Ending { Empty, Esc, Complete };
  for (const std::string name : {"null", "tonull"}) {
    for (Ending ending : {Empty, Esc, Complete}) {
      SCOPED_TRACE(name + (ending == Empty ? ", empty" : ending == Esc ? ", Esc" : ", complete"));
      ASSERT_TRUE(makeNode());
      const Tree before = snapshot(s.dir.path());
      ASSERT_TRUE(beginReceive(s.program, name));
      if (ending != Empty) {
        ASSERT_TRUE(s.instrument.send(kDump));
        ASSERT_TRUE(s.program.expectExact(kReceiving));
        ASSERT_TRUE(s.instrument.drain(rig::scaled(5000ms)));
        std::this_thread::sleep_for(100ms);
      }
      s.program.pressKeys(ending == Esc ? "\x1b" : " ");
      const std::string end = ending == Empty ? kNothingReceived
                              : ending == Esc ? kUserAbort
                                              : receivedComplete(kDump.size(), name);
      EXPECT_TRUE(s.program.expectExact(end + kMenu));
      EXPECT_TRUE(sameTree(before, snapshot(s.dir.path())));
    }
  }
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));
}

// ---------------------------------------------------------------------------
// Files and directories the user may not read or write. Root reads and
// writes everything whatever the mode, so then the program runs as nobody.

TEST(BadInputE2E, UnreadableFileAndUnwritableDirectoryAreRefused) {
  const bool root = geteuid() == 0;
  if (root && access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to run as nobody";
  Session s;
  const fs::path work = layOut(s.dir);
  rig::writeFile(work / "secret.syx", asText(kDump));
  fs::create_directory(work / "closed");
  rig::writeFile(work / "closed" / "hidden.syx", asText(kDump));
  fs::permissions(work / "secret.syx", fs::perms::none);
  fs::permissions(work / "closed", fs::perms::none);
  // Nobody may enter the session's directories and use the cable, but
  // not write where the dump files are.
  fs::permissions(s.dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  ASSERT_EQ(chmod(s.instrument.portPath().c_str(), 0666), 0);
  const Tree before = snapshot(s.dir.path());

  rig::Options options;
  options.cwd = work;
  options.input = rig::Input::Pipe;
  options.inputBytes = "Ssecret.syx\nSclosed/hidden.syx\nFclosed/*\nRnew.syx\nRsecret.syx\nY";
  options.separateStderr = true;
  std::vector<std::string> args = {s.instrument.portOption()};
  if (root) {
    options.binary = "/usr/bin/setpriv";
    args = {"--reuid=65534", "--regid=65534", "--clear-groups", rig::kPellorinBinary, s.instrument.portOption()};
  }
  ASSERT_TRUE(s.program.start(args, options));
  EXPECT_TRUE(s.program.expectExact(kBanner + kMenu + kSendPrompt + kNotFound + kMenu + kSendPrompt + kNotFound +
                                    kMenu + kListPrompt + kNoMatch + kMenu + kSavePrompt + kCantOpen + kMenu +
                                    kSavePrompt + kOverwrite + kCantOpen + kMenu));
  EXPECT_EQ(s.program.waitExit(rig::scaled(10000ms)), ExitStatus::exited(5));
  // Each name that failed, with the system's reason.
  EXPECT_EQ(s.program.stderrText(),
            "pellorin: secret.syx: Permission denied\npellorin: closed/hidden.syx: Permission denied\n"
            "pellorin: new.syx: Permission denied\npellorin: secret.syx: Permission denied\n");
  EXPECT_TRUE(sameTree(before, snapshot(s.dir.path())));
  EXPECT_TRUE(wireAfter(s.instrument, 0).empty());
}

// ---------------------------------------------------------------------------
// Links to nothing, hidden files and files the user may not replace.

// A link to a file that is not there yet: the dump makes that file. A dump
// that fails removes what it made, never the link.
TEST(BadInputE2E, DanglingLinkNamedForAReceiveStays) {
  Session s;
  rig::Options options;
  options.cwd = layOut(s.dir);
  const fs::path work = options.cwd;
  fs::create_symlink("missing.syx", work / "dangling.syx");
  fs::create_symlink("dangling.syx", work / "chain.syx");
  fs::create_symlink("../elsewhere.syx", work / "sub" / "up.syx");
  ASSERT_TRUE(s.start({}, options));
  for (const std::string name : {"dangling.syx", "chain.syx", "sub/up.syx"}) {
    for (const bool esc : {false, true}) {
      SCOPED_TRACE(name + (esc ? ", Esc" : ", empty"));
      const Tree before = snapshot(s.dir.path());
      ASSERT_TRUE(beginReceive(s.program, name));
      if (esc) {
        ASSERT_TRUE(s.instrument.send(kDump));
        ASSERT_TRUE(s.program.expectExact(kReceiving));
        ASSERT_TRUE(s.instrument.drain(rig::scaled(5000ms)));
        std::this_thread::sleep_for(100ms);
      }
      s.program.pressKeys(esc ? "\x1b" : " ");
      EXPECT_TRUE(s.program.expectExact((esc ? kUserAbort : kNothingReceived) + kMenu));
      EXPECT_TRUE(sameTree(before, snapshot(s.dir.path())));
    }
  }
  // A dump that succeeds lands where the links lead, and they stay.
  const Tree before = snapshot(s.dir.path());
  ASSERT_TRUE(beginReceive(s.program, "chain.syx"));
  ASSERT_TRUE(s.instrument.send(kDump));
  ASSERT_TRUE(s.program.expectExact(kReceiving));
  ASSERT_TRUE(waitForSize(work / "missing.syx", kDump.size()));
  s.program.pressKeys(" ");
  EXPECT_TRUE(s.program.expectExact(receivedComplete(kDump.size(), "chain.syx") + kMenu));
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));
  Tree after = snapshot(s.dir.path());
  EXPECT_EQ(rig::readFile(work / "missing.syx"), asText(kDump));
  after.erase("work/missing.syx");
  EXPECT_TRUE(sameTree(before, after));
}

// A name without wildcards names its file, hidden or not, and an existing
// one is asked about before it is replaced. A pattern matches only normal
// files, so one that meets only a hidden file asks nothing.
TEST(BadInputE2E, HiddenFileNamedOutrightIsAskedAbout) {
  Session s;
  rig::Options options;
  options.cwd = layOut(s.dir);
  const fs::path work = options.cwd;
  rig::writeFile(work / ".hidden.syx", kOldDump);
  rig::writeFile(work / "sub" / ".inner.syx", kOldDump);
  const Tree before = snapshot(s.dir.path());
  ASSERT_TRUE(s.start({}, options));
  for (const std::string name : {".hidden.syx", "sub/.inner.syx", "./.hidden.syx"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(enterReceiveName(s.program, name));
    EXPECT_TRUE(s.program.expectExact(kOverwrite));
    s.program.pressKeys("n");
    EXPECT_TRUE(s.program.expectExact(kMenu));
  }
  ASSERT_TRUE(beginReceive(s.program, "sub/.inn?r.syx"));
  s.program.pressKeys("\x1b");
  EXPECT_TRUE(s.program.expectExact(kUserAbort + kMenu));
  EXPECT_TRUE(sameTree(before, snapshot(s.dir.path())));

  ASSERT_TRUE(enterReceiveName(s.program, ".hidden.syx"));
  ASSERT_TRUE(s.program.expectExact(kOverwrite));
  s.program.pressKeys("y");
  ASSERT_TRUE(s.program.expectExact(kStartDump));
  ASSERT_TRUE(s.instrument.send(kDump));
  ASSERT_TRUE(s.program.expectExact(kReceiving));
  ASSERT_TRUE(s.instrument.drain(rig::scaled(5000ms)));
  std::this_thread::sleep_for(100ms);
  s.program.pressKeys(" ");
  EXPECT_TRUE(s.program.expectExact(receivedComplete(kDump.size(), ".hidden.syx") + kMenu));
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));
  EXPECT_EQ(rig::readFile(work / ".hidden.syx"), asText(kDump));
}

// Replacing a file takes the right to write it: the rename of a temporary
// file must not get round a file the user may not change. Where no
// temporary file can be made beside it, a file the user may write is
// written in place, and standard error says what that risks.
TEST(BadInputE2E, ReadOnlyFileIsRefusedAndOneInAClosedDirectoryIsWrittenInPlace) {
  const bool root = geteuid() == 0;
  if (root && access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to run as nobody";
  Session s;
  const fs::path work = layOut(s.dir);
  const fs::perms readable = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  const fs::perms enterable = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  fs::create_directory(work / "open");
  fs::create_directory(work / "closed");
  rig::writeFile(work / "open" / "ro.syx", kOldDump);
  rig::writeFile(work / "closed" / "rw.syx", kOldDump);
  fs::permissions(work / "open" / "ro.syx", readable);
  fs::permissions(work / "closed" / "rw.syx", fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  fs::permissions(work / "open", fs::perms::all);
  fs::permissions(work / "closed", readable | enterable);
  fs::permissions(s.dir.path(), fs::perms::owner_all | readable | enterable);
  fs::permissions(work, fs::perms::owner_all | readable | enterable);
  ASSERT_EQ(chmod(s.instrument.portPath().c_str(), 0666), 0);
  Tree before = snapshot(s.dir.path());

  rig::Options options;
  options.cwd = work;
  options.separateStderr = true;
  std::vector<std::string> args = {s.instrument.portOption()};
  if (root) {
    options.binary = "/usr/bin/setpriv";
    args = {"--reuid=65534", "--regid=65534", "--clear-groups", rig::kPellorinBinary, s.instrument.portOption()};
  }
  ASSERT_TRUE(s.program.start(args, options));
  ASSERT_TRUE(s.program.expectExact(kBanner + kMenu));

  ASSERT_TRUE(enterReceiveName(s.program, "open/ro.syx"));
  ASSERT_TRUE(s.program.expectExact(kOverwrite));
  s.program.pressKeys("y");
  EXPECT_TRUE(s.program.expectExact(kCantOpen + kMenu));

  ASSERT_TRUE(enterReceiveName(s.program, "closed/rw.syx"));
  ASSERT_TRUE(s.program.expectExact(kOverwrite));
  s.program.pressKeys("y");
  ASSERT_TRUE(s.program.expectExact(kStartDump));
  EXPECT_TRUE(s.program.expectStderr("pellorin: closed/rw.syx: no temporary file can be made beside it (" +
                                     std::string(strerror(EACCES)) +
                                     "); writing over it, so its old contents are not kept if the dump fails\n"));
  ASSERT_TRUE(s.instrument.send(kDump));
  ASSERT_TRUE(s.program.expectExact(kReceiving));
  ASSERT_TRUE(waitForSize(work / "closed" / "rw.syx", kDump.size()));
  s.program.pressKeys(" ");
  EXPECT_TRUE(s.program.expectExact(receivedComplete(kDump.size(), "closed/rw.syx") + kMenu));
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));

  Tree after = snapshot(s.dir.path());
  EXPECT_EQ(rig::readFile(work / "closed" / "rw.syx"), asText(kDump));
  after.erase("work/closed/rw.syx");
  before.erase("work/closed/rw.syx");
  EXPECT_TRUE(sameTree(before, after));
}

// ---------------------------------------------------------------------------
// Binary noise as the whole of standard input. Every byte is a key or part
// of a line somewhere, so each prompt meets some of it; the cable stays
// silent, so every receive ends empty and leaves no file.

constexpr uint32_t kNoiseStarts[] = {1, 0x2545F491, 0x9E3779B9, 0xDEADBEEF};

Bytes noise(uint32_t start, size_t size) {
  // Half the bytes from the commands and answers, so the noise gets past
  // the menu often; no Esc, which would end the program at the first one.
  static const std::string keys = "RSFHrsfh12xY\n\n\r*.";
  emu::Prng prng(start);
  Bytes out;
  while (out.size() < size) {
    const uint32_t r = prng.next();
    const uint8_t b = (r & 1) ? static_cast<uint8_t>(keys[(r >> 8) % keys.size()]) : static_cast<uint8_t>(r >> 24);
    if (b != 0x1B) out.push_back(b);
  }
  return out;
}

TEST(BadInputE2E, BinaryNoiseOnStandardInputEndsInOrder) {
  for (uint32_t start : kNoiseStarts) {
    SCOPED_TRACE("noise from " + std::to_string(start));
    Session s;
    rig::Options options;
    options.cwd = layOut(s.dir);
    fs::create_directory(s.dir / "tmp");
    options.env = {"TMPDIR=" + (s.dir / "tmp").string()};
    const Tree before = snapshot(s.dir.path());
    const Bytes input = noise(start, 64 << 10);
    const rig::RunResult run = rig::runToEnd({s.instrument.portOption()}, asText(input), 60000ms, options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status.signal, 0) << run.status;
    EXPECT_TRUE(run.status.code == 0 || run.status.code == 5) << run.status;
    EXPECT_EQ(run.out.rfind(kBanner + kMenu, 0), 0u) << rig::escapeText(run.out.substr(0, 400));
    EXPECT_TRUE(run.out.size() >= kMenu.size() && run.out.substr(run.out.size() - kMenu.size()) == kMenu)
        << "ends at the menu: " << rig::escapeText(run.out.substr(run.out.size() - std::min<size_t>(400, run.out.size())));
    // Only the reasons of names that failed, one line each.
    for (size_t at = 0; at < run.err.size(); at = run.err.find('\n', at) + 1) {
      EXPECT_EQ(run.err.compare(at, 10, "pellorin: "), 0) << rig::escapeText(run.err.substr(at, 200));
      if (run.err.find('\n', at) == std::string::npos) break;
    }
    for (const std::string& prompt : {kSavePrompt, kSendPrompt, kListPrompt, kTypeMenu, kWavePrompt})
      EXPECT_NE(run.out.find(prompt), std::string::npos) << "the noise never reached " << rig::escapeText(prompt);
    EXPECT_TRUE(sameTree(before, snapshot(s.dir.path())));
  }
}

}  // namespace
