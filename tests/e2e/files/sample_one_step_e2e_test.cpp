// A sample moved in one command under the Sample Dump handshake, through
// the real binary against the emulated sampler, on both port kinds:
// "--sds --receive kick.wav" (-r, /R) takes the Sample Dump and writes the
// very WAV file that /X makes of it, keeping the dump only with
// --keep-syx; "--sds --send kick.wav" (-s, /S) sends the very bytes that /X
// makes of the WAV file. A failure of either half leaves no file and exits
// 5. Without the handshake a .wav receive is refused before the port is
// tried. And the word that the whole dump has come, at the menu without /P,
// under either handshake, and not in the one-shot, which ends there.
#include "e2e_support.h"
#include "wave_files.h"

#include "emulator/roland_format.h"
#include "emulator/sds_format.h"
#include "emulator/sds_sampler.h"

#include <chrono>
#include <filesystem>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using emu::Bytes;
using rig::ExitStatus;
using namespace e2e;

std::set<std::string> filesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// /X of `from` into `to`, both in `dir`: what one step must give.
::testing::AssertionResult convert(const rig::TempDir& dir, const std::string& from, const std::string& to) {
  const rig::RunResult r = runWithoutPort({"/X" + from, "/O" + to}, inDir(dir.path()));
  if (r.status == ExitStatus::exited(0)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "/X" << from << " /O" << to << ": " << r.out;
}

// The one-shot run: the port, the options, a script's input.
::testing::AssertionResult startRun(Session& s, const std::vector<std::string>& options, const std::string& input,
                                    const fs::path& tmp) {
  std::vector<std::string> args = {s.instrument.portOption()};
  args.insert(args.end(), options.begin(), options.end());
  rig::Options run;
  run.cwd = s.dir.path();
  run.input = rig::Input::Pipe;
  run.inputBytes = input;
  run.separateStderr = true;
  run.env = {"TMPDIR=" + tmp.string()};
  addPortEnvironment(s.instrument, run);
  return s.program.start(args, run);
}

// 250 words of 16 bits at 48 kHz: seven data packets.
constexpr size_t kWords = 250;
constexpr size_t kPackets = 7;
constexpr uint16_t kWave = 5;
const std::string kConvertedDump = "Converted Sample Dump: 250 samples of 16 bits at 48000 Hz, into kick.wav.\n";

emu::sds::Sample theSample() {
  emu::sds::Sample sample = emu::sds::makeSample(kWords, 16, 17);
  sample.wave = kWave;
  return sample;
}

// The spellings of the one-step commands: GNU (no banner) and /X.
struct Spelling {
  std::vector<std::string> sds;  // the handshake
  std::string receive;           // the receive option, joined to its value ("" for a separate word)
  std::string send;
  bool banner;
};
const Spelling kGnu = {{"--sds"}, "--receive=", "-s", false};
const Spelling kShort = {{"--sds"}, "-r", "--send=", false};
const Spelling kSlash = {{"/H2"}, "/R", "/S", true};

std::vector<std::string> with(const Spelling& sp, const std::string& option, const std::string& file,
                              std::vector<std::string> more = {}) {
  std::vector<std::string> args = sp.sds;
  if (option == "-r" || option == "-s") {
    args.push_back(option);
    args.push_back(file);
  } else {
    args.push_back(option + file);
  }
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// ------------------------------------------------------------------ receive

struct ReceiveCase {
  std::string name;
  Spelling spelling;
  bool keepSyx;
  std::vector<emu::SdsDumpFault> faults;  // a Cancel makes the receive half fail
  bool conversionFails;                   // kick.wav a link to nowhere the conversion can write
};

void PrintTo(const ReceiveCase& c, std::ostream* out) { *out << c.name; }

class ReceiveWav : public CasesOverPortKinds<ReceiveCase> {};

TEST_P(ReceiveWav, GivesTheWavThatXMakesOfTheDumpOrNoFileAtAll) {
  const ReceiveCase& c = testCase();
  Session s(portKind());
  rig::TempDir tmp;
  auto sampler = std::make_shared<emu::SdsSampler>();
  emu::sds::Sample sample = theSample();
  sampler->setSample(sample);
  sampler->setDumpFaults(c.faults);
  s.instrument.setRole(sampler);
  if (c.conversionFails) fs::create_symlink("no/such/dir/kick.wav", s.dir / "kick.wav");
  const std::set<std::string> before = filesIn(s.dir.path());

  std::vector<std::string> more;
  if (c.keepSyx) more.push_back("--keep-syx");
  ASSERT_TRUE(startRun(s, with(c.spelling, c.spelling.receive, "kick.wav", more), std::to_string(kWave) + "\n",
                       tmp.path()));
  const bool fails = !c.faults.empty() || c.conversionFails;
  EXPECT_EQ(s.program.waitExit(20s), ExitStatus::exited(fails ? 5 : 0)) << s.program.describe();
  EXPECT_EQ(sampler->dumpRequests(), std::vector<uint16_t>{kWave});

  const std::string opening = (c.spelling.banner ? kBanner : "") + kSavePrompt + "kick.wav\n" + kWavePrompt +
                              std::to_string(kWave) + "\n" + kRequesting + kReceiving;
  const Bytes dump = emu::joinMessages(emu::sds::dumpMessages(sample));
  if (fails) {
    EXPECT_EQ(filesIn(s.dir.path()), before) << "a failed half left a file";
    if (!c.faults.empty())
      EXPECT_EQ(s.program.transcript(), opening + "ERROR: MIDI unit aborted the dump!\n");
    else
      EXPECT_EQ(s.program.transcript(),
                opening + "Received complete. " + std::to_string(dump.size()) + " bytes received.\n" +
                    "ERROR: Can't write kick.wav!\n");
    return;
  }
  // The one-shot ends at the last packet by itself: no key is asked for.
  EXPECT_EQ(s.program.transcript(), opening + "Received complete. " + std::to_string(dump.size()) +
                                        " bytes received.\n" + kConvertedDump +
                                        (c.keepSyx ? "The Sample Dump is kept in kick.syx.\n" : ""));
  EXPECT_EQ(s.program.stderrText(), "");
  EXPECT_EQ(filesIn(s.dir.path()),
            (c.keepSyx ? std::set<std::string>{"kick.wav", "kick.syx"} : std::set<std::string>{"kick.wav"}));
  rig::TempDir ref;
  ref.write("dump.syx", asText(dump));
  ASSERT_TRUE(convert(ref, "dump.syx", "kick.wav"));
  const std::string made = ref.read("kick.wav");
  EXPECT_TRUE(sameBytes(s.dir.read("kick.wav"), Bytes(made.begin(), made.end())))
      << "the WAV file is not the one /X makes of the dump";
  if (c.keepSyx) {
    EXPECT_TRUE(sameBytes(s.dir.read("kick.syx"), dump));
  }
}

INSTANTIATE_TEST_SUITE_P(
    SampleOneStepE2E, ReceiveWav,
    onBothPortKinds(::testing::Values(
        ReceiveCase{"Gnu", kGnu, false, {}, false}, ReceiveCase{"ShortKeepingTheDump", kShort, true, {}, false},
        ReceiveCase{"Slash", kSlash, false, {}, false},
        ReceiveCase{"SamplerCancels", kGnu, true, {{3, emu::SdsDumpFault::Cancel}}, false},
        ReceiveCase{"ConversionFails", kGnu, true, {}, true})),
    CaseAndPortKindName());

// ------------------------------------------------------------------ send

#ifdef HAVE_SNDFILE_IN_TESTS

struct SendCase {
  std::string name;
  Spelling spelling;
  int channels;  // 2: the conversion half fails
  std::vector<emu::SdsReceiveFault> faults;  // a Cancel makes the send half fail
};

void PrintTo(const SendCase& c, std::ostream* out) { *out << c.name; }

class SendWav : public CasesOverPortKinds<SendCase> {};

TEST_P(SendWav, SendsTheBytesThatXMakesOfTheWavOrNothing) {
  const SendCase& c = testCase();
  Session s(portKind());
  rig::TempDir tmp;
  auto sampler = std::make_shared<emu::SdsSampler>();
  sampler->setReceiveFaults(c.faults);
  s.instrument.setRole(sampler);
  wavefile::Wave wave;
  wave.rate = 44100;
  wave.channels = c.channels;
  wave.subtype = SF_FORMAT_PCM_16;
  wave.frames = wavefile::someSamples(kWords * static_cast<size_t>(c.channels), 16, 3);
  ASSERT_TRUE(wavefile::writeWav(s.dir / "kick.wav", wave));

  ASSERT_TRUE(startRun(s, with(c.spelling, c.spelling.send, "kick.wav"), "", tmp.path()));
  const bool fails = c.channels != 1 || !c.faults.empty();
  EXPECT_EQ(s.program.waitExit(20s), ExitStatus::exited(fails ? 5 : 0)) << s.program.describe();
  EXPECT_EQ(filesIn(s.dir.path()), std::set<std::string>{"kick.wav"});
  EXPECT_TRUE(filesIn(tmp.path()).empty()) << "the temporary Sample Dump is left";

  const std::string opening = (c.spelling.banner ? kBanner : "") + kSendPrompt + "kick.wav\n";
  const std::string transcript = s.program.transcript();
  if (c.channels != 1) {
    EXPECT_EQ(transcript, opening + "ERROR: A Sample Dump holds one channel; this file has more: kick.wav!\n");
    EXPECT_TRUE(s.instrument.received().empty()) << "bytes went out of a WAV that did not convert";
    return;
  }
  rig::TempDir ref;
  rig::writeFile(ref / "kick.wav", s.dir.read("kick.wav"));
  ASSERT_TRUE(convert(ref, "kick.wav", "kick.syx"));
  const std::string wanted = ref.read("kick.syx");
  const Bytes expected(wanted.begin(), wanted.end());
  const std::regex converted(
      "Converted kick\\.wav: 250 samples of 16 bits at 44100 Hz, into " + tmp.path().string() +
      "/\\.pellorin-kick\\.wav-[A-Za-z0-9]{6}\\.syx\\.\n");
  ASSERT_EQ(transcript.rfind(opening, 0), 0u) << transcript;
  const std::string rest = transcript.substr(opening.size());
  std::smatch line;
  ASSERT_TRUE(std::regex_search(rest, line, converted, std::regex_constants::match_continuous)) << transcript;
  const std::string after = rest.substr(static_cast<size_t>(line.length()));
  if (!c.faults.empty()) {
    EXPECT_EQ(after, kSending + "ERROR: MIDI unit aborted the send!\n");
    return;
  }
  EXPECT_EQ(after, kSending + sendComplete(expected.size()));
  EXPECT_TRUE(sameBytes(wireAfter(s.instrument, expected.size()), expected))
      << "the bytes sent are not the Sample Dump /X makes of the WAV file";
  EXPECT_EQ(sampler->heldPackets().size(), (kWords + 39) / 40);
}

INSTANTIATE_TEST_SUITE_P(SampleOneStepE2E, SendWav,
                         onBothPortKinds(::testing::Values(
                             SendCase{"Gnu", kGnu, 1, {}}, SendCase{"Long", kShort, 1, {}},
                             SendCase{"Slash", kSlash, 1, {}}, SendCase{"ConversionFails", kGnu, 2, {}},
                             SendCase{"SamplerCancels", kGnu, 1, {{2, emu::SdsReceiveFault::Cancel}}})),
                         CaseAndPortKindName());

#endif  // HAVE_SNDFILE_IN_TESTS

// ------------------------------------------------------------------ refusals

// A .wav receive without the Sample Dump handshake is refused before the
// port is tried (which would end with 100), and so is --keep-syx where no
// WAV file is received.
TEST(SampleOneStepE2E, WavReceiveWithoutTheSampleDumpHandshakeIsRefusedBeforeThePort) {
  const std::string wavNeedsSds =
      "ERROR: kick.wav is a WAV file: receiving a sample into it takes the Sample Dump handshake (--sds, /H2)!\n";
  const std::string keepNeedsWav =
      "ERROR: --keep-syx goes with the receive of a WAV file: --sds --receive kick.wav --keep-syx keeps kick.syx "
      "beside it!\n";
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
  };
  const Case cases[] = {
      {{"-r", "kick.wav", "-t", "3"}, "", wavNeedsSds},
      {{"--roland", "--receive=kick.wav"}, "", wavNeedsSds},
      {{"/H11E", "/Rkick.wav"}, kBanner + "\n" + wavNeedsSds, ""},
      {{"/Rkick.WAV", "/T3"}, kBanner + "\n" + std::string(wavNeedsSds).replace(7, 8, "kick.WAV"), ""},
      {{"--sds", "-r", "kick.syx", "--keep-syx"}, "", keepNeedsWav},
      {{"--sds", "-s", "kick.wav", "--keep-syx"}, "", keepNeedsWav},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(argsLine(c.args));
    rig::TempDir dir;
    dir.write("kick.wav", "RIFF....WAVEfmt ");
    const rig::RunResult r = runWithoutPort(c.args, inDir(dir.path()));
    EXPECT_EQ(r.status, ExitStatus::exited(2));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"kick.wav"});
  }
}

