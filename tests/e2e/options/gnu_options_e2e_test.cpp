// The GNU-style options through the real binary: every row of the option
// table, in its GNU spelling and in its /X spelling, gives the same status,
// the same text, the same files and the same bytes on the wire (one table,
// with a missing port where that suffices and the emulated instrument where
// the option needs one); an amidi user's tasks with amidi's letters; the
// refusals with their exact line on standard error; and no banner where a
// GNU command line does one job.
#include "e2e_support.h"

#include "emulator/roland_format.h"
#include "emulator/roland_sampler.h"
#include "wave_files.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using emu::Bytes;
using rig::ExitStatus;
using namespace e2e;
namespace fs = std::filesystem;

// "PORT" in a GNU command line and "/DPORT" in a /X one stand for the port.
const std::string kMissingPort = kNoPort.substr(2);

std::vector<std::string> withPort(std::vector<std::string> args, const std::string& port) {
  for (std::string& a : args) {
    const size_t at = a.find("PORT");
    if (at != std::string::npos) a.replace(at, 4, port);
  }
  return args;
}

// ------------------------------------------------------------------ fixtures

const Bytes kBankA = emu::plainBank(2 * 40, 40, 1);
const Bytes kBankB = emu::plainBank(3 * 30, 30, 2);
constexpr uint8_t kRolandModel = 0x1E;

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string dataFile(const std::string& name) {
  return rig::readFile(fs::path(PELLORIN_TEST_DATA) / "inspect" / name);
}

// The files every run finds in its directory.
void writeFixtures(const rig::TempDir& dir) {
  dir.write("a.syx", text(kBankA));
  dir.write("b.syx", text(kBankB));
  dir.write("-b.syx", text(kBankB));
  dir.write("roland.syx", text(emu::joinMessages(emu::roland::dumpMessages(kRolandModel, emu::rolandPatchBank(2, 4)))));
  dir.write("clean.syx", dataFile("clean_roland.syx"));
  dir.write("bad.syx", dataFile("bad_roland_checksum.syx"));
#ifdef HAVE_SNDFILE_IN_TESTS
  wavefile::Wave wave;
  wave.rate = 22050;
  wave.channels = 1;
  wave.subtype = SF_FORMAT_PCM_16;
  for (int i = 0; i < 300; ++i) wave.frames.push_back((i * 977 % 65536 - 32768) * 65536);
  wavefile::writeWav(dir / "kick.wav", wave);
#endif
}

std::map<std::string, std::string> filesIn(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir))
    files[entry.path().filename().string()] = entry.is_regular_file() ? rig::readFile(entry.path()) : "<dir>";
  return files;
}

// The instrument: a Roland synth that answers a request for its memory and
// an Identity Request, and takes a dump of its model under the handshake.
std::shared_ptr<emu::RolandSampler> rolandSynth() {
  emu::RolandConfig config;
  config.model = kRolandModel;
  auto synth = std::make_shared<emu::RolandSampler>(config);
  synth->setRequestData(emu::rolandPatchBank(1, 7, 128));
  return synth;
}
// An RQ1 for 64 bytes from address 0 of that synth.
const std::string kRequest = "F041001E1100000000004040F7";
const std::string kIdentityRequest = "F07E7F0601F7";

// What the instrument heard once nothing more comes.
Bytes settledWire(emu::Instrument& instrument) {
  Bytes last = instrument.received();
  for (;;) {
    std::this_thread::sleep_for(rig::scaled(200ms));
    Bytes now = instrument.received();
    if (now == last) return now;
    last = now;
  }
}

// ------------------------------------------------------------------ one run

struct Outcome {
  rig::RunResult run;
  std::map<std::string, std::string> files;
  Bytes wire;
};

