// /X and /O (Sample Dump <-> WAV conversion) through the real binary: every
// sample kept both ways, what is no mono sample refused, and a sample
// received from the sampler becoming the same WAV.
#include "e2e_support.h"

#include "wave_files.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <optional>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using emu::Bytes;
using rig::ExitStatus;
using namespace e2e;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

#ifdef HAVE_SNDFILE_IN_TESTS

using namespace wavefile;

// Runs the real binary with dir as its working directory, so plain file names work and come back
// unchanged in its messages. The same two options serve both directions; only the files passed in
// differ.
rig::RunResult convert(const rig::TempDir& dir, const std::string& from, const std::string& to) {
  rig::Options options;
  options.cwd = dir.path();
  return rig::runToEnd({kNoPort, "/X" + from, "/O" + to}, {}, rig::Millis{10000}, options);
}

// Goes from WAV to dump to WAV, and checks the dump in between against the emulator's decoder.
// Comparing only the two WAVs would miss an error that both directions make alike.
TEST(ConvertE2E, WavToSampleDumpAndBackKeepsEverySample) {
  struct Case {
    int bits;
    int subtype;
    // At 16 bits, 401 samples fill ten packets of 40 and leave one sample for an eleventh; 301
    // samples at 24 bits leave one in the same way.
    size_t length;  // none a whole number of packets
    int rate;
  };
  // 60, 40 and 30 samples to a packet; a last packet nearly empty, and a
  // dump of a single packet, are where samples went missing.
  const Case cases[] = {
      {8, SF_FORMAT_PCM_U8, 333, 22050},  {16, SF_FORMAT_PCM_16, 401, 44100}, {16, SF_FORMAT_PCM_16, 333, 32000},
      {24, SF_FORMAT_PCM_24, 301, 48000}, {16, SF_FORMAT_PCM_16, 25, 22050},  {8, SF_FORMAT_PCM_U8, 7, 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.length) + " samples");
    rig::TempDir dir;
    Wave in{c.rate, 1, c.subtype, someSamples(c.length, c.bits, static_cast<uint32_t>(c.length))};
    ASSERT_TRUE(writeWav(dir / "in.wav", in));

    rig::RunResult toSds = convert(dir, "in.wav", "sample.syx");
    EXPECT_EQ(toSds.status, ExitStatus::exited(0));
    EXPECT_EQ(toSds.out, kBanner + "Converted in.wav: " + std::to_string(c.length) + " samples of " +
                             std::to_string(c.bits) + " bits at " + std::to_string(c.rate) +
                             " Hz, into sample.syx.\n");

    // The dump file, read with the emulator's own Sample Dump code.
    const Bytes sds = bytes(dir.read("sample.syx"));
    // A word travels in 7-bit bytes, so 8, 16 and 24 bits take 2, 3 and 4 bytes of the 120 in a
    // packet.
    const size_t perPacket = emu::sds::kPacketData / emu::sds::bytesPerWord(static_cast<uint8_t>(c.bits));
    // Rounds up, since the last packet is sent at full size however little it holds: (401 + 39) /
    // 40 = 11 packets, so 21 + 11 * 127 = 1418 bytes.
    const size_t packets = (c.length + perPacket - 1) / perPacket;
    ASSERT_EQ(sds.size(), emu::sds::kHeaderSize + packets * emu::sds::kPacketSize);
    const Bytes header(sds.begin(), sds.begin() + emu::sds::kHeaderSize);
    EXPECT_EQ(Bytes(header.begin(), header.begin() + 4), (Bytes{0xF0, 0x7E, 0x00, 0x01}));
    EXPECT_EQ(header.back(), 0xF7);
    EXPECT_EQ(header[6], c.bits);
    // Three 7-bit bytes, lowest first: 401 is 11 03 00 in hex, as 3 * 128 + 17.
    EXPECT_EQ(emu::sds::get21(std::span<const uint8_t>(header).subspan(10, 3)), c.length) << "length in words";
    Bytes data;
    for (size_t p = 0; p < packets; ++p) {
      const auto at = sds.begin() + static_cast<std::ptrdiff_t>(emu::sds::kHeaderSize + p * emu::sds::kPacketSize);
      const Bytes packet(at, at + emu::sds::kPacketSize);
      EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 4), (Bytes{0xF0, 0x7E, 0x00, 0x02})) << "packet " << p;
      // The packet number is a 7-bit value that goes back to 0 after 127.
      EXPECT_EQ(packet[4], p & 0x7F);
      EXPECT_TRUE(emu::sds::packetChecksumOk(packet)) << "packet " << p;
      EXPECT_EQ(packet.back(), 0xF7);
      // Drops the five leading bytes, the checksum and the F7. As 120 divides by 2, 3 and 4, no
      // word is split between packets and the payloads can simply be joined.
      data.insert(data.end(), packet.begin() + 5, packet.begin() + 125);
    }
    std::vector<uint32_t> expectedWords;
    for (int v : in.frames) expectedWords.push_back(asWord(v, c.bits));
    // Passing the length leaves out the filler after the last sample, which is 39 words in the
    // 401-sample case.
    EXPECT_EQ(emu::sds::decodeWords(data, static_cast<uint8_t>(c.bits), c.length), expectedWords);

    // The rate is the delicate part of the way back: 44100 Hz falls between periods of 22675 and
    // 22676 ns, which invert to about 44101 and 44099 Hz, so rounding the inverse to the nearest
    // whole number is not enough to pass.
    rig::RunResult toWav = convert(dir, "sample.syx", "out.wav");
    EXPECT_EQ(toWav.status, ExitStatus::exited(0));
    EXPECT_EQ(toWav.err, "");
    auto out = readWav(dir / "out.wav");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->channels, 1);
    EXPECT_EQ(out->subtype, c.subtype);
    // The dump keeps the period in whole nanoseconds, and the rate comes
    // back as it was.
    EXPECT_EQ(out->rate, c.rate);
    EXPECT_EQ(out->frames, in.frames);
    EXPECT_EQ(toWav.out, kBanner + "Converted Sample Dump: " + std::to_string(c.length) + " samples of " +
                             std::to_string(c.bits) + " bits at " + std::to_string(out->rate) +
                             " Hz, into out.wav.\n");
  }
}

