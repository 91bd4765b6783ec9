// The editing keys at the line prompts, through the real binary on a
// pseudo-terminal: Left and Right move in the line, Up brings back the
// last name given, Tab completes a file name, and each shows exactly what
// it does. A name typed without them is echoed by the terminal alone, as
// it always was; the first editing key draws the row again over the
// terminal's echo of it ("^[[D" for Left, a tab for Tab).
#include "e2e_support.h"

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace e2e;

const std::string kLeft = "\x1b[D", kRight = "\x1b[C", kUp = "\x1b[A", kDown = "\x1b[B";
const std::string kHome = "\x1b[H", kDelete = "\x1b[3~";
const std::string kBackspace = "\x7f";
// The row as the program draws it again, the cursor `back` columns from
// the end of the line.
const std::string kSendRow = "\r" + kSendPrompt.substr(1);
std::string row(const std::string& line, size_t back = 0) {
  return kSendRow + line + "\x1b[K" + (back > 0 ? "\x1b[" + std::to_string(back) + "D" : "");
}

// Text as the terminal shows it: every line end a CR LF.
std::string crlf(const std::string& text) {
  std::string shown;
  for (char ch : text) shown += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  return shown;
}

// One key (or burst of keys) at the S prompt and exactly what the
// terminal then shows.
struct Step {
  std::string keys;
  std::string shown;
};

struct EditCase {
  const char* name;
  std::vector<Step> steps;  // the last one ends with Enter
  std::string sent;         // the file the line names
};
void PrintTo(const EditCase& c, std::ostream* out) { *out << c.name; }

std::vector<EditCase> editCases() {
  return {
      // Typed without an editing key: the terminal's echo alone.
      {"PlainNameEchoesAsTyped", {{"bank.syx\r", "bank.syx\n"}}, "bank.syx"},
      {"LeftAndRightMendATypo",
       {{"bak.syx", "bak.syx"},
        {kLeft, "^[[D" + row("bak.syx") + "\b"},
        {kLeft + kLeft + kLeft + kLeft, "\b\b\b\b"},
        {"n", "nk.syx\x1b[K\x1b[5D"},
        {kRight, "k"},
        {"\r", "\n"}},
       "bank.syx"},
      {"HomeDeleteAndBackspace",
       {{"xbank.syxx", "xbank.syxx"},
        {kHome, "^[[H" + row("xbank.syxx") + "\x1b[10D"},
        {kDelete, "bank.syxx\x1b[K\x1b[9D"},
        {"\x1b[F", "bank.syxx"},
        {kBackspace, "\x1b[1D\x1b[K"},
        {"\r", "\n"}},
       "bank.syx"},
      {"TabCompletesTheOneName", {{"kick", "kick"}, {"\t", "\t" + row("kick-drum.syx")}, {"\r", "\n"}}, "kick-drum.syx"},
      {"TabCompletesWhatTheNamesShareThenListsThem",
       {{"pa", "pa"},
        {"\t", "\t" + row("pad")},
        {"\t", "\npad1.syx  pad2.syx\n" + row("pad")},
        {"2\t", "2" + row("pad2.syx")},
        {"\r", "\n"}},
       "pad2.syx"},
      {"TabIntoADirectory",
       {{"ba", "ba"}, {"\t", "\t" + row("bank")}, {"s\t", "s" + row("banks/")}, {"\t", row("banks/b1.syx")},
        {"\r", "\n"}},
       "banks/b1.syx"},
  };
}

class LineEditingE2E : public ::testing::TestWithParam<EditCase> {};

TEST_P(LineEditingE2E, EachKeyShowsWhatItDidAndTheLineNamesTheFile) {
  const EditCase& c = GetParam();
  Session s;
  const emu::Bytes dump = emu::plainBank(24, 12, 3);
  for (const char* name : {"bank.syx", "kick-drum.syx", "pad1.syx", "pad2.syx"}) s.dir.write(name, "\xF0\x7D\xF7");
  std::filesystem::create_directory(s.dir / "banks");
  s.dir.write("banks/b1.syx", "\xF0\x7D\xF7");
  s.dir.write(c.sent, asText(dump));
  ASSERT_TRUE(s.start());
  s.program.pressKeys("S");
  ASSERT_TRUE(s.program.expectExact(kSendPrompt));
  ASSERT_TRUE(s.program.waitForTerminalMode(true));
  for (const Step& step : c.steps) {
    SCOPED_TRACE(rig::escapeText(step.keys));
    const rig::Mark before = s.program.mark();
    s.program.typeKeys(step.keys);
    ASSERT_TRUE(s.program.expectExact(step.shown)) << rig::escapeText(s.program.rawSince(before));
  }
  ASSERT_TRUE(s.program.expectExact(kStartPrompt));
  s.program.pressKeys(" ");
  EXPECT_TRUE(s.program.expectExact(kSending + sendComplete(dump.size()) + kMenu));
  EXPECT_TRUE(sameBytes(wireAfter(s.instrument, dump.size()), dump));
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
}