Outcome runIn(const std::vector<std::string>& args, emu::Instrument* instrument) {
  rig::TempDir dir;
  writeFixtures(dir);
  rig::Options options = inDir(dir.path());
  std::string port = kMissingPort;
  if (instrument != nullptr) {
    addPortEnvironment(*instrument, options);
    port = instrument->portPath();
    instrument->clearRecord();
  }
  Outcome o;
  o.run = rig::runToEnd(withPort(args, port), {}, 20000ms, options);
  EXPECT_FALSE(o.run.timedOut) << argsLine(args);
  o.files = filesIn(dir.path());
  if (instrument != nullptr) o.wire = settledWire(*instrument);
  return o;
}

// The text apart from the banner and the blank line after it: standard
// output, then standard error. The monitor's times differ from run to run.
std::string comparable(const rig::RunResult& r) {
  std::string out = r.out.rfind(kBanner, 0) == 0 ? r.out.substr(kBanner.size()) : r.out;
  std::string all = out + r.err;
  if (!all.empty() && all[0] == '\n') all.erase(0, 1);
  return std::regex_replace(all, std::regex("[0-9]+\\.[0-9]+ s"), "T s");
}

// ------------------------------------------------------------------ the table

enum class Port { Missing, Instrument };

struct Twin {
  const char* name;
  std::vector<std::string> gnu;
  std::vector<std::string> x;
  Port port;
  int status;
  bool menuBanner = false;  // the command line opens the menu, so the GNU form shows the banner too
};

void PrintTo(const Twin& t, std::ostream* out) { *out << t.name; }

class GnuTwin : public ::testing::TestWithParam<Twin> {};

TEST_P(GnuTwin, SameStatusTextFilesAndBytesAsTheSlashForm) {
  const Twin& t = GetParam();
  std::unique_ptr<emu::Instrument> instrument;
  if (t.port == Port::Instrument) {
    instrument = std::make_unique<emu::Instrument>();
    instrument->setRole(rolandSynth());
  }
  const Outcome x = runIn(t.x, instrument.get());
  const Outcome gnu = runIn(t.gnu, instrument.get());
  SCOPED_TRACE(argsLine(t.gnu) + " against " + argsLine(t.x));

  EXPECT_EQ(x.run.status, ExitStatus::exited(t.status)) << x.run.out << x.run.err;
  EXPECT_EQ(gnu.run.status, x.run.status) << gnu.run.out << gnu.run.err;
  EXPECT_EQ(rig::escapeText(comparable(gnu.run), true), rig::escapeText(comparable(x.run), true));
  EXPECT_EQ(gnu.files, x.files);
  EXPECT_TRUE(sameBytes(gnu.wire, x.wire));
  if (t.port == Port::Instrument && t.status == 0) {
    EXPECT_FALSE(x.wire.empty());
  }
  // The /X form shows the banner as it always has (but for the help and
  // the version); the GNU form only where the menu would open.
  const bool helpOrVersion = t.x[0] == "/?" || t.x[0] == "/V";
  EXPECT_EQ(x.run.out.rfind(kBanner, 0) == 0, !helpOrVersion) << x.run.out;
  EXPECT_EQ(gnu.run.out.rfind(kBanner, 0) == 0, t.menuBanner) << gnu.run.out;
  // A refused GNU command line says why on standard error only, so that
  // `pellorin ... >/dev/null` shows it.
  if (t.status == 2 && !t.menuBanner) {
    EXPECT_EQ(gnu.run.out, "");
    EXPECT_NE(gnu.run.err, "");
  }
}