// Without the Sample Dump handshake a WAV file sent stays refused, as the
// help says: its bytes mean nothing on the wire.
TEST(SampleOneStepE2E, WavSendWithoutTheSampleDumpHandshakeStaysRefused) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-s", "kick.wav"}, std::vector<std::string>{"--roland", "-s", "kick.wav"}}) {
    SCOPED_TRACE(argsLine(args));
    rig::TempDir dir;
    dir.write("kick.wav", "RIFF....WAVEfmt ");
    const rig::RunResult r = runWithoutPort(args, inDir(dir.path()));
    EXPECT_EQ(r.status, ExitStatus::exited(5));
    EXPECT_EQ(r.err, "pellorin: kick.wav is a WAV file: convert it with --convert kick.wav kick.syx\n");
  }
}

// ------------------------------------------------------------------ the dump's end

struct EndCase {
  std::string name;
  bool sampleDump;  // else Roland
  bool menu;        // else the one-shot /R
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class DumpEndWords : public CasesOverPortKinds<EndCase> {};

constexpr uint8_t kModel = 0x1E;

// At the menu, the line comes once when the dump is whole, before any key,
// and the key then finishes as always; the one-shot ends there by itself
// without the line (no key would ever be read).
TEST_P(DumpEndWords, SaidOnceWhenTheWholeDumpHasComeWithoutProgress) {
  const EndCase& c = testCase();
  Session s(portKind());
  const std::vector<std::string> handshake = {c.sampleDump ? "/H2" : "/H11E"};
  Bytes expected;
  std::string ended;
  std::shared_ptr<emu::SdsSampler> sds;
  std::shared_ptr<emu::RolandSampler> roland;
  if (c.sampleDump) {
    sds = std::make_shared<emu::SdsSampler>();
    emu::sds::Sample sample = theSample();
    sds->setSample(sample);
    s.instrument.setRole(sds);
    expected = emu::joinMessages(emu::sds::dumpMessages(sample));
    ended = "The whole sample has come (7 packets). Press a key to finish.\n";
  } else {
    roland = std::make_shared<emu::RolandSampler>();
    roland->setModel(kModel);
    s.instrument.setRole(roland);
    expected = emu::joinMessages(emu::roland::dumpMessages(kModel, emu::rolandPatchBank(3, 21)));
    ended = "The instrument says the dump is over (EOD). Press a key to finish.\n";
  }
  auto dumpIt = [&] {
    if (c.sampleDump) return sds->waitForDumps(1, rig::scaled(10000ms));
    auto done = roland->dump(emu::rolandPatchBank(3, 21));
    return done.wait_for(rig::scaled(10000ms)) == std::future_status::ready;
  };

  if (!c.menu) {
    std::vector<std::string> args = handshake;
    args.push_back("/Rbank.syx");
    ASSERT_TRUE(startRun(s, args, c.sampleDump ? "5\n" : "", s.dir.path()));
    const std::string asked = kBanner + kSavePrompt + "bank.syx\n" +
                              (c.sampleDump ? kWavePrompt + "5\n" + kRequesting : kStartDump);
    ASSERT_TRUE(s.program.expectExact(asked));
    ASSERT_TRUE(dumpIt());
    EXPECT_EQ(s.program.waitExit(10s), ExitStatus::exited(0)) << s.program.describe();
    EXPECT_EQ(s.program.transcript(), asked + kReceiving + receivedComplete(expected.size(), "bank.syx"));
    EXPECT_TRUE(sameBytes(s.dir.read("bank.syx"), expected));
    return;
  }
  ASSERT_TRUE(s.start(handshake));
  if (c.sampleDump) ASSERT_TRUE(requestWave(s.program, "bank.syx", "5"));
  else ASSERT_TRUE(beginReceive(s.program, "bank.syx"));
  ASSERT_TRUE(dumpIt());
  // Said when it came, with no key pressed; then nothing more until the key.
  ASSERT_TRUE(s.program.expectExact(kReceiving + ended));
  EXPECT_TRUE(s.program.expectNoMoreOutput(rig::Millis{300}));
  s.program.pressKeys(" ");
  EXPECT_TRUE(s.program.expectExact(receivedComplete(expected.size(), "bank.syx") + kMenu));
  EXPECT_TRUE(sameBytes(s.dir.read("bank.syx"), expected));
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));
}

INSTANTIATE_TEST_SUITE_P(SampleOneStepE2E, DumpEndWords,
                         onBothPortKinds(::testing::Values(EndCase{"SampleDumpAtTheMenu", true, true},
                                                           EndCase{"RolandAtTheMenu", false, true},
                                                           EndCase{"SampleDumpOneShot", true, false},
                                                           EndCase{"RolandOneShot", false, false})),
                         CaseAndPortKindName());

}  // namespace
