// /?, --help and -h through the real binary, and the texts that list the
// options as the help does: each lists exactly the options the parser
// knows (the help, the manual page as man renders it, and the README's
// option table, which must list what the help lists). The options the
// parser knows are found by asking the parser itself, so an option added
// to it and to none of the texts fails here.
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
// What the parser knows

struct Parsed {
  StartupSettings settings;
  bool handshakeOn;
  const HandshakeProtocol* protocol;
  uint8_t modelId;
  bool operator==(const Parsed&) const = default;
};

Parsed parse(const std::vector<std::string>& args) {
  std::vector<char*> argv = {const_cast<char*>("pellorin")};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  Parsed p;
  parseOptions(static_cast<int>(argv.size()), argv.data(), &p.settings);
  // What the parser says of an argument it does not know is no sign that
  // it knows it.
  p.settings.refused.clear();
  p.settings.ignored.clear();
  p.handshakeOn = p.settings.handshake.on;
  p.protocol = p.settings.handshake.protocol;
  p.modelId = p.settings.handshake.modelId;
  return p;
}

// Values of every kind an option takes: none, digits, hexadecimal, a name.
const char* const kProbeValues[] = {"", "1", "2", "10", "1E", "x", "probe.syx", "F07E7F0601F7"};

// An option the parser knows changes something (a setting, the handshake,
// or an error for a bad value) with one of the probe values.
bool parserKnowsLetter(char letter) {
  const Parsed nothing = parse({});
  for (const char* value : kProbeValues)
    if (!(parse({std::string("/") + letter + value}) == nothing)) return true;
  return false;
}

bool parserKnowsWord(const std::string& word) { return !(parse({word}) == parse({})); }

std::set<char> lettersTheParserKnows() {
  std::set<char> letters;
  for (char c = '!'; c <= '~'; ++c)
    if (parserKnowsLetter(c)) letters.insert(c);
  return letters;
}

// "-x" for every character: the short spellings a Linux user tries.
std::set<std::string> dashWordsTheParserKnows() {
  std::set<std::string> words;
  for (char c = '!'; c <= '~'; ++c)
    if (parserKnowsWord(std::string("-") + c)) words.insert(std::string("-") + c);
  return words;
}

// ---------------------------------------------------------------------------
// The options a text lists

struct Listed {
  std::set<char> letters;        // "/D" of "/Dname"
  std::set<std::string> words;   // "--version", "-h"
};

// A value's placeholder after a GNU-style option: "FILE...", "FROM".
bool placeholder(const std::string& token) {
  return !token.empty() && token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ.|") == std::string::npos;
}

// "--port" of "--port=NAME" or "--roland[=MM]".
std::string bareWord(const std::string& word) { return word.substr(0, word.find_first_of("=[")); }

// The spellings at the start of an option's entry: "-V, --version, /V" or
// "--convert FROM TO, /Xfrom /Oto", up to the first word that is neither
// an option nor a value's placeholder.
void addSpellings(const std::string& entry, Listed* listed) {
  std::istringstream in(entry);
  std::string token;
  while (in >> token) {
    if (!token.empty() && token.back() == ',') token.pop_back();
    if (token.size() >= 2 && token[0] == '/') {
      listed->letters.insert(token[1]);
    } else if (token.size() >= 2 && token[0] == '-') {
      listed->words.insert(bareWord(token));
    } else if (!placeholder(token)) {
      break;
    }
  }
}


size_t indentOf(const std::string& line) { return line.find_first_not_of(' '); }

// The help's entries: a line indented by two that starts with an option;
// the option column ends at two spaces.
Listed helpListing(const std::string& help) {
  Listed listed;
  for (const std::string& line : lines(help)) {
    if (indentOf(line) != 2 || (line[2] != '/' && line[2] != '-')) continue;
    addSpellings(line.substr(2, line.find("  ", 2) - 2), &listed);
  }
  return listed;
}

// man indents a tag by 7 and its paragraph by 14.
constexpr size_t kManTagIndent = 7;

Listed manListing(const std::string& page) {
  Listed listed;
  for (const std::string& line : manSection(page, "OPTIONS"))
    if (indentOf(line) == kManTagIndent) addSpellings(line, &listed);
  return listed;
}

std::string join(const std::set<char>& letters) {
  std::string out;
  for (char c : letters) out += std::string(" /") + c;
  return out;
}

// ---------------------------------------------------------------------------
// The help