INSTANTIATE_TEST_SUITE_P(LineEditingE2E, LineEditingE2E, ::testing::ValuesIn(editCases()),
                         [](const ::testing::TestParamInfo<EditCase>& p) { return std::string(p.param.name); });

// Up brings back the names given at the prompts before, newest first, and
// Down goes forward again to the line being typed.
TEST(LineEditingE2E, UpBringsBackTheNamesGivenBefore) {
  Session s;
  const emu::Bytes first = emu::plainBank(24, 12, 3), second = emu::plainBank(36, 12, 5);
  s.dir.write("first.syx", asText(first));
  s.dir.write("second.syx", asText(second));
  ASSERT_TRUE(s.start());
  for (const char* name : {"first.syx", "second.syx"}) {
    ASSERT_TRUE(beginSend(s.program, name));
    ASSERT_TRUE(s.program.expect(kMenu));
  }
  s.program.pressKeys("S");
  ASSERT_TRUE(s.program.expectExact(kSendPrompt));
  ASSERT_TRUE(s.program.waitForTerminalMode(true));
  s.program.typeKeys("x");
  ASSERT_TRUE(s.program.expectExact("x"));
  const Step steps[] = {
      {kUp, "^[[A" + row("second.syx")}, {kUp, row("first.syx")}, {kUp, ""},
      {kDown, row("second.syx")},        {kDown, row("x")},        {kUp + kUp, row("second.syx") + row("first.syx")},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(rig::escapeText(step.keys));
    s.program.typeKeys(step.keys);
    if (!step.shown.empty()) {
      ASSERT_TRUE(s.program.expectExact(step.shown));
    }
  }
  s.program.typeKeys("\r");
  ASSERT_TRUE(s.program.expectExact("\n" + kStartPrompt));
  // The two sends before have reached the instrument (a pseudo-terminal
  // says "Send complete" once the bytes are written, not read), so what the
  // record holds from here on is this send alone.
  wireAfter(s.instrument, first.size() + second.size());
  s.instrument.clearRecord();
  s.program.pressKeys(" ");
  EXPECT_TRUE(s.program.expectExact(kSending + sendComplete(first.size()) + kMenu));
  EXPECT_TRUE(sameBytes(wireAfter(s.instrument, first.size()), first));
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
}

// A dialog typed without editing keys reads exactly as before, byte for
// byte as the terminal echoed it: the name, then the line end.
TEST(LineEditingE2E, ADialogWithoutEditingKeysIsTheTerminalsEchoAlone) {
  Session s;
  ASSERT_TRUE(s.start());
  const rig::Mark before = s.program.mark();
  s.program.pressKeys("F");
  ASSERT_TRUE(s.program.expectExact("\nEnter directory to display: "));
  s.program.enterLine("no*.such");
  ASSERT_TRUE(s.program.expectExact("no*.such\n" + kNoMatch + kMenu));
  EXPECT_EQ(rig::escapeText(s.program.rawSince(before), true),
            rig::escapeText(crlf("\nEnter directory to display: no*.such\n" + kNoMatch + kMenu), true));
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
}

}  // namespace

namespace {

// A line that names no file (the wave number of a Sample Dump receive):
// Left and Right work in it, Up brings back no file name into it.
TEST(LineEditingE2E, TheWaveNumberLineMovesButRecallsNoName) {
  Session s;
  ASSERT_TRUE(s.start({"/H2"}));
  ASSERT_TRUE(enterReceiveName(s.program, "wave.syx"));
  ASSERT_TRUE(s.program.expectExact(kWavePrompt));
  ASSERT_TRUE(s.program.waitForTerminalMode(true));
  const std::string waveRow = "\r" + kWavePrompt;
  const Step steps[] = {
      {"3", "3"},
      {kLeft, "^[[D" + waveRow + "3\x1b[K\b"},
      {"1", "13\x1b[K\x1b[1D"},
      {kUp + "\r", "\n" + kRequesting},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(rig::escapeText(step.keys));
    s.program.typeKeys(step.keys);
    ASSERT_TRUE(s.program.expectExact(step.shown));
  }
  ASSERT_TRUE(s.instrument.waitForMessages(1, rig::scaled(5000ms)));
  EXPECT_EQ(s.heard().front(), emu::sds::request(13));
  s.program.pressKeys("\x1b");
  EXPECT_TRUE(s.program.expectExact(kUserAbort + kMenu));
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(5));
}

}  // namespace
