// A Sample Dump received through the real binary while the sampler
// misbehaves: a packet sent once with a wrong checksum, one byte short or
// cut by a Note On, a packet sent twice. The program NAKs the bad one with
// its own number and keeps neither it nor the second copy, so the file
// holds the header and every packet exactly once, in order, and converts
// to the very sample the sampler meant to send. Both port kinds.
#include "e2e_support.h"

#ifdef PELLORIN_HAVE_SNDFILE  // the program was built with /X
#include <sndfile.h>
#define HAVE_SNDFILE_IN_TESTS 1
#endif

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using emu::Bytes;
using emu::SdsDumpFault;
using namespace e2e;

// Five data packets of 40 words; a sixth would change nothing but time.
constexpr size_t kPackets = 5;
constexpr size_t kWordsPerPacket = emu::sds::kPacketData / 3;
constexpr uint16_t kWave = 12;

// What a correct receiver answers to the sampler's plan, in order: each
// ACK carries the count of ACKs sent before it (the header's is 00), a
// damaged packet (wrong checksum, short, cut) gets a NAK with its own
// number and no count, and a repeated packet is ACKed like any other.
std::vector<emu::PacketReply> answersOfACorrectReceiver(const std::vector<SdsDumpFault>& plan) {
  const auto planned = [&](size_t packet, SdsDumpFault::Kind kind) {
    for (const SdsDumpFault& f : plan)
      if (f.atPacket == packet && f.kind == kind) return true;
    return false;
  };
  std::vector<emu::PacketReply> out;
  uint8_t acks = 0;
  const auto ack = [&](size_t message, uint8_t number, bool repeat) {
    out.push_back({message, number, false, repeat, emu::sds::kAck, static_cast<uint8_t>(acks++ & 0x7F)});
  };
  ack(0, 0, false);
  for (size_t p = 0; p < kPackets; ++p) {
    const auto number = static_cast<uint8_t>(p & 0x7F);
    if (planned(p, SdsDumpFault::Corrupt) || planned(p, SdsDumpFault::Short) || planned(p, SdsDumpFault::Cut))
      out.push_back({p + 1, number, true, false, emu::sds::kNak, number});
    ack(p + 1, number, false);
    if (planned(p, SdsDumpFault::Repeat)) ack(p + 1, number, true);
  }
  return out;
}

#ifdef HAVE_SNDFILE_IN_TESTS
// The samples of a mono 16-bit WAV as Sample Dump words: unsigned, 0 the
// most negative; nullopt if libsndfile cannot read it.
std::optional<std::vector<uint32_t>> wavWords(const std::filesystem::path& path) {
  SF_INFO info = {};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return std::nullopt;
  std::vector<short> frames(static_cast<size_t>(info.frames * info.channels));
  const sf_count_t got = sf_read_short(f, frames.data(), static_cast<sf_count_t>(frames.size()));
  sf_close(f);
  if (info.channels != 1 || got != info.frames) return std::nullopt;
  std::vector<uint32_t> words;
  for (short v : frames) words.push_back(static_cast<uint16_t>(v) ^ 0x8000u);
  return words;
}
#endif

struct Case {
  const char* name;
  std::vector<SdsDumpFault> plan;
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Messages as hex lines, so a difference reads at a glance.
std::vector<std::string> hexLines(const std::vector<Bytes>& messages) {
  std::vector<std::string> out;
  for (const Bytes& m : messages) out.push_back(emu::hex(m));
  return out;
}

class SdsReceiveIntegrityE2E : public CasesOverPortKinds<Case> {};

TEST_P(SdsReceiveIntegrityE2E, FileHoldsEachPacketOnceInOrder) {
  const Case& c = testCase();
  Session s(portKind());
  auto sampler = std::make_shared<emu::SdsSampler>();
  emu::sds::Sample sample = emu::sds::makeSample(kPackets * kWordsPerPacket - 7, 16, 41);
  sample.periodNs = 22676;  // 44.1 kHz
  sampler->setSample(sample);
  sampler->setDumpFaults(c.plan);
  s.instrument.setRole(sampler);
  sample.wave = kWave;
  const auto meant = emu::sds::dumpMessages(sample);
  ASSERT_EQ(meant.size(), kPackets + 1);
  const Bytes expected = emu::joinMessages(meant);
  const std::string name = "sample.syx";

  ASSERT_TRUE(s.start({"/H2"}));
  ASSERT_TRUE(requestWave(s.program, name, std::to_string(kWave)));
  ASSERT_TRUE(sampler->waitForDumps(1, rig::scaled(10000ms)));
  const emu::DumpResult result = sampler->dumps().front();
  EXPECT_EQ(result.outcome, emu::DumpOutcome::Done);
  const auto answers = answersOfACorrectReceiver(c.plan);
  EXPECT_EQ(result.packets, answers) << "what the program answered to each packet the sampler sent";

  // The dump is over once its last answer is in, so a key ends it now.
  s.program.pressKeys(" ");
  size_t cuts = 0;
  for (const SdsDumpFault& f : c.plan) cuts += f.kind == SdsDumpFault::Cut;
  std::string warnings;
  for (size_t i = 0; i < cuts; ++i) warnings += kUnexpectedStatus;
  EXPECT_TRUE(s.program.expectExact(kReceiving + warnings + wholeSampleCame(kPackets) +
                                    receivedComplete(expected.size(), name) + kMenu));
  EXPECT_TRUE(sameBytes(rig::readFile(s.dir / name), expected)) << "the header and each packet once, in order";
  std::vector<Bytes> heard = {emu::sds::request(kWave)};
  for (const emu::PacketReply& a : answers) heard.push_back(emu::sds::handshake(a.reply, a.replyNumber));
  EXPECT_EQ(hexLines(s.heard()), hexLines(heard)) << "the dump request, then one answer per packet and nothing else";
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));

#ifdef HAVE_SNDFILE_IN_TESTS
  rig::Options options;
  options.cwd = s.dir.path();
  const rig::RunResult converted =
      rig::runToEnd({"/D/nonexistent/midi-port", "/X" + name, "/Oout.wav"}, {}, rig::Millis{10000}, options);
  EXPECT_EQ(converted.status, rig::ExitStatus::exited(0)) << converted.out << converted.err;
  const auto words = wavWords(s.dir / "out.wav");
  ASSERT_TRUE(words.has_value());
  EXPECT_EQ(*words, sample.words) << "the WAV holds the sample the sampler sent";
#endif
}

const Case kCases[] = {
    {"CorruptedPacketIsNakedAndItsResendKept", {{2, SdsDumpFault::Corrupt}}},
    {"RepeatedPacketReplacesTheOneKeptLast", {{1, SdsDumpFault::Repeat}}},
    {"FirstCorruptedLastRepeated", {{0, SdsDumpFault::Corrupt}, {kPackets - 1, SdsDumpFault::Repeat}}},
    {"OnePacketCorruptedThenRepeated", {{3, SdsDumpFault::Corrupt}, {3, SdsDumpFault::Repeat}}},
    {"ShortPacketIsNakedAndItsResendKept", {{1, SdsDumpFault::Short}}},
    {"CutPacketIsNakedAndItsResendKept", {{2, SdsDumpFault::Cut}}},
    {"FirstShortLastCutAndRepeated",
     {{0, SdsDumpFault::Short}, {kPackets - 1, SdsDumpFault::Cut}, {kPackets - 1, SdsDumpFault::Repeat}}},
};

INSTANTIATE_TEST_SUITE_P(Faults, SdsReceiveIntegrityE2E, onBothPortKinds(::testing::ValuesIn(kCases)),
                         CaseAndPortKindName{});

}  // namespace
