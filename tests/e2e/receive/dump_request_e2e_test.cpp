// /Q: the request that makes an instrument dump, sent as a receive begins,
// through the real binary against the emulated samplers: given as bytes
// or as a file, under each handshake and without, checked before the port
// opens, and an instrument that never answers.
#include "e2e_support.h"

#include "app/dump_request.h"

#include <filesystem>
#include <thread>

namespace {

using namespace std::chrono_literals;
using emu::Bytes;
using rig::ExitStatus;
namespace fs = std::filesystem;
using namespace e2e;

std::string hexText(const Bytes& bytes) {
  std::string out;
  char two[3];
  for (uint8_t b : bytes) {
    snprintf(two, sizeof two, "%02X", b);
    out += two;
  }
  return out;
}

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// F0 41 dev mdl cmd aaaaaa ssssss sum F7: an RQ1 or RQD, checksum right
// unless `checksumOff` is added to it.
Bytes rolandRequest(uint8_t command, uint8_t model, uint32_t address, uint32_t size, uint8_t checksumOff = 0) {
  Bytes body;
  for (uint8_t b : emu::roland::encode21(address)) body.push_back(b);
  for (uint8_t b : emu::roland::encode21(size)) body.push_back(b);
  Bytes m = {0xF0, 0x41, 0x00, model, command};
  for (uint8_t b : body) m.push_back(b);
  m.push_back(static_cast<uint8_t>((emu::roland::checksum(body) + checksumOff) & 0x7F));
  m.push_back(0xF7);
  return m;
}

std::string sendingRequest(size_t messages, size_t bytes) {
  return "Sending the request: " + std::to_string(messages) + (messages == 1 ? " message, " : " messages, ") +
         std::to_string(bytes) + " bytes.\n";
}

constexpr uint8_t kModel = 0x1E;

TEST(DumpRequestE2E, AnRqdUnderTheRolandHandshakeBringsTheBulkDumpInto) {
  Session s;
  auto sampler = std::make_shared<emu::RolandSampler>(rolandModel(kModel));
  const Bytes data = emu::rolandPatchBank(3);
  sampler->setRequestData(data);
  s.instrument.setRole(sampler);
  const Bytes rqd = rolandRequest(emu::roland::kRQD, kModel, 0, static_cast<uint32_t>(data.size()));
  ASSERT_TRUE(s.start({"/H11E", "/Q" + hexText(rqd)}));
  ASSERT_TRUE(beginReceive(s.program, "bank.syx"));
  ASSERT_TRUE(s.program.expectExact(sendingRequest(1, rqd.size()) + kReceiving));
  // What answers an RQD: the DAT packets and the EOD, no WSD.
  std::vector<Bytes> answer = emu::roland::dumpMessages(kModel, data);
  answer.erase(answer.begin());
  const Bytes expected = concat(answer);
  ASSERT_TRUE(waitForSize(s.dir / "bank.syx", expected.size()));
  s.program.pressKeys(" ");
  EXPECT_TRUE(s.program.expectExact(kEodCame + receivedComplete(expected.size(), "bank.syx") + kMenu));
  EXPECT_TRUE(sameBytes(rig::readFile(s.dir / "bank.syx"), expected));
  // The request went out as given, and every packet and the EOD got its ACK.
  const std::vector<Bytes> heard = s.heard();
  ASSERT_EQ(heard.size(), 1 + answer.size());
  EXPECT_EQ(heard[0], rqd);
  for (size_t i = 1; i < heard.size(); ++i) EXPECT_EQ(heard[i], rolandAck(kModel)) << "reply " << i;
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
}

TEST(DumpRequestE2E, AFileOfRequestsGoesOutInOrderPacedByW) {
  Session s;
  auto sampler = std::make_shared<emu::RolandSampler>(rolandModel(0x16));
  Bytes data(64);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3 & 0x7F);
  sampler->setRequestData(data);
  s.instrument.setRole(sampler);
  const Bytes first = rolandRequest(0x11, 0x16, 0x00, 0x20);
  const Bytes second = rolandRequest(0x11, 0x16, 0x20, 0x20);
  s.dir.write("request.syx", asText(concat({first, second})));
  ASSERT_TRUE(s.start({"/Qrequest.syx", "/W300"}));
  ASSERT_TRUE(beginReceive(s.program, "patch.syx"));
  ASSERT_TRUE(s.program.expectExact(sendingRequest(2, first.size() + second.size()) + kReceiving));
  const std::span<const uint8_t> all(data);
  const Bytes expected = concat({emu::roland::dat(0x16, 0x00, all.subspan(0, 0x20), 0, emu::roland::kDT1),
                                 emu::roland::dat(0x16, 0x20, all.subspan(0x20, 0x20), 0, emu::roland::kDT1)});
  ASSERT_TRUE(waitForSize(s.dir / "patch.syx", expected.size()));
  s.program.pressKeys(" ");
  EXPECT_TRUE(s.program.expectExact(receivedComplete(expected.size(), "patch.syx") + kMenu));
  EXPECT_TRUE(sameBytes(rig::readFile(s.dir / "patch.syx"), expected));
  const std::vector<emu::Message> heard = s.instrument.messages();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].bytes, first);
  EXPECT_EQ(heard[1].bytes, second);
  // The pause is a lower bound only; a loaded machine may add to it.
  EXPECT_GE(heard[1].first - heard[0].last, 250ms);
  // Each receive sends it again.
  ASSERT_TRUE(beginReceive(s.program, "again.syx"));
  ASSERT_TRUE(s.program.expectExact(sendingRequest(2, first.size() + second.size()) + kReceiving));
  ASSERT_TRUE(waitForSize(s.dir / "again.syx", expected.size()));
  s.program.pressKeys("\x1b");
  EXPECT_TRUE(s.program.expectExact(kUserAbort + kMenu));
  EXPECT_EQ(s.instrument.messages().size(), 4u);
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(5));
}

