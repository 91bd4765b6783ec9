// A handshaked receive through the real binary acknowledges only what it
// has checked: the instrument's own abort (Roland RJC, Sample Dump CANCEL)
// ends the receive as failed at once and is never kept or answered; a
// message that fails the check (a wrong Roland checksum, a Sample Dump
// packet of the wrong length or cut by a status byte) is asked for again
// and taken out of the file, its resend kept once; one that never comes
// again fails the receive. A one-shot receive ends by itself in every case,
// without a terminal or a quiet time. An old file stays as it was after a
// failure, and a new one is not left.
#include "e2e_support.h"
#include "emulator/sds_sampler.h"

#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using emu::Bytes;
using rig::ExitStatus;
using namespace e2e;
namespace fs = std::filesystem;

constexpr uint8_t kModel = 0x10;
constexpr uint16_t kWave = 5;
constexpr size_t kRolandPackets = 4;  // WSD, four DATs, EOD
constexpr size_t kSamplePackets = 5;

const std::string kOldFile = "the old bank";
const std::string kUnitAborted = "ERROR: MIDI unit aborted the dump!\n";
const std::string kChecksumNotResent =
    "ERROR: A message failed its checksum and was not sent again! Receive is aborted.\n";
const std::string kShapeNotResent =
    "ERROR: A message came cut short or of the wrong length and was not sent again! Receive is aborted.\n";

enum class Protocol { Roland, SampleDump };

// What the instrument does wrong at message `at` (Roland: 0 is the WSD;
// Sample Dump: 0 is the first data packet).
enum class Fault { None, Abort, BadChecksum, Short, Cut };

struct Case {
  const char* name;
  Protocol protocol;
  Fault fault;
  size_t at;
  bool resends;  // a damaged message is sent again after ERR or NAK
  bool oldFile;  // the receive goes over an existing file
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

bool fails(const Case& c) { return c.fault == Fault::Abort || (c.fault != Fault::None && !c.resends); }

// The line that ends a failed receive.
std::string failureLine(const Case& c) {
  if (c.fault == Fault::Abort) return kUnitAborted;
  return c.fault == Fault::BadChecksum ? kChecksumNotResent : kShapeNotResent;
}

std::vector<Bytes> rolandDump() { return emu::roland::dumpMessages(kModel, emu::rolandPatchBank(kRolandPackets, 21)); }

emu::sds::Sample sampleOf() {
  emu::sds::Sample sample = emu::sds::makeSample(kSamplePackets * 40 - 7, 16, 41);
  sample.wave = kWave;
  return sample;
}

// What a receiver that checks what it acknowledges answers, in order: an
// ACK for each message kept (Sample Dump: carrying the count of ACKs before
// it), ERR or NAK (with the packet's own number) for a damaged one, and,
// when the next message comes in place of the damaged one, its own abort
// (when nothing comes, nothing).
// The instrument's abort gets nothing.
std::vector<Bytes> answersOfACheckingReceiver(const Case& c) {
  std::vector<Bytes> out;
  if (c.protocol == Protocol::Roland) {
    const auto answer = [](uint8_t command) { return emu::roland::handshake(command, kModel); };
    for (size_t i = 0; i < rolandDump().size(); ++i) {
      if (i == c.at && c.fault == Fault::Abort) return out;
      if (i == c.at && c.fault != Fault::None) {
        out.push_back(answer(emu::roland::kERR));
        if (!c.resends) {
          if (i + 1 < rolandDump().size()) out.push_back(answer(emu::roland::kRJC));
          return out;
        }
      }
      out.push_back(answer(emu::roland::kACK));
    }
    return out;
  }
  uint8_t acks = 0;
  const auto ack = [&] { out.push_back(emu::sds::handshake(emu::sds::kAck, acks++)); };
  ack();  // the header
  for (size_t p = 0; p < kSamplePackets; ++p) {
    const auto number = static_cast<uint8_t>(p);
    if (p == c.at && c.fault == Fault::Abort) return out;
    if (p == c.at && c.fault != Fault::None) {
      out.push_back(emu::sds::handshake(emu::sds::kNak, number));
      if (!c.resends) {
        if (p + 1 < kSamplePackets) out.push_back(emu::sds::handshake(emu::sds::kCancel, acks));
        return out;
      }
    }
    ack();
  }
  return out;
}

std::vector<std::string> hexLines(const std::vector<Bytes>& messages) {
  std::vector<std::string> out;
  for (const Bytes& m : messages) out.push_back(emu::hex(m));
  return out;
}

// Names every entry of the directory but the receive's own file.
std::vector<std::string> strayFiles(const fs::path& dir, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename() != name) out.push_back(entry.path().filename().string());
  return out;
}