const Twin kTwins[] = {
    // -p, --port, /D
    {"Port", {"-p", "PORT"}, {"/DPORT"}, Port::Missing, 100, true},
    {"PortLong", {"--port=PORT"}, {"/DPORT"}, Port::Missing, 100, true},
    {"PortWordAfter", {"--port", "PORT"}, {"/DPORT"}, Port::Missing, 100, true},
    // --roland, --sds, /H: a handshake lets a receive end by itself, so it
    // gets to the port; a bad model ID is the same error.
    {"Roland", {"-p", "PORT", "--roland", "-r", "in.syx"}, {"/DPORT", "/H1", "/Rin.syx"}, Port::Missing, 100},
    {"RolandBadModel", {"--roland=zz"}, {"/H1zz"}, Port::Missing, 2},
    {"RolandModelSend", {"-p", "PORT", "--roland=1e", "-s", "roland.syx"}, {"/DPORT", "/H11e", "/Sroland.syx"},
     Port::Instrument, 0},
    {"Sds", {"-p", "PORT", "--sds", "-r", "in.syx"}, {"/DPORT", "/H2", "/Rin.syx"}, Port::Missing, 100},
    // --no-reset, /N
    {"NoReset", {"-p", "PORT", "--no-reset", "-s", "a.syx"}, {"/DPORT", "/N", "/Sa.syx"}, Port::Instrument, 0},
    // -l, --list, /L
    {"List", {"-l"}, {"/L"}, Port::Missing, 0},
    {"ListLong", {"--list"}, {"/L"}, Port::Missing, 0},
    // -i, --interval, /W
    {"Interval", {"-p", "PORT", "-i", "150", "-s", "a.syx"}, {"/DPORT", "/W150", "/Sa.syx"}, Port::Instrument, 0},
    {"IntervalTooLong", {"-i", "10001"}, {"/W10001"}, Port::Missing, 2},
    {"IntervalNotANumber", {"--interval=x"}, {"/Wx"}, Port::Missing, 2},
    {"IntervalMissing", {"-p", "PORT", "-i"}, {"/DPORT", "/W"}, Port::Missing, 2},
    // -t, --timeout, /T
    {"TimeoutLetsTheReceiveEnd", {"-p", "PORT", "-r", "in.syx", "-t", "3"}, {"/DPORT", "/Rin.syx", "/T3"},
     Port::Missing, 100},
    {"TimeoutZero", {"-t", "0"}, {"/T0"}, Port::Missing, 2},
    {"TimeoutTooLong", {"--timeout=3601"}, {"/T3601"}, Port::Missing, 2},
    // --progress, /P
    {"Progress", {"-p", "PORT", "--progress", "-s", "a.syx"}, {"/DPORT", "/P", "/Sa.syx"}, Port::Instrument, 0},
    // -r, --receive, /R
    {"ReceiveWithoutAnEnd", {"-p", "PORT", "-r", "in.syx"}, {"/DPORT", "/Rin.syx"}, Port::Missing, 2},
    {"ReceiveMissingName", {"--receive="}, {"/R"}, Port::Missing, 2},
    {"ReceiveWithSend", {"-r", "in.syx", "-s", "a.syx", "-t", "3"}, {"/Rin.syx", "/Sa.syx", "/T3"}, Port::Missing, 2},
    // -s, --send, /S: the names after the options go too, in order.
    {"SendSeveral", {"-p", "PORT", "-s", "a.syx", "b.syx"}, {"/DPORT", "/Sa.syx", "/Sb.syx"}, Port::Instrument, 0},
    {"SendLong", {"-p", "PORT", "--send=b.syx", "a.syx"}, {"/DPORT", "/Sb.syx", "/Sa.syx"}, Port::Instrument, 0},
    {"SendChecksEveryFileFirst", {"-p", "PORT", "-s", "a.syx", "none.syx"}, {"/DPORT", "/Sa.syx", "/Snone.syx"},
     Port::Missing, 5},
    {"SendMissingName", {"-p", "PORT", "-s"}, {"/DPORT", "/S"}, Port::Missing, 2},
    // -S, --request, /Q, with -r and -t: the synth's memory saved.
    {"RequestThenReceive", {"-p", "PORT", "-S", kRequest, "-r", "bank.syx", "-t", "1"},
     {"/DPORT", "/Q" + kRequest, "/Rbank.syx", "/T1"}, Port::Instrument, 0},
    {"RequestOddDigits", {"-S", "F07E", "-r", "in.syx", "-t", "3"}, {"/QF07E", "/Rin.syx", "/T3"}, Port::Missing, 2},
    {"RequestFileMissing", {"--request=none.syx", "-r", "in.syx", "-t", "3"}, {"/Qnone.syx", "/Rin.syx", "/T3"},
     Port::Missing, 2},
    // Where the menu would open, the banner comes first.
    {"RequestAtTheMenu", {"-p", "PORT", "-S", "F07E"}, {"/DPORT", "/QF07E"}, Port::Missing, 2, true},
    // -d, --monitor, /M
    {"Monitor", {"-p", "PORT", "-d", "-t", "1", "-S", kIdentityRequest},
     {"/DPORT", "/M", "/T1", "/Q" + kIdentityRequest}, Port::Instrument, 0},
    {"MonitorWithSend", {"--monitor", "-s", "a.syx"}, {"/M", "/Sa.syx"}, Port::Missing, 2},
    // --inspect, /I
    {"Inspect", {"--inspect", "clean.syx"}, {"/Iclean.syx"}, Port::Missing, 0},
    {"InspectSeveral", {"--inspect", "clean.syx", "bad.syx"}, {"/Iclean.syx", "bad.syx"}, Port::Missing, 5},
    {"InspectMissingName", {"--inspect"}, {"/I"}, Port::Missing, 2},
#ifdef HAVE_SNDFILE_IN_TESTS
    // --convert, /X /O, and --sample-number, /K
    {"Convert", {"--convert", "kick.wav", "kick.syx"}, {"/Xkick.wav", "/Okick.syx"}, Port::Missing, 0},
    {"ConvertWithSampleNumber", {"--convert", "kick.wav", "kick.syx", "--sample-number=12"},
     {"/Xkick.wav", "/Okick.syx", "/K12"}, Port::Missing, 0},
#endif
    {"ConvertWithoutTo", {"--convert", "kick.wav"}, {"/Xkick.wav"}, Port::Missing, 2},
    {"SampleNumberWithoutConvert", {"--sample-number=5"}, {"/K5"}, Port::Missing, 2},
    {"SampleNumberTooHigh", {"--convert", "kick.wav", "k.syx", "--sample-number=16384"},
     {"/Xkick.wav", "/Ok.syx", "/K16384"}, Port::Missing, 2},
    // -h, --help, /?; -V, --version, /V
    {"Help", {"-h"}, {"/?"}, Port::Missing, 0},
    {"HelpLong", {"--help"}, {"/?"}, Port::Missing, 0},
    {"Version", {"-V"}, {"/V"}, Port::Missing, 0},
    {"VersionLong", {"--version"}, {"/V"}, Port::Missing, 0},
    // -q: the menu's command line without its banner.
    {"Quiet", {"-q", "-p", "PORT"}, {"/DPORT"}, Port::Missing, 100},
};