TEST(DumpRequestE2E, UnderTheSampleDumpHandshakeTheRequestGoesBeforeTheProgramsOwn) {
  Session s;
  auto sampler = std::make_shared<emu::SdsSampler>();
  sampler->setSampleLength(200);
  s.instrument.setRole(sampler);
  const Bytes identity = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
  ASSERT_TRUE(s.start({"/H2", "/Q" + hexText(identity)}));
  ASSERT_TRUE(requestWave(s.program, "wave.syx", "3"));
  ASSERT_TRUE(s.program.expectExact(sendingRequest(1, identity.size()) + kReceiving));
  ASSERT_TRUE(sampler->waitForDumps(1, rig::scaled(5000ms)));
  EXPECT_EQ(sampler->dumps()[0].outcome, emu::DumpOutcome::Done);
  const std::vector<Bytes> heard = s.heard();
  ASSERT_GE(heard.size(), 2u);
  EXPECT_EQ(heard[0], identity);
  EXPECT_EQ(heard[1], emu::sds::request(3));
  EXPECT_EQ(sampler->dumpRequests(), std::vector<uint16_t>{3});
  s.program.pressKeys(" ");
  EXPECT_TRUE(s.program.expect("Received complete."));
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
}

TEST(DumpRequestE2E, AWrongRolandChecksumIsToldAndTheRequestSentAsGiven) {
  Session s;
  const Bytes bad = rolandRequest(emu::roland::kRQD, kModel, 0, 0x40, 3);
  const uint8_t right = rolandRequest(emu::roland::kRQD, kModel, 0, 0x40)[11];
  char warning[160];
  snprintf(warning, sizeof warning,
           "\nWARNING: The Roland RQD (message 1 of /Q) has checksum %02X; the right one is %02X. It is sent as "
           "given.\n",
           bad[11], right);
  ASSERT_TRUE(s.program.start({s.instrument.portOption(), "/Q" + hexText(bad)}, inDir(s.dir.path())));
  ASSERT_TRUE(s.program.expectExact(kBanner + warning + kMenu));
  ASSERT_TRUE(beginReceive(s.program, "x.syx"));
  ASSERT_TRUE(s.program.expectExact(sendingRequest(1, bad.size())));
  ASSERT_TRUE(s.instrument.waitForMessages(1, rig::scaled(5000ms)));
  EXPECT_EQ(s.heard()[0], bad);
  s.program.pressKeys("\x1b");
  EXPECT_TRUE(s.program.expectExact(kUserAbort + kMenu));
}

// The request's Roland messages are read as the classifier reads them: a
// JD-Xi RQ1 (model 00 00 00 0E) has its checksum checked, and a Juno-106
// patch whose number stands where a newer message's RQ1 command would is
// no request and gets no warning.
TEST(DumpRequestE2E, RolandChecksumsAreCheckedForEveryModelIdWidthAndNotInTheOldFormat) {
  Session s;
  Bytes juno = {0xF0, 0x41, 0x30, 0x00, 0x11};
  for (int i = 0; i < 18; ++i) juno.push_back(0x20);
  juno.push_back(0xF7);
  const Bytes jdxi = {0xF0, 0x41, 0x10, 0x00, 0x00, 0x00, 0x0E, 0x11, 0x19, 0x01, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x40, 0x27, 0xF7};
  s.dir.write("req.syx", asText(concat({juno, jdxi})));
  ASSERT_TRUE(s.program.start({s.instrument.portOption(), "/Qreq.syx"}, inDir(s.dir.path())));
  ASSERT_TRUE(s.program.expectExact(
      kBanner + "\nWARNING: The Roland RQ1 (message 2 of req.syx) has checksum 27; the right one is 26. It is sent "
                "as given.\n" + kMenu));
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
}