TEST(HelpE2E, ListsEveryOptionTheParserKnowsAndNoOther) {
  const std::set<char> known = lettersTheParserKnows();
  // The probe must see the options this program has always had.
  for (char c : std::string("DHNLVWTPIXO?")) EXPECT_TRUE(known.count(c)) << "/" << c;

  rig::RunResult r = runHelp();
  ASSERT_EQ(r.status, rig::ExitStatus::exited(0)) << r.out;
  const Listed help = helpListing(r.out);
  EXPECT_EQ(join(help.letters), join(known)) << "the help's options (left) against the parser's (right):\n"
                                             << r.out;
  EXPECT_EQ(help.words.count("--help") + help.words.count("-h") + help.words.count("--version"), 3u);
  for (const std::string& word : help.words) EXPECT_TRUE(parserKnowsWord(word)) << word;
  for (const std::string& word : dashWordsTheParserKnows()) EXPECT_TRUE(help.words.count(word)) << word;
  // The long options, which no probe can find: the parser's own list.
  const std::vector<std::string> spellings = gnuOptionSpellings();
  EXPECT_EQ(help.words, std::set<std::string>(spellings.begin(), spellings.end())) << r.out;
}

// Each entry: a meaning on its line, then an example that runs the program
// with that very option and options the parser knows; all within 79
// columns; the exit statuses the program ends with; where to read more.
TEST(HelpE2E, EachOptionHasAMeaningAndAnExampleThatUsesIt) {
  rig::RunResult r = runHelp();
  const std::vector<std::string> text = lines(r.out);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.front(), "Usage: pellorin [options]");
  for (const std::string& line : text) EXPECT_LE(line.size(), 79u) << line;

  const std::string exampleLead = std::string(18, ' ') + "example: pellorin ";
  int entries = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const std::string& line = text[i];
    if (indentOf(line) != 2 || (line[2] != '/' && line[2] != '-')) continue;
    ++entries;
    SCOPED_TRACE(line);
    Listed own;
    addSpellings(line.substr(2, line.find("  ", 2) - 2), &own);
    size_t gap = line.find("  ", 2);
    size_t next = i + 1;
    // The meaning is on the option's line, or alone on the next when the
    // option is long.
    if (gap == std::string::npos) {
      ASSERT_LT(next, text.size());
      EXPECT_EQ(indentOf(text[next]), 18u);
      ++next;
    } else {
      EXPECT_EQ(line.find_first_not_of(' ', gap), 18u);
    }
    ASSERT_LT(next, text.size());
    ASSERT_EQ(text[next].rfind(exampleLead, 0), 0u) << text[next];
    std::istringstream example(text[next].substr(exampleLead.size()));
    std::string arg;
    bool usesOwn = false;
    while (example >> arg) {
      if (arg[0] == '\'' && arg.size() > 2) arg = arg.substr(1, arg.size() - 2);
      if (arg.size() >= 2 && arg[0] == '/') {
        EXPECT_TRUE(parserKnowsLetter(arg[1])) << arg;
        usesOwn = usesOwn || own.letters.count(arg[1]);
      } else if (arg[0] == '-') {
        EXPECT_TRUE(parserKnowsWord(arg)) << arg;
        usesOwn = usesOwn || own.words.count(bareWord(arg));
      }
    }
    EXPECT_TRUE(usesOwn) << text[next];
  }
  EXPECT_GE(entries, 12);

  // Every status the program can end with.
  std::set<int> statuses;
  bool inStatuses = false;
  for (const std::string& line : text) {
    if (line == "Exit status:") inStatuses = true;
    else if (line.empty()) inStatuses = false;
    else if (inStatuses) statuses.insert(std::stoi(line));
  }
  EXPECT_EQ(statuses, (std::set<int>{0, 1, STATUS_BAD_OPTION, STATUS_TRANSFER_FAILED, STATUS_STARTUP_FAILED,
                                     STATUS_NO_DRIVER}));
  EXPECT_EQ(text.back(), "More: man pellorin");
}

struct HelpCase {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const HelpCase& c, std::ostream* out) { *out << c.name; }

class HelpSpellings : public ::testing::TestWithParam<HelpCase> {};

// The same text for every spelling, whatever else the command line says:
// no banner, no port opened (the missing port would print "didn't open"
// and end with 100), nothing on standard error, status 0.
TEST_P(HelpSpellings, SameTextAndNoPort) {
  static const std::string reference = runHelp({"/?"}).out;
  ASSERT_EQ(reference.rfind("Usage: pellorin", 0), 0u);
  rig::RunResult r = runHelp(GetParam().args);
  EXPECT_EQ(r.status, rig::ExitStatus::exited(0));
  EXPECT_EQ(rig::escapeText(r.out, true), rig::escapeText(reference, true));
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    HelpE2E, HelpSpellings,
    ::testing::Values(HelpCase{"DoubleDashHelp", {"--help"}}, HelpCase{"DashH", {"-h"}},
                      HelpCase{"AfterAMissingPort", {"/D/dev/pellorin-no-such-port", "/?"}},
                      // The help wins over the version and over a bad value.
                      HelpCase{"WithVersion", {"/V", "--help"}}, HelpCase{"WithABadValue", {"/W99999", "-h"}},
                      HelpCase{"WithAFileToInspect", {"/Ino-such-file.syx", "/?"}}),
    [](const ::testing::TestParamInfo<HelpCase>& p) { return std::string(p.param.name); });