INSTANTIATE_TEST_SUITE_P(GnuOptionsE2E, GnuTwin, ::testing::ValuesIn(kTwins),
                         [](const ::testing::TestParamInfo<Twin>& p) { return std::string(p.param.name); });

// --progress draws its line where /P does: on a terminal's standard error.
TEST(GnuOptionsE2E, ProgressDrawsOnATerminalAsSlashPDoes) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-p", "PORT", "--progress", "-i", "1500", "-s", "a.syx"},
        {"/DPORT", "/P", "/W1500", "/Sa.syx"}}) {
    SCOPED_TRACE(argsLine(args));
    emu::Instrument instrument;
    rig::TempDir dir;
    writeFixtures(dir);
    rig::Options options = inDir(dir.path());
    addPortEnvironment(instrument, options);
    rig::Program program;
    ASSERT_TRUE(program.start(withPort(args, instrument.portPath()), options));
    ASSERT_EQ(program.waitExit(20s), ExitStatus::exited(0)) << program.describe();
    // The pause after the first message leaves time for a drawing.
    EXPECT_NE(program.rawTranscript().find("Sent 40 bytes, 1 messages"), std::string::npos)
        << rig::escapeText(program.rawTranscript(), true);
  }
}

// ------------------------------------------------------------------ amidi's letters