struct BadRequest {
  std::string name;
  std::string option;  // after /Q
  std::string message;
};

class BadRequestE2E : public ::testing::TestWithParam<BadRequest> {};

// Each is refused before the port opens: the port named does not exist,
// so opening it would end with status 100 instead.
TEST_P(BadRequestE2E, StopsWithStatus2BeforeThePortOpens) {
  rig::TempDir dir;
  dir.write("empty.syx", "");
  dir.write("cut.syx", asText(Bytes{0xF0, 0x41, 0x10}));
  dir.write("notes.syx", asText(Bytes{0x90, 0x40, 0x7F}));
  dir.write("big.syx", std::string(MAX_REQUEST_BYTES + 1, '\x01'));
  fs::create_directory(dir / "adir");
  const rig::RunResult r = rig::runToEnd({"/D/nonexistent/port", "/Q" + GetParam().option}, {}, 10000ms,
                                         inDir(dir.path()));
  EXPECT_EQ(r.status, rig::ExitStatus::exited(2));
  EXPECT_EQ(r.out, kBanner + "\n" + GetParam().message);
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    DumpRequestE2E, BadRequestE2E,
    ::testing::Values(
        BadRequest{"Nothing", "", "ERROR: /Q needs a request: hexadecimal bytes (/QF07E7F0601F7) or a .syx file!\n"},
        BadRequest{"OddDigits", "F07E7F0601F",
                   "ERROR: /Q needs whole bytes, two hexadecimal digits each: \"F07E7F0601F\" has an odd number!\n"},
        BadRequest{"NoF7", "F0 7E 7F 06 01",
                   "ERROR: The request in /Q is not whole SysEx messages: the last one has no F7!\n"},
        BadRequest{"StatusInside", "F07E7F90F7",
                   "ERROR: The request in /Q is not whole SysEx messages: byte 4 is 90!\n"},
        BadRequest{"Missing", "none.syx", "ERROR: Can't read none.syx: No such file or directory\n"},
        BadRequest{"Directory", "adir", "ERROR: Can't read adir: Is a directory\n"},
        BadRequest{"Empty", "empty.syx", "ERROR: The request in empty.syx is not whole SysEx messages: it is empty!\n"},
        BadRequest{"Cut", "cut.syx", "ERROR: The request in cut.syx is not whole SysEx messages: the last one has no F7!\n"},
        BadRequest{"NotSysex", "notes.syx", "ERROR: The request in notes.syx is not whole SysEx messages: byte 1 is 90!\n"},
        BadRequest{"TooLong", "big.syx", "ERROR: big.syx is too long for a request (more than 65536 bytes)!\n"}),
    [](const ::testing::TestParamInfo<BadRequest>& param) { return param.param.name; });

// A key while a paced request goes out (/W10000, five messages) ends the
// receive at once, as it would a moment later, and the rest of the request
// (the program's own Sample Dump request too) is never sent.
struct PacedKeyCase {
  std::string name;
  std::string key;
  std::string ending;  // what the program says once the key is read
  bool sampleDump;     // under /H2, with a wave number asked
};

void PrintTo(const PacedKeyCase& c, std::ostream* out) { *out << c.name; }

class PacedRequestKey : public CasesOverPortKinds<PacedKeyCase> {};