class HandshakeReceiveCheckE2E : public CasesOverPortKinds<Case> {};

// /R with a script's input that has ended and no /T: nothing but the dump
// itself can end the receive.
TEST_P(HandshakeReceiveCheckE2E, OneShotEndsTruthfullyByItself) {
  const Case& c = testCase();
  Session s(portKind());
  const std::string name = "dump.syx";
  if (c.oldFile) s.dir.write(name, kOldFile);
  rig::Options options;
  options.input = rig::Input::Pipe;
  options.separateStderr = true;
  options.cwd = s.dir.path();
  addPortEnvironment(s.instrument, options);

  Bytes expected;
  std::string dialog = kSavePrompt + name + "\n";
  std::shared_ptr<emu::RolandSampler> roland;
  std::shared_ptr<emu::SdsSampler> sampler;
  if (c.protocol == Protocol::Roland) {
    emu::RolandConfig config = rolandModel(kModel);
    config.resendOnErr = c.resends;
    roland = std::make_shared<emu::RolandSampler>(config);
    if (c.fault == Fault::Abort) roland->setDumpFaults({{c.at, emu::DumpFault::Rjc}});
    if (c.fault == Fault::BadChecksum) roland->setDumpFaults({{c.at, emu::DumpFault::BadChecksum}});
    s.instrument.setRole(roland);
    expected = emu::joinMessages(rolandDump());
    dialog += kStartDump;
    ASSERT_TRUE(s.program.start({s.instrument.portOption(), "/H110", "/R" + name}, options));
  } else {
    emu::SdsConfig config;
    config.resendOnNak = c.resends;
    sampler = std::make_shared<emu::SdsSampler>(config);
    emu::sds::Sample sample = sampleOf();
    sampler->setSample(sample);
    const auto kind = c.fault == Fault::Abort    ? emu::SdsDumpFault::Cancel
                      : c.fault == Fault::Short  ? emu::SdsDumpFault::Short
                      : c.fault == Fault::Cut    ? emu::SdsDumpFault::Cut
                                                 : emu::SdsDumpFault::Corrupt;
    if (c.fault != Fault::None) sampler->setDumpFaults({{c.at, kind}});
    s.instrument.setRole(sampler);
    expected = emu::joinMessages(emu::sds::dumpMessages(sample));
    dialog += kWavePrompt + std::to_string(kWave) + "\n" + kRequesting;
    options.inputBytes = std::to_string(kWave) + "\n";
    ASSERT_TRUE(s.program.start({s.instrument.portOption(), "/H2", "/R" + name}, options));
  }
  ASSERT_TRUE(s.program.expectExact(kBanner + dialog));
  if (roland) {
    auto done = roland->dump(emu::rolandPatchBank(kRolandPackets, 21));
    ASSERT_EQ(done.wait_for(rig::scaled(10000ms)), std::future_status::ready);
  } else {
    ASSERT_TRUE(sampler->waitForDumps(1, rig::scaled(10000ms)));
  }

  // A message refused at the end, with nothing after it, is waited for as
  // long as a sender gets to answer (15 s).
  const auto status = s.program.waitExit(rig::scaled(25000ms));
  ASSERT_TRUE(status.has_value()) << "the receive did not end by itself: " << s.program.describe();
  // The dump began only if a message was kept before the fault.
  const bool began = !(c.protocol == Protocol::Roland && c.fault == Fault::Abort && c.at == 0);
  const std::string dump = (began ? kReceiving : "") + (c.fault == Fault::Cut ? kUnexpectedStatus : "");
  if (fails(c)) {
    EXPECT_EQ(*status, ExitStatus::exited(5));
    EXPECT_EQ(s.program.since({}), kBanner + dialog + dump + failureLine(c));
    if (c.oldFile) {
      EXPECT_EQ(s.dir.read(name), kOldFile) << "the old file stays as it was";
    } else {
      EXPECT_FALSE(fs::exists(s.dir / name)) << "a failed receive leaves no new file";
    }
  } else {
    EXPECT_EQ(*status, ExitStatus::exited(0));
    EXPECT_EQ(s.program.since({}), kBanner + dialog + dump + receivedComplete(expected.size(), name));
    EXPECT_TRUE(sameBytes(s.dir.read(name), expected)) << "each message once, in order, none damaged";
  }
  EXPECT_EQ(strayFiles(s.dir.path(), name), std::vector<std::string>{}) << "a temporary file is left";

  std::vector<Bytes> heard = s.heard();
  if (sampler) {
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.front(), emu::sds::request(kWave));
    heard.erase(heard.begin());
  }
  EXPECT_EQ(hexLines(heard), hexLines(answersOfACheckingReceiver(c)))
      << "what the program answered: never the instrument's abort, never a damaged message";
}