// What an amidi user types, and what shows it was done.
struct AmidiTask {
  const char* name;
  std::vector<std::string> args;
  std::function<void(emu::Instrument&, rig::Program&)> during;  // what the instrument does meanwhile
  std::function<void(const rig::TempDir&, emu::Instrument&, rig::Program&)> check;
};

void PrintTo(const AmidiTask& t, std::ostream* out) { *out << t.name; }

class AmidiLetters : public ::testing::TestWithParam<AmidiTask> {};

TEST_P(AmidiLetters, DoWhatAmidiDoes) {
  const AmidiTask& t = GetParam();
  emu::Instrument instrument;
  instrument.setRole(rolandSynth());
  rig::TempDir dir;
  writeFixtures(dir);
  rig::Options options = inDir(dir.path());
  options.input = rig::Input::Pipe;
  options.keepInputOpen = true;
  options.separateStderr = true;
  addPortEnvironment(instrument, options);
  rig::Program program;
  ASSERT_TRUE(program.start(withPort(t.args, instrument.portPath()), options));
  if (t.during) t.during(instrument, program);
  ASSERT_EQ(program.waitExit(20s), ExitStatus::exited(0)) << program.describe() << program.stderrText();
  EXPECT_EQ(program.transcript().find(kBanner), std::string::npos) << program.transcript();
  EXPECT_EQ(program.stderrText(), "");
  t.check(dir, instrument, program);
}

// A plain dump the instrument sends once the program waits for it.
const Bytes kDump = emu::plainBank(3 * 20, 20, 9);
void dumpWhenAsked(emu::Instrument& instrument, rig::Program& program) {
  ASSERT_TRUE(program.expect(kStartDump));
  ASSERT_TRUE(instrument.send(kDump));
}

const AmidiTask kAmidiTasks[] = {
    {"ListPorts", {"-l"}, {},
     [](const rig::TempDir&, emu::Instrument&, rig::Program& p) {
       EXPECT_NE(p.transcript().find("A serial port or pseudo-terminal is given by its path"), std::string::npos);
     }},
    {"SendFiles", {"-p", "PORT", "-s", "a.syx", "b.syx"}, {},
     [](const rig::TempDir&, emu::Instrument& i, rig::Program&) {
       Bytes both = kBankA;
       both.insert(both.end(), kBankB.begin(), kBankB.end());
       EXPECT_TRUE(sameBytes(wireAfter(i, both.size()), both));
     }},
    {"ReceiveUntilQuiet", {"-p", "PORT", "-r", "dump.syx", "-t", "1"}, dumpWhenAsked,
     [](const rig::TempDir& d, emu::Instrument&, rig::Program&) {
       EXPECT_TRUE(sameBytes(rig::readFile(d / "dump.syx"), kDump));
     }},
    {"RequestThenReceive", {"-p", "PORT", "-S", kRequest, "-r", "bank.syx", "-t", "1"}, {},
     [](const rig::TempDir& d, emu::Instrument& i, rig::Program&) {
       EXPECT_EQ(i.messages().at(0).bytes, (Bytes{0xF0, 0x41, 0x00, 0x1E, 0x11, 0, 0, 0, 0, 0, 0x40, 0x40, 0xF7}));
       EXPECT_GT(e2e::sizeOf(d / "bank.syx"), 0);
     }},
    {"DumpWhatComesIn", {"-p", "PORT", "-d", "-t", "1"},
     [](emu::Instrument& i, rig::Program& p) {
       ASSERT_TRUE(p.expect("MIDI monitor on"));
       ASSERT_TRUE(i.send(kDump));
     },
     [](const rig::TempDir&, emu::Instrument&, rig::Program& p) {
       EXPECT_NE(p.transcript().find("Monitor ended: 3 SysEx messages, 60 bytes in all."), std::string::npos)
           << p.transcript();
     }},
    {"IntervalBetweenMessages", {"-p", "PORT", "-i", "150", "-s", "a.syx"}, {},
     [](const rig::TempDir&, emu::Instrument& i, rig::Program&) {
       EXPECT_TRUE(sameBytes(wireAfter(i, kBankA.size()), kBankA));
       const auto messages = i.messages();
       ASSERT_EQ(messages.size(), 2u);
       EXPECT_GE(messages[1].first - messages[0].last, 100ms);
     }},
};