TEST_P(PacedRequestKey, EndsTheReceiveAtOnceAndNothingMoreGoesOut) {
  const PacedKeyCase& c = testCase();
  Session s(portKind());
  std::vector<Bytes> request;
  for (uint32_t i = 0; i < 5; ++i) request.push_back(rolandRequest(0x11, 0x16, i * 0x20, 0x20));
  const Bytes all = concat(request);
  s.dir.write("q5.syx", asText(all));
  if (c.sampleDump) s.instrument.setRole(std::make_shared<emu::SdsSampler>());
  std::vector<std::string> args = {"/W10000", "/Qq5.syx"};
  if (c.sampleDump) args.push_back("/H2");
  ASSERT_TRUE(s.start(args));
  ASSERT_TRUE(c.sampleDump ? requestWave(s.program, "dump.syx", "1") : beginReceive(s.program, "dump.syx"));
  ASSERT_TRUE(s.program.expectExact(sendingRequest(request.size(), all.size())));
  ASSERT_TRUE(s.instrument.waitForMessages(1, rig::scaled(5000ms)));
  std::this_thread::sleep_for(500ms);
  s.program.pressKeys(c.key);
  // Well inside the 10 s pause.
  EXPECT_TRUE(s.program.expectExact(c.ending + kMenu, 3000ms));
  std::this_thread::sleep_for(300ms);
  // Esc under the Sample Dump handshake tells the instrument the dump is off.
  std::vector<Bytes> expected = {request[0]};
  if (c.sampleDump && c.key == "\x1b") expected.push_back(emu::sds::handshake(emu::sds::kCancel, 0));
  EXPECT_EQ(s.heard(), expected);
  EXPECT_FALSE(fs::exists(s.dir / "dump.syx"));
  EXPECT_TRUE(s.program.expectNoMoreOutput());
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(5));
}

INSTANTIATE_TEST_SUITE_P(DumpRequestE2E, PacedRequestKey,
                         onAllPortKinds(::testing::Values(PacedKeyCase{"Esc", "\x1b", kUserAbort, false},
                                                           PacedKeyCase{"AnyOtherKey", " ", kNothingReceived, false},
                                                           PacedKeyCase{"EscUnderSampleDump", "\x1b", kUserAbort, true})),
                         CaseAndPortKindName());

// The limit itself is allowed: a request file of exactly MAX_REQUEST_BYTES
// goes out whole (one byte more is refused, in the table above).
TEST(DumpRequestE2E, ARequestFileOfExactlyTheLimitGoesOutWhole) {
  Session s;
  Bytes request(MAX_REQUEST_BYTES, 0x01);
  request.front() = 0xF0;
  request[1] = 0x7D;
  request.back() = 0xF7;
  s.dir.write("limit.syx", asText(request));
  rig::Options options = inDir(s.dir.path());
  addPortEnvironment(s.instrument, options);
  const rig::RunResult r =
      rig::runToEnd({s.instrument.portOption(), "/M", "/T1", "/Qlimit.syx"}, {}, 20000ms, options);
  ASSERT_FALSE(r.timedOut);
  // Nothing answers it: a monitor that saw nothing come in.
  EXPECT_EQ(r.status, rig::ExitStatus::exited(5));
  EXPECT_NE(r.out.find("Sending the request: 1 message, 65536 bytes.\n"), std::string::npos) << r.out;
  EXPECT_EQ(s.heard(), std::vector<Bytes>{request});
}

// An instrument that never answers: with /T the receive gives up once no
// byte at all has come for max(T, 30) seconds, so a script never hangs.
TEST(DumpRequestE2E, AnInstrumentThatNeverAnswersEndsWithStatus5UnderT) {
  Session s;
  const Bytes rq1 = rolandRequest(0x11, 0x16, 0, 0x40);
  ASSERT_TRUE(s.start({"/T2", "/Q" + hexText(rq1)}));
  ASSERT_TRUE(beginReceive(s.program, "none.syx"));
  ASSERT_TRUE(s.program.expectExact(sendingRequest(1, rq1.size())));
  EXPECT_TRUE(s.program.expectExact(kNothingReceived + kMenu, rig::scaled(45000ms)));
  EXPECT_FALSE(fs::exists(s.dir / "none.syx"));
  EXPECT_EQ(s.heard(), std::vector<Bytes>{rq1});
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(5));
}

// A dump request that cannot reach the instrument: no dump will come, and
// the receive ends at once with the reason.
TEST(StalledPeersE2E, DumpRequestThatCannotLeaveEndsTheReceive) {
  Session s;
  ASSERT_TRUE(s.start({"/H2"}));
  s.instrument.hangUp();
  ASSERT_TRUE(s.program.expectExact(kPortGone));
  ASSERT_TRUE(enterReceiveName(s.program, "wave.syx"));
  ASSERT_TRUE(s.program.expectExact(kWavePrompt));
  s.program.enterLine("1");
  EXPECT_TRUE(s.program.expectExact("1\n" + kRequesting + "ERROR: Driver didn't output MIDI byte! Receive is aborted.\n" +
                                    kMenu));
  EXPECT_FALSE(fs::exists(s.dir.path() / "wave.syx"));
  EXPECT_EQ(s.quit(), ExitStatus::exited(5));
}

}  // namespace