const Case kCases[] = {
    {"RolandWholeDump", Protocol::Roland, Fault::None, 0, true, true},
    {"RolandRjcAfterThreeMessages", Protocol::Roland, Fault::Abort, 3, true, true},
    {"RolandRjcInPlaceOfTheWsd", Protocol::Roland, Fault::Abort, 0, true, false},
    {"RolandBadChecksumSentAgain", Protocol::Roland, Fault::BadChecksum, 2, true, false},
    {"RolandBadChecksumNotSentAgain", Protocol::Roland, Fault::BadChecksum, 2, false, true},
    {"RolandEodInPlaceOfABadMessagesResend", Protocol::Roland, Fault::BadChecksum, kRolandPackets, false, false},
    {"SampleDumpCancelAfterTwoPackets", Protocol::SampleDump, Fault::Abort, 2, true, false},
    {"SampleDumpShortPacketSentAgain", Protocol::SampleDump, Fault::Short, 1, true, true},
    {"SampleDumpCutPacketSentAgain", Protocol::SampleDump, Fault::Cut, 3, true, false},
    {"SampleDumpShortPacketNotSentAgain", Protocol::SampleDump, Fault::Short, 1, false, true},
    {"SampleDumpCutLastPacketNotSentAgain", Protocol::SampleDump, Fault::Cut, kSamplePackets - 1, false, false},
    {"SampleDumpBadChecksumNotSentAgain", Protocol::SampleDump, Fault::BadChecksum, 0, false, false},
};

INSTANTIATE_TEST_SUITE_P(Faults, HandshakeReceiveCheckE2E, onBothPortKinds(::testing::ValuesIn(kCases)),
                         CaseAndPortKindName{});

}  // namespace

namespace {

using namespace std::chrono_literals;
using emu::Bytes;
using rig::ExitStatus;
using namespace e2e;
namespace fs = std::filesystem;

// At the menu the abort ends the receive as it does a /R: the line at once,
// and the key that follows only brings the menu back, with no file and no
// "Received complete".
class HandshakeReceiveAbortAtTheMenuE2E : public ::testing::TestWithParam<PortKind> {};

TEST_P(HandshakeReceiveAbortAtTheMenuE2E, TheKeyAfterTheAbortCompletesNothing) {
  for (const bool sampleDump : {false, true}) {
    SCOPED_TRACE(sampleDump ? "Sample Dump CANCEL" : "Roland RJC");
    Session s(GetParam());
    if (!s.skipReason.empty()) GTEST_SKIP() << s.skipReason;
    std::shared_ptr<emu::RolandSampler> roland;
    std::shared_ptr<emu::SdsSampler> sampler;
    if (sampleDump) {
      sampler = std::make_shared<emu::SdsSampler>();
      sampler->setSampleLength(200);
      sampler->setDumpFaults({{2, emu::SdsDumpFault::Cancel}});
      s.instrument.setRole(sampler);
      ASSERT_TRUE(s.start({"/H2"}));
      ASSERT_TRUE(requestWave(s.program, "w.syx", "1"));
      ASSERT_TRUE(sampler->waitForDumps(1, rig::scaled(10000ms)));
    } else {
      roland = std::make_shared<emu::RolandSampler>(rolandModel(kModel));
      roland->setDumpFaults({{3, emu::DumpFault::Rjc}});
      s.instrument.setRole(roland);
      ASSERT_TRUE(s.start({"/H110"}));
      ASSERT_TRUE(beginReceive(s.program, "w.syx"));
      auto done = roland->dump(emu::rolandPatchBank(kRolandPackets, 21));
      ASSERT_EQ(done.wait_for(rig::scaled(10000ms)), std::future_status::ready);
    }
    ASSERT_TRUE(s.program.expectExact(kReceiving + kUnitAborted));
    s.program.pressKeys(" ");
    EXPECT_TRUE(s.program.expectExact(kMenu));
    EXPECT_FALSE(fs::exists(s.dir / "w.syx"));
    EXPECT_EQ(s.quit(), ExitStatus::exited(5));
  }
}

// A menu run from a script with a quiet time: the abort ends the receive
// at once, without waiting out the time given to a dump that never began.
TEST_P(HandshakeReceiveAbortAtTheMenuE2E, APipedReceiveWithAQuietTimeEndsAtTheAbort) {
  Session s(GetParam());
  if (!s.skipReason.empty()) GTEST_SKIP() << s.skipReason;
  auto roland = std::make_shared<emu::RolandSampler>(rolandModel(kModel));
  roland->setDumpFaults({{0, emu::DumpFault::Rjc}});
  s.instrument.setRole(roland);
  rig::Options options = inDir(s.dir.path());
  options.input = rig::Input::Pipe;
  options.inputBytes = "Rw.syx\n";
  options.keepInputOpen = true;
  addPortEnvironment(s.instrument, options);
  ASSERT_TRUE(s.program.start({s.instrument.portOption(), "/H110", "/T3"}, options));
  ASSERT_TRUE(s.program.expect(kStartDump));
  auto done = roland->dump(emu::rolandPatchBank(kRolandPackets, 21));
  ASSERT_EQ(done.wait_for(rig::scaled(10000ms)), std::future_status::ready);
  EXPECT_TRUE(s.program.expectExact(kUnitAborted + kMenu, 10000ms))
      << "the receive waited on after the abort (30 s for a dump that never began)";
  s.program.closeInput();
  EXPECT_EQ(s.program.waitExit(rig::scaled(5000ms)), ExitStatus::exited(5));
  EXPECT_FALSE(fs::exists(s.dir / "w.syx"));
}

INSTANTIATE_TEST_SUITE_P(HandshakeReceiveCheckE2E, HandshakeReceiveAbortAtTheMenuE2E, PORT_KINDS);

// The instrument emulator as a person runs it, one command line each, on a
// pseudo-terminal: its first line is the port.
struct EmulatorRun {
  rig::Program program;