INSTANTIATE_TEST_SUITE_P(GnuOptionsE2E, AmidiLetters, ::testing::ValuesIn(kAmidiTasks),
                         [](const ::testing::TestParamInfo<AmidiTask>& p) { return std::string(p.param.name); });

// ------------------------------------------------------------------ refusals

struct Refusal {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string err;   // standard error, exactly
  std::string out;   // standard output, exactly; "BANNER" for the banner and the blank line
};

void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, SayTheArgumentOnStandardErrorBeforeThePortIsTried) {
  const Refusal& c = GetParam();
  rig::TempDir dir;
  writeFixtures(dir);
  const rig::RunResult r = rig::runToEnd(withPort(c.args, kMissingPort), {}, 10000ms, inDir(dir.path()));
  EXPECT_EQ(r.status, ExitStatus::exited(c.status));
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.out, c.out == "BANNER" ? kBanner + "\n" : c.out);
}

const Refusal kRefusals[] = {
    // The issue's own examples.
    {"LowerCaseW", {"/DPORT", "/w150", "/Sp.syx"}, 2,
     "pellorin: unknown option /w150 (options are case-sensitive: /W150?)\n", ""},
    {"LowerCaseS", {"-p", "PORT", "/sbank.syx"}, 2,
     "pellorin: unknown option /sbank.syx (options are case-sensitive: /Sbank.syx?)\n", ""},
    {"UnknownLong", {"-p", "PORT", "--prot=hw:1"}, 2, "pellorin: unknown option --prot=hw:1 (--port=hw:1?)\n", ""},
    {"LongInAnotherCase", {"--Port=hw:1"}, 2,
     "pellorin: unknown option --Port=hw:1 (options are case-sensitive: --port=hw:1?)\n", ""},
    {"LongAbbreviated", {"--ver"}, 2, "pellorin: unknown option --ver (--version?)\n", ""},
    {"UnknownShort", {"-p", "PORT", "-x"}, 2, "pellorin: unknown option -x\n", ""},
    {"ShortMeantAsSlash", {"/DPORT", "-N"}, 2, "pellorin: unknown option -N (/N?)\n", ""},
    {"ShortInAnotherCase", {"-L"}, 2, "pellorin: unknown option -L (options are case-sensitive: -l?)\n", ""},
    {"NoValueTaken", {"--sds=1"}, 2, "pellorin: unknown option --sds=1 (--sds takes no value)\n", ""},
    {"UnknownLetterInAWord", {"-lz"}, 2, "pellorin: unknown option -lz\n", ""},
    {"ANameNothingTakes", {"-p", "PORT", "bank.syx"}, 2, "pellorin: unknown argument bank.syx\n", ""},
    {"PortNameAfterMonitor", {"-d", "hw:0,0,0"}, 2, "pellorin: unknown argument hw:0,0,0 (-p hw:0,0,0?)\n", ""},
    {"NewerSlashOptionWithAName", {"/DPORT", "/T3", "bank.syx"}, 2, "pellorin: unknown argument bank.syx\n", ""},
    // Before the help and the version: the unknown option may have been
    // meant to change them.
    {"BeforeTheHelp", {"--help", "-x"}, 2, "pellorin: unknown option -x\n", ""},
    // Without "--" a name that starts with "-" is an option.
    {"DashNameWithoutEnd", {"-p", "PORT", "-s", "a.syx", "-b.syx"}, 2, "pellorin: unknown option -b.syx\n", ""},
    // A space after the letter.
    {"SpaceAfterS", {"/S", "bank.syx"}, 2, "pellorin: no space between /S and its value: /Sbank.syx, or -s bank.syx\n",
     "BANNER"},
    {"SpaceAfterD", {"/D", "hw:0,0,0"}, 2,
     "pellorin: no space between /D and its value: /Dhw:0,0,0, or -p hw:0,0,0\n", "BANNER"},
    {"SpaceAfterK", {"/Xkick.wav", "/Okick.syx", "/K", "12"}, 2,
     "pellorin: no space between /K and its value: /K12, or --sample-number 12\n", "BANNER"},
    // A GNU command line's messages all go to standard error.
    {"MissingValue", {"-p", "PORT", "--send"}, 2, "ERROR: /S needs a file name!\n", ""},
    {"MissingPortName", {"-p"}, 2, "ERROR: -p needs a MIDI port name!\n", ""},
};