TEST(ConvertE2E, RefusesWhatIsNoMonoSample) {
  rig::TempDir dir;
  Wave stereo{44100, 2, SF_FORMAT_PCM_16, someSamples(2 * 100, 16, 3)};
  ASSERT_TRUE(writeWav(dir / "stereo.wav", stereo));
  // 200 bytes in messages of 50 make the 4 messages that the expected error counts.
  dir.write("bank.syx", asText(emu::plainBank(200, 50)));
  struct Case {
    const char* from;
    std::string message;
  };
  const Case cases[] = {
      {"stereo.wav", "ERROR: A Sample Dump holds one channel; this file has more: stereo.wav!\n"},
      {"bank.syx", "ERROR: There is no Sample Dump in bank.syx, only 4 other SysEx messages!\n"},
      {"none.wav", "ERROR: Can't read none.wav: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    rig::RunResult r = convert(dir, c.from, "out.syx");
    EXPECT_EQ(r.status, ExitStatus::exited(5));
    EXPECT_EQ(r.out, kBanner + c.message);
    // A refused conversion must leave no output behind. The cases share one directory, so a file
    // left by one would also fail those after it.
    EXPECT_FALSE(std::filesystem::exists(dir / "out.syx"));
  }
}

TEST(ConvertE2E, SampleReceivedFromTheSamplerBecomesTheSameWav) {
  Session s;
  auto sampler = std::make_shared<emu::SdsSampler>();
  emu::sds::Sample sample = emu::sds::makeSample(250, 16, 17);
  // The period sets the rate expected at the end: 1000000000 / 31250 = 32000.
  sample.periodNs = 31250;  // 32 kHz
  sampler->setSample(sample);
  s.instrument.setRole(sampler);
  ASSERT_TRUE(s.start({"/H2"}));
  s.program.pressKeys("R");
  ASSERT_TRUE(s.program.expect(kSavePrompt));
  s.program.enterLine("wave.syx");
  ASSERT_TRUE(s.program.expect(kWavePrompt));
  s.program.enterLine("1");
  ASSERT_TRUE(s.program.expect(kReceiving));
  // Waits for the sampler to count the dump as done, because the key pressed below ends the
  // receive and must not cut it short.
  ASSERT_TRUE(sampler->waitForDumps(1, 10s));
  EXPECT_EQ(sampler->dumps()[0].outcome, emu::DumpOutcome::Done);
  // Done is the sampler's view; the pause leaves the program time to take in the last packet
  // before the key.
  std::this_thread::sleep_for(100ms);
  s.program.pressKeys(" ");
  // 250 words at 40 to a packet need 7 packets, the last with 10 words, so the file has 21 + 7 *
  // 127 = 910 bytes.
  const size_t size = emu::sds::kHeaderSize + 7 * emu::sds::kPacketSize;
  ASSERT_TRUE(s.program.expect(receivedComplete(size, "wave.syx")));
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));

  rig::RunResult r = convert(s.dir, "wave.syx", "wave.wav");
  EXPECT_EQ(r.status, ExitStatus::exited(0));
  EXPECT_EQ(r.out, kBanner + "Converted Sample Dump: 250 samples of 16 bits at 32000 Hz, into wave.wav.\n");
  auto wav = readWav(s.dir / "wave.wav");
  ASSERT_TRUE(wav.has_value());
  EXPECT_EQ(wav->rate, 32000);
  EXPECT_EQ(wav->subtype, SF_FORMAT_PCM_16);
  std::vector<uint32_t> words;
  for (int v : wav->frames) words.push_back(asWord(v, 16));
  // Compares with the words the sampler was given, so this dump owes nothing to the program's own
  // WAV-to-dump conversion.
  EXPECT_EQ(words, sample.words);
}

#endif  // HAVE_SNDFILE_IN_TESTS

}  // namespace