  ::testing::AssertionResult start(const std::vector<std::string>& args, const fs::path& dir) {
    rig::Options options;
    options.binary = rig::kEmulatorBinary;
    options.cwd = dir;
    options.separateStderr = true;
    if (auto started = program.start(args, options); !started) return started;
    if (!program.expect("\n", 5000ms)) return ::testing::AssertionFailure() << "no port line from the emulator";
    return ::testing::AssertionSuccess();
  }
  std::string port() const {
    const std::string text = program.transcript();
    return text.substr(0, text.find('\n'));
  }
};

rig::Options pipedIn(const fs::path& dir) {
  rig::Options options = inDir(dir);
  options.input = rig::Input::Pipe;
  options.separateStderr = true;
  return options;
}

// A newcomer starts the Roland sampler's dump a moment before the program:
// the WSD goes by unheard, the sampler gives up with RJC, and the program
// must not take that RJC for the dump.
TEST(HandshakeReceiveNewcomerE2E, AnRjcForAWsdNobodyHeardIsNoDump) {
  rig::TempDir dir;
  EmulatorRun emulator;
  ASSERT_TRUE(emulator.start({"--role", "roland", "--model", "10", "--roland-dump", "8"}, dir.path()));
  std::this_thread::sleep_for(300ms);
  rig::Program p;
  ASSERT_TRUE(p.start({"/D" + emulator.port(), "/H110", "/Rrj1.syx", "/T3"}, pipedIn(dir.path())));
  const auto status = p.waitExit(rig::scaled(15000ms));
  ASSERT_TRUE(status.has_value()) << p.describe();
  EXPECT_EQ(*status, ExitStatus::exited(5));
  EXPECT_EQ(p.transcript(), kBanner + kSavePrompt + "rj1.syx\n" + kStartDump + kUnitAborted);
  EXPECT_FALSE(fs::exists(dir / "rj1.syx"));
}

// The emulator sends a whole bank and exits, taking the port with it: the
// receive whose port went is a failure, which leaves no new file and an
// old file as it was.
TEST(HandshakeReceiveNewcomerE2E, APortLostDuringRLeavesNoNewFile) {
  for (const bool oldFile : {false, true}) {
    SCOPED_TRACE(oldFile ? "over an old file" : "into a new file");
    rig::TempDir dir;
    const Bytes bank = emu::plainBank(36 << 10, 1024, 11);
    dir.write("factory.syx", asText(bank));
    if (oldFile) dir.write("bank.syx", "the old bank");
    EmulatorRun emulator;
    ASSERT_TRUE(emulator.start({"--role", "plain", "--dump", "factory.syx", "--start-after", "1000", "--exit-after-dump"},
                               dir.path()));
    rig::Program p;
    ASSERT_TRUE(p.start({"/D" + emulator.port(), "/Rbank.syx", "/T2"}, pipedIn(dir.path())));
    const auto status = p.waitExit(rig::scaled(15000ms));
    ASSERT_TRUE(status.has_value()) << p.describe();
    EXPECT_EQ(*status, ExitStatus::exited(5));
    EXPECT_EQ(p.transcript(), kBanner + kSavePrompt + "bank.syx\n" + kStartDump + kReceiving + kPortGone);
    if (oldFile) {
      EXPECT_EQ(dir.read("bank.syx"), "the old bank");
    } else {
      EXPECT_FALSE(fs::exists(dir / "bank.syx")) << "the port was lost: no new file";
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), oldFile ? 2 : 1) << "a temporary file is left";
  }
}

}  // namespace