INSTANTIATE_TEST_SUITE_P(GnuOptionsE2E, Refusals, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& p) { return std::string(p.param.name); });

// ------------------------------------------------------------------ the file tools' errors

// The error lines of --inspect, --convert and --split: on standard error in
// a GNU-style command line, so `pellorin ... >/dev/null` still shows them,
// and on standard output after the banner in the /X form, where they have
// always been; the same status either way.
struct FileToolError {
  const char* name;
  std::vector<std::string> gnu;
  std::vector<std::string> x;  // empty: the tool has no /X form
  int status;
  std::string line;            // the error line, exactly
  std::string result = "";     // a line of the result that stays on standard output, if any
};

void PrintTo(const FileToolError& e, std::ostream* out) { *out << e.name; }

class FileToolErrors : public ::testing::TestWithParam<FileToolError> {};

TEST_P(FileToolErrors, GoToStandardErrorInAGnuCommandLine) {
  const FileToolError& c = GetParam();
  rig::TempDir dir;
  writeFixtures(dir);
  const rig::RunResult gnu = rig::runToEnd(c.gnu, {}, 10000ms, inDir(dir.path()));
  EXPECT_EQ(gnu.status, ExitStatus::exited(c.status));
  EXPECT_EQ(gnu.err, c.line);
  if (c.result.empty()) {
    EXPECT_EQ(gnu.out, "");
  } else {
    EXPECT_EQ(gnu.out.find(c.line), std::string::npos) << gnu.out;
    EXPECT_NE(gnu.out.find(c.result), std::string::npos) << gnu.out;
  }
  if (c.x.empty()) return;
  const rig::RunResult x = rig::runToEnd(c.x, {}, 10000ms, inDir(dir.path()));
  EXPECT_EQ(x.status, ExitStatus::exited(c.status));
  EXPECT_EQ(x.out, kBanner + c.line);
  EXPECT_EQ(x.err, "");
}

const FileToolError kFileToolErrors[] = {
    {"InspectMissing", {"--inspect", "missing.syx"}, {"/Imissing.syx"}, 5,
     "ERROR: Can't read missing.syx: No such file or directory\n"},
    // The summary of the file that was read stays the result on standard output.
    {"InspectListMissing", {"--inspect", "clean.syx", "missing.syx", "--list"}, {}, 5,
     "ERROR: Can't read missing.syx: No such file or directory\n", "\nDump file clean.syx: 104 bytes.\n"},
    {"SplitMissing", {"--split", "out", "missing.syx"}, {}, 5,
     "pellorin: can't read missing.syx: No such file or directory; nothing was split\n"},
#ifdef HAVE_SNDFILE_IN_TESTS
    {"ConvertMissing", {"--convert", "missing.wav", "out.syx"}, {"/Xmissing.wav", "/Oout.syx"}, 5,
     "ERROR: Can't read missing.wav: No such file or directory\n"},
    {"SyxToWavWithoutASample", {"--convert", "a.syx", "out.wav"}, {"/Xa.syx", "/Oout.wav"}, 5,
     "ERROR: There is no Sample Dump in a.syx, only 2 other SysEx messages!\n"},
    {"WavToSyxUnwritable", {"--convert", "kick.wav", "nodir/kick.syx"}, {"/Xkick.wav", "/Onodir/kick.syx"}, 5,
     "ERROR: Can't write nodir/kick.syx!\n"},
#endif
};

