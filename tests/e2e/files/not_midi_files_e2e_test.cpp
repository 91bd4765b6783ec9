// Files that are no SysEx dump given to S or /S, through the real binary:
// one that is no MIDI at all is refused before a byte goes out, and MIDI
// messages without any SysEx still go out as they are.
#include "e2e_support.h"

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace e2e;

// A WAV header and a few samples, as a sampler's editor saves them.
std::string wavBytes() {
  std::string b = "RIFF";
  b += std::string("\x2C\x00\x00\x00", 4) + "WAVEfmt ";
  b += std::string("\x10\x00\x00\x00\x01\x00\x01\x00\x44\xAC\x00\x00\x88\x58\x01\x00\x02\x00\x10\x00", 20);
  b += "data" + std::string("\x08\x00\x00\x00\x00\x00\xFF\x7F\x00\x80\x10\x00", 12);
  return b;
}

// The start of a Standard MIDI File: header chunk, then a track.
const std::string kSmf = std::string("MThd\x00\x00\x00\x06\x00\x01\x00\x01\x01\xE0MTrk\x00\x00\x00\x04\x00\xFF\x2F\x00",
                                     26);

struct NotMidiCase {
  const char* name;
  std::string file;
  std::string bytes;
  std::string why;  // the line on standard error, without "pellorin: "
};
void PrintTo(const NotMidiCase& c, std::ostream* out) { *out << c.name; }

std::vector<NotMidiCase> notMidiCases() {
  return {
      {"Wav", "bank.wav", wavBytes(), "bank.wav is a WAV file: convert it with --convert bank.wav bank.syx"},
      {"StandardMidiFile", "song.mid", kSmf,
       "song.mid is a Standard MIDI File (a song for a sequencer, not bytes for the cable): play it with a "
       "sequencer such as aplaymidi, or send a .syx dump"},
      {"Text", "README", "# Pellorin\n\nMoves MIDI System Exclusive dumps.\n",
       "README is not MIDI: its first byte is no MIDI status byte (a .syx dump begins with F0)"},
      {"HexText", "patch.txt", "F0 41 10 16 12\n00 00 00 7F F7\n",
       "patch.txt is text, hexadecimal digits, not MIDI bytes: make a .syx file of it with xxd -r -p patch.txt "
       "patch.syx"},
  };
}

class NotMidiMenu : public CasesOverPortKinds<NotMidiCase> {};

// At the menu: what the file is and what to do, in the dialog's style,
// back to the menu, nothing on the wire, and the run ends as failed.
TEST_P(NotMidiMenu, RefusedBeforeAByteGoesOutAndTheMenuComesBack) {
  const NotMidiCase& c = testCase();
  Session s(portKind());
  s.dir.write(c.file, c.bytes);
  rig::Options options;
  options.separateStderr = true;
  ASSERT_TRUE(s.start({}, options));
  s.program.pressKeys("S");
  ASSERT_TRUE(s.program.expectExact(kSendPrompt));
  s.program.enterLine(c.file);
  EXPECT_TRUE(s.program.expectExact(c.file + "\nERROR: " + c.why + "!\n" + kMenu));
  EXPECT_EQ(s.program.stderrText(), "");
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(5));
  EXPECT_EQ(s.instrument.received(), emu::Bytes{});
}

INSTANTIATE_TEST_SUITE_P(MisusedFilesE2E, NotMidiMenu, onBothPortKinds(::testing::ValuesIn(notMidiCases())),
                         CaseAndPortKindName{});

class NotMidiOneShot : public ::testing::TestWithParam<NotMidiCase> {};

// On the command line the refusal comes before the port is tried (which
// does not exist here, so trying it would end with 100), also when the
// file is the second of two.
TEST_P(NotMidiOneShot, RefusedBeforeThePortIsTriedWithStatus5) {
  const NotMidiCase& c = GetParam();
  rig::TempDir dir;
  dir.write(c.file, c.bytes);
  dir.write("good.syx", "\xF0\x7D\x01\xF7");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/S" + c.file}, std::vector<std::string>{"/Sgood.syx", "/S" + c.file}}) {
    SCOPED_TRACE(argsLine(args));
    const rig::RunResult r = runWithoutPort(args, inDir(dir.path()));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, rig::ExitStatus::exited(5));
    EXPECT_EQ(r.err, "pellorin: " + c.why + "\n");
    EXPECT_EQ(r.out.find("didn't open"), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(MisusedFilesE2E, NotMidiOneShot, ::testing::ValuesIn(notMidiCases()),
                         [](const ::testing::TestParamInfo<NotMidiCase>& p) { return std::string(p.param.name); });

// MIDI messages without any SysEx are still MIDI: they go out as they are,
// from the menu and from the command line.
class SessionTest : public ::testing::Test {
 protected:
  explicit SessionTest(PortKind kind) : s(kind) {}
  Session s;
};
class PlainMidiFile : public OverPortKinds<SessionTest> {};

TEST_P(PlainMidiFile, NotesWithoutSysExStillGoOutAsTheyAre) {
  const std::string notes("\x90\x3C\x40\x80\x3C\x00\xC0\x05", 8);
  s.dir.write("notes.raw", notes);
  rig::Options options;
  options.separateStderr = true;
  ASSERT_TRUE(s.start({}, options));
  ASSERT_TRUE(beginSend(s.program, "notes.raw"));
  EXPECT_TRUE(s.program.expect(kMenu));
  EXPECT_EQ(asText(wireAfter(s.instrument, notes.size())), notes);
  EXPECT_EQ(s.program.stderrText(), "");
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
}

INSTANTIATE_TEST_SUITE_P(MisusedFilesE2E, PlainMidiFile, PORT_KINDS);

TEST(MisusedFilesE2E, NotesWithoutSysExGoOutFromTheCommandLine) {
  const std::string notes("\x90\x3C\x40\x80\x3C\x00", 6);
  Session s;
  s.dir.write("notes.raw", notes);
  rig::Options options = inDir(s.dir.path());
  const rig::RunResult r = rig::runToEnd({s.instrument.portOption(), "/Snotes.raw"}, {}, 10000ms, options);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, rig::ExitStatus::exited(0));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(asText(wireAfter(s.instrument, notes.size())), notes);
}

}  // namespace