// Near misses are no help: an unknown GNU-style option is refused, with
// the option meant, before the port is tried; a bare word in a command
// line of the first options is ignored, with a warning, as it always was.
TEST(HelpE2E, NearMissesAreNotHelp) {
  struct Case {
    const char* arg;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"-help", 2, "pellorin: unknown option -help (--help?)\n"},
      {"--h", 2, "pellorin: unknown option --h (--help?)\n"},
      {"-?", 2, "pellorin: unknown option -?\n"},
      {"--help=1", 2, "pellorin: unknown option --help=1 (--help takes no value)\n"},
      {"-H", 2, "pellorin: unknown option -H (options are case-sensitive: -h?)\n"},
      {"help", 100, "pellorin: ignoring help\n"},
  };
  rig::Options options;
  options.separateStderr = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    rig::RunResult r = rig::runToEnd({"/D/dev/pellorin-no-such-port", c.arg}, {}, 10000ms, options);
    EXPECT_EQ(r.status, rig::ExitStatus::exited(c.status));
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    if (c.status == 2) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_EQ(r.out.rfind(e2e::kBanner, 0), 0u) << r.out;
    }
  }
}

TEST(HelpE2E, HelpThatCannotBeWrittenEndsWithStatus1) {
  rig::Options options;
  options.binary = "/bin/sh";
  rig::RunResult r =
      rig::runToEnd({"-c", std::string("exec \"$0\" --help >/dev/full"), rig::kPellorinBinary}, {}, 10000ms, options);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, rig::ExitStatus::exited(1));
}

// On a terminal, from a shell: the same text, the terminal as it was.
TEST(HelpE2E, OnATerminal) {
  rig::Program program;
  ASSERT_TRUE(program.start({"/?"}));
  EXPECT_EQ(program.waitExit(), rig::ExitStatus::exited(0));
  EXPECT_TRUE(program.expectExact(runHelp().out));
  EXPECT_TRUE(program.expectNoMoreOutput());
  EXPECT_TRUE(program.terminalRestored());
}

// ---------------------------------------------------------------------------
// The manual page

TEST(ManualPage, ListsEveryOptionTheParserKnowsAndTheHelpsStatuses) {
  if (!haveMan()) GTEST_SKIP() << "man is not installed (Debian package man-db)";
  rig::RunResult man = runMan({"-l", PELLORIN_MANUAL_PAGE});
  ASSERT_EQ(man.status, rig::ExitStatus::exited(0)) << man.err;
  const Listed page = manListing(man.out);
  EXPECT_EQ(join(page.letters), join(lettersTheParserKnows()))
      << "the manual page's options (left) against the parser's (right):\n"
      << man.out;
  const Listed help = helpListing(runHelp().out);
  EXPECT_EQ(page.words, help.words);

  std::set<std::string> manStatuses;
  for (const std::string& line : manSection(man.out, "EXIT STATUS"))
    if (indentOf(line) == kManTagIndent) manStatuses.insert(line.substr(kManTagIndent, line.find(' ', kManTagIndent) - kManTagIndent));
  std::set<std::string> helpStatuses;
  bool inStatuses = false;
  for (const std::string& line : lines(runHelp().out)) {
    if (line == "Exit status:") inStatuses = true;
    else if (line.empty()) inStatuses = false;
    else if (inStatuses) helpStatuses.insert(std::to_string(std::stoi(line)));
  }
  EXPECT_EQ(manStatuses, helpStatuses);
}

// ---------------------------------------------------------------------------
// The README's option table

// The first cells of the table under the "| option | meaning |" heading.
Listed readmeListing() {
  std::ifstream in(std::filesystem::path(PELLORIN_MANUAL_PAGE).parent_path() / "README.md");
  Listed listed;
  std::string line;
  bool inTable = false;
  while (std::getline(in, line)) {
    if (line == "| option | meaning |") {
      inTable = true;
      continue;
    }
    if (!inTable || line.rfind("|---", 0) == 0) continue;
    if (line.rfind("| ", 0) != 0) break;
    std::string cell = line.substr(2, line.find(" | ", 2) - 2);
    cell.erase(std::remove(cell.begin(), cell.end(), '`'), cell.end());
    addSpellings(cell, &listed);
  }
  return listed;
}

TEST(Readme, OptionTableListsTheOptionsTheHelpLists) {
  const Listed readme = readmeListing();
  const Listed help = helpListing(runHelp().out);
  EXPECT_EQ(join(readme.letters), join(help.letters));
  EXPECT_EQ(readme.words, help.words);
}

}  // namespace