INSTANTIATE_TEST_SUITE_P(GnuOptionsE2E, FileToolErrors, ::testing::ValuesIn(kFileToolErrors),
                         [](const ::testing::TestParamInfo<FileToolError>& p) { return std::string(p.param.name); });

// A command line of only the first options (/D /H /N) ignores what it does
// not know, as it always has, and says so, one line for each.
TEST(GnuOptionsE2E, AnOldCommandLineIgnoresWithAWarning) {
  const rig::RunResult r = rig::runToEnd({kNoPort, "/dMIDI1", "/H11E", "bank.syx", "/N"});
  EXPECT_EQ(r.status, ExitStatus::exited(100));
  const std::string warnings =
      "pellorin: ignoring /dMIDI1 (options are case-sensitive: /DMIDI1?)\npellorin: ignoring bank.syx\n";
  ASSERT_EQ(r.err.substr(0, warnings.size()), warnings);
  // Then the one line of the port that did not open, and the original text.
  EXPECT_EQ(r.err.find('\n', warnings.size()), r.err.size() - 1) << r.err;
  EXPECT_EQ(r.out.rfind(kBanner + "\nERROR: " + kMissingPort + " MIDI driver didn't open!\n", 0), 0u) << r.out;
}

// "--" ends the options: a name that starts with "-" is a file after it.
TEST(GnuOptionsE2E, DoubleDashEndsTheOptions) {
  rig::TempDir dir;
  writeFixtures(dir);
  // The files are checked and found, so the run reaches the missing port.
  rig::RunResult r = rig::runToEnd({"-p", kMissingPort, "-s", "a.syx", "--", "-b.syx"}, {}, 10000ms, inDir(dir.path()));
  EXPECT_EQ(r.status, ExitStatus::exited(100)) << r.out << r.err;
  // A name after "--" that is not there is a file that cannot be read, not
  // an option.
  r = rig::runToEnd({"-p", kMissingPort, "-s", "a.syx", "--", "/Sb.syx"}, {}, 10000ms, inDir(dir.path()));
  EXPECT_EQ(r.status, ExitStatus::exited(5));
  EXPECT_EQ(r.err, "ERROR: Can't read /Sb.syx: No such file or directory\n");
}

// A file given by its full path after -s is a file, though it starts with
// "/" as the original options do.
TEST(GnuOptionsE2E, FullPathsAfterSendAreFiles) {
  emu::Instrument instrument;
  rig::TempDir dir;
  writeFixtures(dir);
  rig::Options options = inDir(dir.path());
  addPortEnvironment(instrument, options);
  const rig::RunResult r = rig::runToEnd(
      {"-p", instrument.portPath(), "-s", (dir / "a.syx").string(), (dir / "b.syx").string()}, {}, 20000ms, options);
  EXPECT_EQ(r.status, ExitStatus::exited(0)) << r.out << r.err;
  Bytes both = kBankA;
  both.insert(both.end(), kBankB.begin(), kBankB.end());
  EXPECT_TRUE(sameBytes(wireAfter(instrument, both.size()), both));
}

// `pellorin -l | ...` and `pellorin --inspect ... | ...` give only their
// own lines.
TEST(GnuOptionsE2E, OneJobCommandLinesGiveOnlyTheirOwnLines) {
  rig::TempDir dir;
  writeFixtures(dir);
  const rig::RunResult list = rig::runToEnd({"-l"});
  EXPECT_EQ(list.status, ExitStatus::exited(0));
  EXPECT_EQ(list.out, rig::runToEnd({"/L"}).out.substr(kBanner.size()));
  const rig::RunResult inspect = rig::runToEnd({"--inspect", "clean.syx"}, {}, 10000ms, inDir(dir.path()));
  EXPECT_EQ(inspect.out.rfind("\nDump file clean.syx: ", 0), 0u) << inspect.out;
  EXPECT_EQ(inspect.err, "");
}

}  // namespace
