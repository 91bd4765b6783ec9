// /X through the real binary, for what a sample is beyond its samples: the
// round trips Sample Dump -> WAV -> Sample Dump and WAV -> Sample Dump ->
// WAV keep the rate, the bit depth, the loop, the sample number and the
// rest of the dump header byte for byte; a dump file that holds other
// SysEx messages too, or several samples, converts; and the demo
// instrument of the walk-through gives a file that converts.
#include "e2e_support.h"
#include "wave_files.h"

#include "emulator/demo_role.h"
#include "emulator/roland_format.h"
#include "emulator/sds_format.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using emu::Bytes;
using rig::ExitStatus;
using namespace e2e;

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

rig::RunResult pellorin(const rig::TempDir& dir, std::vector<std::string> options) {
  rig::Options where;
  where.cwd = dir.path();
  options.insert(options.begin(), kNoPort);
  return rig::runToEnd(options, {}, rig::Millis{10000}, where);
}

size_t regularFiles(const rig::TempDir& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) n += e.is_regular_file() ? 1 : 0;
  return n;
}

TEST(SampleOptionE2E, SampleNumberOutOfRangeOrWithoutXEndsWithStatusTwo) {
  const std::string range = "ERROR: /K needs a sample number from 0 to 16383, not ";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"/Xa.wav", "/Oa.syx", "/K16384"}, range + "\"16384\"!\n"},
      {{"/Xa.wav", "/Oa.syx", "/K"}, range + "\"\"!\n"},
      {{"/Xa.wav", "/Oa.syx", "/K-1"}, range + "\"-1\"!\n"},
      {{"/K5"}, "ERROR: /K goes with /X: /Knumber gives a WAV file converted to a Sample Dump its sample number!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    rig::TempDir dir;
    rig::RunResult r = pellorin(dir, c.args);
    EXPECT_EQ(r.status, ExitStatus::exited(2));
    EXPECT_EQ(r.out, kBanner + "\n" + c.message);
  }
}

#ifdef HAVE_SNDFILE_IN_TESTS

using namespace wavefile;

// What a WAV file says of its sample beside the samples.
struct WavFacts {
  Wave wave;
  std::string comment;
  int loops = 0;
  int loopMode = 0;
  uint32_t loopStart = 0, loopEnd = 0;  // libsndfile's: the end one past the loop
};

std::optional<WavFacts> readFacts(const std::filesystem::path& path) {
  auto wave = readWav(path);
  if (!wave) return std::nullopt;
  WavFacts f;
  f.wave = *wave;
  SF_INFO info = {};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return std::nullopt;
  const char* comment = sf_get_string(file, SF_STR_COMMENT);
  f.comment = comment == nullptr ? "" : comment;
  SF_INSTRUMENT inst = {};
  if (sf_command(file, SFC_GET_INSTRUMENT, &inst, sizeof inst) == SF_TRUE && inst.loop_count > 0) {
    f.loops = inst.loop_count;
    f.loopMode = inst.loops[0].mode;
    f.loopStart = inst.loops[0].start;
    f.loopEnd = inst.loops[0].end;
  }
  sf_close(file);
  return f;
}

// A WAV file as another program may write it: its samples, and loops in
// its smpl chunk.
struct WavLoop {
  int mode;
  uint32_t start, end;  // libsndfile's
};

bool writeLoopedWav(const std::filesystem::path& path, const Wave& w, const std::vector<WavLoop>& loops) {
  SF_INFO info = {};
  info.samplerate = w.rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | w.subtype;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) return false;
  // Floating-point samples as an editor writes them: full scale is 1.0.
  sf_command(f, SFC_SET_SCALE_INT_FLOAT_WRITE, nullptr, SF_TRUE);
  if (!loops.empty()) {
    SF_INSTRUMENT inst = {};
    inst.basenote = 60;
    inst.velocity_hi = 127;
    inst.key_hi = 127;
    inst.loop_count = static_cast<int>(loops.size());
    for (size_t i = 0; i < loops.size(); ++i) {
      inst.loops[i].mode = loops[i].mode;
      inst.loops[i].start = loops[i].start;
      inst.loops[i].end = loops[i].end;
    }
    if (sf_command(f, SFC_SET_INSTRUMENT, &inst, sizeof inst) != SF_TRUE) return false;
  }
  sf_count_t n = static_cast<sf_count_t>(w.frames.size());
  bool ok = sf_writef_int(f, w.frames.data(), n) == n;
  return sf_close(f) == 0 && ok;
}

std::string converted(const std::string& from, size_t samples, int bits, int rate, const std::string& to) {
  return "Converted " + from + ": " + std::to_string(samples) + " samples of " + std::to_string(bits) + " bits at " +
         std::to_string(rate) + " Hz, into " + to + ".\n";
}

// ------------------------------------------------------------------ Sample Dump -> WAV -> Sample Dump

TEST(SampleRoundTripE2E, SampleDumpThroughWavComesBackByteForByte) {
  struct Case {
    const char* name;
    uint8_t bits;
    size_t words;
    uint32_t periodNs;
    int rate;  // what the WAV file says
    uint8_t loopType;
    uint32_t loopStart, loopEnd;
    uint16_t wave;
    uint8_t channel;
  };
  // The packets' last one part full in all but one, whose padding (zeros,
  // as the emulated samplers send it) must come back too.
  const Case cases[] = {
      {"8 bits, forward loop", 8, 333, 125000, 8000, emu::sds::kLoopForward, 100, 299, 0, 0},
      {"10 bits, alternating loop", 10, 250, 45351, 22050, emu::sds::kLoopAlternating, 0, 249, 17, 0},
      {"12 bits, loop off with its points", 12, 301, 22676, 44100, emu::sds::kLoopOff, 40, 80, 300, 3},
      {"14 bits, loop off at 0", 14, 60, 20833, 48000, emu::sds::kLoopOff, 0, 0, 16383, 0},
      {"15 bits, whole packets", 15, 120, 31250, 32000, emu::sds::kLoopForward, 5, 6, 2, 0},
      {"16 bits, one-sample loop at the end", 16, 401, 10417, 96000, emu::sds::kLoopForward, 400, 400, 1, 0x7F},
      {"16 bits, loop type unknown to WAV", 16, 90, 11338, 88200, 0x05, 10, 20, 9, 0},
      {"24 bits, kept whole", 24, 95, 20833, 48000, emu::sds::kLoopAlternating, 1, 94, 4, 0},
      // 1e9 / 44,100 cut down rather than rounded, as some samplers have it.
      {"16 bits, period cut down", 16, 50, 22675, 44100, emu::sds::kLoopForward, 0, 49, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig::TempDir dir;
    emu::sds::Sample sample = emu::sds::makeSample(c.words, c.bits, c.words);
    sample.periodNs = c.periodNs;
    sample.loopType = c.loopType;
    sample.loopStart = c.loopStart;
    sample.loopEnd = c.loopEnd;
    sample.wave = c.wave;
    const Bytes dump = emu::joinMessages(emu::sds::dumpMessages(sample, c.channel));
    dir.write("in.syx", text(dump));

    rig::RunResult toWav = pellorin(dir, {"/Xin.syx", "/Oout.wav"});
    EXPECT_EQ(toWav.status, ExitStatus::exited(0));
    EXPECT_EQ(toWav.out, kBanner + converted("Sample Dump", c.words, c.bits, c.rate, "out.wav"));
    auto wav = readFacts(dir / "out.wav");
    ASSERT_TRUE(wav.has_value());
    EXPECT_EQ(wav->wave.rate, c.rate);
    EXPECT_EQ(wav->wave.frames.size(), c.words);
    // The loop where other programs look for it: the smpl chunk.
    const bool inSmpl = c.loopType == emu::sds::kLoopForward || c.loopType == emu::sds::kLoopAlternating;
    EXPECT_EQ(wav->loops, inSmpl ? 1 : 0);
    if (inSmpl) {
      EXPECT_EQ(wav->loopMode, c.loopType == emu::sds::kLoopForward ? SF_LOOP_FORWARD : SF_LOOP_ALTERNATING);
      EXPECT_EQ(wav->loopStart, c.loopStart);
      EXPECT_EQ(wav->loopEnd, c.loopEnd + 1);
    }
    EXPECT_EQ(wav->comment.rfind("MIDI Sample Dump: sample " + std::to_string(c.wave) + ", channel " +
                                     std::to_string(c.channel) + ", " + std::to_string(c.bits) + " bits",
                                 0),
              0u)
        << wav->comment;

    rig::RunResult back = pellorin(dir, {"/Xout.wav", "/Oback.syx"});
    EXPECT_EQ(back.status, ExitStatus::exited(0));
    EXPECT_EQ(back.out, kBanner + converted("out.wav", c.words, c.bits, c.rate, "back.syx"));
    EXPECT_EQ(back.err, "");
    EXPECT_TRUE(sameBytes(dir.read("back.syx"), dump));
  }
}

// A loop that plays but lies outside the samples (its end one past the
// last word, or its start after its end) has no place in a smpl chunk: the
// WAV file gets none, with a warning as the way back gives for such a loop,
// and its comment keeps the loop, so that the dump comes back byte for byte.
TEST(SampleRoundTripE2E, LoopOutsideTheSamplesIsWarnedOfAndComesBackExactly) {
  struct Case {
    const char* name;
    uint8_t loopType;
    uint32_t loopStart, loopEnd;
  };
  const Case cases[] = {
      {"end one past the last word", emu::sds::kLoopForward, 10, 100},
      {"start after end", emu::sds::kLoopAlternating, 60, 20},
      {"start after end, both at the end", emu::sds::kLoopForward, 100, 99},
      {"both far past the end", emu::sds::kLoopForward, 150, 2000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig::TempDir dir;
    emu::sds::Sample sample = emu::sds::makeSample(100, 16, 6);
    sample.wave = 7;
    sample.loopType = c.loopType;
    sample.loopStart = c.loopStart;
    sample.loopEnd = c.loopEnd;
    const Bytes dump = emu::joinMessages(emu::sds::dumpMessages(sample));
    dir.write("in.syx", text(dump));

    rig::RunResult toWav = pellorin(dir, {"/Xin.syx", "/Oout.wav"});
    EXPECT_EQ(toWav.status, ExitStatus::exited(0));
    EXPECT_EQ(toWav.out, kBanner +
                             "WARNING: The loop of sample 7 in in.syx lies outside its samples; out.wav has no loop, "
                             "only its comment keeps it.\n" +
                             converted("Sample Dump", 100, 16, 48000, "out.wav"));
    auto wav = readFacts(dir / "out.wav");
    ASSERT_TRUE(wav.has_value());
    EXPECT_EQ(wav->loops, 0);
    EXPECT_NE(wav->comment.find(", loop type " + std::to_string(c.loopType) + " from " + std::to_string(c.loopStart) +
                                " to " + std::to_string(c.loopEnd)),
              std::string::npos)
        << wav->comment;

    rig::RunResult back = pellorin(dir, {"/Xout.wav", "/Oback.syx"});
    EXPECT_EQ(back.status, ExitStatus::exited(0));
    EXPECT_EQ(back.out, kBanner + converted("out.wav", 100, 16, 48000, "back.syx"));
    EXPECT_TRUE(sameBytes(dir.read("back.syx"), dump));
  }
}

// ------------------------------------------------------------------ WAV -> Sample Dump -> WAV

TEST(SampleRoundTripE2E, WavThroughSampleDumpKeepsSamplesRateDepthAndLoop) {
  struct Case {
    const char* name;
    int subtype;
    int bits;
    int rate;
    size_t frames;
    std::vector<WavLoop> loops;
    int sampleNumber;  // -1: no /K
    // In the dump: loop type, start, end, sample number.
    uint8_t loopType;
    uint32_t loopStart, loopEnd;
    uint16_t wave;
  };
  const Case cases[] = {
      {"8 bits, no loop", SF_FORMAT_PCM_U8, 8, 11025, 200, {}, -1, emu::sds::kLoopOff, 0, 0, 0},
      {"16 bits, forward loop, /K", SF_FORMAT_PCM_16, 16, 44100, 401, {{SF_LOOP_FORWARD, 100, 401}}, 42,
       emu::sds::kLoopForward, 100, 400, 42},
      {"16 bits, alternating loop", SF_FORMAT_PCM_16, 16, 16000, 90, {{SF_LOOP_ALTERNATING, 3, 60}}, 16383,
       emu::sds::kLoopAlternating, 3, 59, 16383},
      {"24 bits, forward loop", SF_FORMAT_PCM_24, 24, 96000, 31, {{SF_LOOP_FORWARD, 0, 31}}, 7, emu::sds::kLoopForward,
       0, 30, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig::TempDir dir;
    const Wave in{c.rate, 1, c.subtype, someSamples(c.frames, c.bits, static_cast<uint32_t>(c.frames))};
    ASSERT_TRUE(writeLoopedWav(dir / "in.wav", in, c.loops));
    std::vector<std::string> args = {"/Xin.wav", "/Os.syx"};
    if (c.sampleNumber >= 0) args.push_back("/K" + std::to_string(c.sampleNumber));
    rig::RunResult toSds = pellorin(dir, args);
    EXPECT_EQ(toSds.status, ExitStatus::exited(0));
    EXPECT_EQ(toSds.out, kBanner + converted("in.wav", c.frames, c.bits, c.rate, "s.syx"));
    const Bytes sds = bytes(dir.read("s.syx"));
    auto header = emu::sds::parseHeader(prefix(sds, emu::sds::kHeaderSize));
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->format.bits, c.bits);
    EXPECT_EQ(header->format.loopType, c.loopType);
    EXPECT_EQ(header->format.loopStart, c.loopStart);
    EXPECT_EQ(header->format.loopEnd, c.loopEnd);
    EXPECT_EQ(header->format.wave, c.wave);

    rig::RunResult toWav = pellorin(dir, {"/Xs.syx", "/Oout.wav"});
    EXPECT_EQ(toWav.status, ExitStatus::exited(0));
    auto out = readFacts(dir / "out.wav");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->wave.rate, c.rate);
    EXPECT_EQ(out->wave.subtype, c.subtype);
    EXPECT_EQ(out->wave.frames, in.frames);
    ASSERT_EQ(out->loops, static_cast<int>(c.loops.size()));
    if (!c.loops.empty()) {
      EXPECT_EQ(out->loopMode, c.loops[0].mode);
      EXPECT_EQ(out->loopStart, c.loops[0].start);
      EXPECT_EQ(out->loopEnd, c.loops[0].end);
    }
    EXPECT_EQ(out->comment.rfind("MIDI Sample Dump: sample " + std::to_string(c.wave) + ",", 0), 0u) << out->comment;

    // From then on the files are this program's own: the next round gives
    // the very same WAV file and the very same dump.
    rig::RunResult again = pellorin(dir, {"/Xout.wav", "/Os2.syx"});
    EXPECT_EQ(again.status, ExitStatus::exited(0));
    EXPECT_TRUE(sameBytes(dir.read("s2.syx"), sds));
    rig::RunResult wavAgain = pellorin(dir, {"/Xs2.syx", "/Oout2.wav"});
    EXPECT_EQ(wavAgain.status, ExitStatus::exited(0));
    EXPECT_EQ(dir.read("out2.wav"), dir.read("out.wav"));
  }
}

TEST(SampleRoundTripE2E, WhatADumpCannotHoldIsReducedWithAWarning) {
  struct Case {
    const char* name;
    int subtype;
    std::vector<WavLoop> loops;
    std::string warning;  // with FILE for in.wav
    int bits;             // in the dump
    uint8_t loopType;
    uint32_t loopStart, loopEnd;
  };
  const Case cases[] = {
      {"32-bit samples", SF_FORMAT_PCM_32, {},
       "WARNING: in.wav has samples deeper than 24 bits; the Sample Dump keeps their top 24 bits.\n", 24,
       emu::sds::kLoopOff, 0, 0},
      {"float samples", SF_FORMAT_FLOAT, {},
       "WARNING: in.wav has samples deeper than 24 bits; the Sample Dump keeps their top 24 bits.\n", 24,
       emu::sds::kLoopOff, 0, 0},
      {"a backward loop", SF_FORMAT_PCM_16, {{SF_LOOP_BACKWARD, 10, 50}},
       "WARNING: A Sample Dump has no backward loop; the loop of in.wav plays forward.\n", 16,
       emu::sds::kLoopForward, 10, 49},
      {"two loops", SF_FORMAT_PCM_16, {{SF_LOOP_ALTERNATING, 10, 50}, {SF_LOOP_FORWARD, 60, 90}},
       "WARNING: in.wav has 2 loops; a Sample Dump holds one, the first.\n", 16, emu::sds::kLoopAlternating, 10, 49},
      {"a loop past the end", SF_FORMAT_PCM_16, {{SF_LOOP_FORWARD, 10, 500}},
       "WARNING: The loop of in.wav lies outside its samples; the Sample Dump has no loop.\n", 16,
       emu::sds::kLoopOff, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig::TempDir dir;
    Wave in{22050, 1, c.subtype, someSamples(100, 24, 11)};
    ASSERT_TRUE(writeLoopedWav(dir / "in.wav", in, c.loops));
    rig::RunResult r = pellorin(dir, {"/Xin.wav", "/Os.syx"});
    EXPECT_EQ(r.status, ExitStatus::exited(0));
    EXPECT_EQ(r.out, kBanner + c.warning + converted("in.wav", 100, c.bits, 22050, "s.syx"));
    auto header = emu::sds::parseHeader(prefix(bytes(dir.read("s.syx")), emu::sds::kHeaderSize));
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->format.bits, c.bits);
    EXPECT_EQ(header->format.loopType, c.loopType);
    EXPECT_EQ(header->format.loopStart, c.loopStart);
    EXPECT_EQ(header->format.loopEnd, c.loopEnd);
  }
}

// Floating-point samples, as most editors write them, run from -1 to 1:
// they keep their level (to the 24 bits kept), they do not become silence.
TEST(SampleRoundTripE2E, FloatSamplesKeepTheirLevel) {
  const std::vector<float> levels = {0.5f, -0.5f, 0.25f, -0.25f, 0.0f, 0.75f, -1.0f, 0.125f};
  rig::TempDir dir;
  {
    SF_INFO info = {};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open((dir / "in.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(sf_writef_float(f, levels.data(), static_cast<sf_count_t>(levels.size())),
              static_cast<sf_count_t>(levels.size()));
    ASSERT_EQ(sf_close(f), 0);
  }
  ASSERT_EQ(pellorin(dir, {"/Xin.wav", "/Os.syx"}).status, ExitStatus::exited(0));
  ASSERT_EQ(pellorin(dir, {"/Xs.syx", "/Oback.wav"}).status, ExitStatus::exited(0));
  const auto back = readWav(dir / "back.wav");
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->frames.size(), levels.size());
  for (size_t i = 0; i < levels.size(); ++i) {
    // In libsndfile's int scale, within a ten-thousandth of full scale
    // (its scaling of floats maps 1.0 a hair below the top).
    const double fullScale = 2147483648.0;
    EXPECT_NEAR(static_cast<double>(back->frames[i]), static_cast<double>(levels[i]) * fullScale, fullScale / 10000)
        << "sample " << i;
  }
}

// The words of the first `count` samples of a dump file's packets.
std::vector<uint32_t> dumpWords(const Bytes& sds, uint8_t bits, size_t count) {
  std::vector<uint32_t> words;
  for (size_t at = emu::sds::kHeaderSize; words.size() < count && at + emu::sds::kPacketSize <= sds.size();
       at += emu::sds::kPacketSize) {
    const size_t per = emu::sds::kPacketData / emu::sds::bytesPerWord(bits);
    const size_t n = std::min(per, count - words.size());
    const auto w = emu::sds::decodeWords(std::span<const uint8_t>(sds).subspan(at + 5, emu::sds::kPacketData), bits, n);
    words.insert(words.end(), w.begin(), w.end());
  }
  return words;
}

// Full scale is 1.0, whatever the loudest sample of a file is: a quiet
// file stays as quiet, a silent one silent (the middle word, 0x800000),
// and what lies beyond full scale is clipped, with a warning. The words
// of the Sample Dump are the samples rounded to 24 bits, and the way back
// gives those words as the WAV file's samples.
TEST(SampleRoundTripE2E, FloatSamplesKeepTheirLevelWhateverTheLoudest) {
  struct Case {
    const char* name;
    int subtype;
    double level;   // the loudest sample
    double lowest;  // the most negative
    std::string warning;
  };
  const std::string clipped = " of in.wav lie beyond full scale (1.0); the Sample Dump clips them.\n";
  const Case cases[] = {
      {"silence", SF_FORMAT_FLOAT, 0.0, 0.0, ""},
      {"a quarter", SF_FORMAT_FLOAT, 0.25, -0.25, ""},
      {"a half", SF_FORMAT_FLOAT, 0.5, -0.5, ""},
      {"a half, 64-bit", SF_FORMAT_DOUBLE, 0.5, -0.5, ""},
      {"full scale", SF_FORMAT_FLOAT, 1.0, -1.0, ""},
      {"one and a half", SF_FORMAT_FLOAT, 1.5, -1.5, "WARNING: 2 samples" + clipped},
      {"four, 64-bit", SF_FORMAT_DOUBLE, 4.0, -4.0, "WARNING: 5 samples" + clipped},
      {"just beyond", SF_FORMAT_FLOAT, 1.01, -0.5,
       "WARNING: 1 sample of in.wav lies beyond full scale (1.0); the Sample Dump clips it.\n"},
  };
  const std::string deep = "WARNING: in.wav has samples deeper than 24 bits; the Sample Dump keeps their top 24 bits.\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double l = c.level;
    const std::vector<double> samples = {l, c.lowest, l / 2, -l / 2, 0.0, l / 4, -l / 8, l / 3};
    rig::TempDir dir;
    {
      SF_INFO info = {};
      info.samplerate = 44100;
      info.channels = 1;
      info.format = SF_FORMAT_WAV | c.subtype;
      SNDFILE* f = sf_open((dir / "in.wav").c_str(), SFM_WRITE, &info);
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(sf_writef_double(f, samples.data(), static_cast<sf_count_t>(samples.size())),
                static_cast<sf_count_t>(samples.size()));
      ASSERT_EQ(sf_close(f), 0);
    }
    rig::RunResult toSds = pellorin(dir, {"/Xin.wav", "/Os.syx"});
    EXPECT_EQ(toSds.status, ExitStatus::exited(0));
    EXPECT_EQ(toSds.out, kBanner + deep + c.warning + converted("in.wav", samples.size(), 24, 44100, "s.syx"));
    std::vector<uint32_t> wanted;
    for (double x : samples) {
      // As stored: a float of the 32-bit files, the double itself of the 64-bit ones.
      const double stored = c.subtype == SF_FORMAT_FLOAT ? static_cast<double>(static_cast<float>(x)) : x;
      const double word = std::nearbyint(stored * 0x800000) + 0x800000;
      wanted.push_back(static_cast<uint32_t>(std::clamp(word, 0.0, double{0xFFFFFF})));
    }
    EXPECT_EQ(dumpWords(bytes(dir.read("s.syx")), 24, samples.size()), wanted);

    ASSERT_EQ(pellorin(dir, {"/Xs.syx", "/Oback.wav"}).status, ExitStatus::exited(0));
    const auto back = readWav(dir / "back.wav");
    ASSERT_TRUE(back.has_value());
    std::vector<uint32_t> backWords;
    for (int v : back->frames) backWords.push_back(asWord(v, 24));
    EXPECT_EQ(backWords, wanted);
  }
}

// Samples coded in the file (companded, ADPCM, GSM) are decoded as
// libsndfile decodes them, and the line says so, not that they were deep.
TEST(SampleRoundTripE2E, CodedSamplesAreDecodedAndSaidToBe) {
  struct Case {
    int subtype;
    const char* coding;
  };
  const Case cases[] = {
      {SF_FORMAT_ULAW, "in mu-law"},         {SF_FORMAT_ALAW, "in A-law"},
      {SF_FORMAT_IMA_ADPCM, "in IMA ADPCM"}, {SF_FORMAT_MS_ADPCM, "in Microsoft ADPCM"},
      {SF_FORMAT_GSM610, "in GSM 6.10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coding);
    rig::TempDir dir;
    // Half a second of a sine at 8,000 Hz, as these files usually hold speech.
    const size_t n = 4000;
    std::vector<int> sine(n);
    for (size_t i = 0; i < n; ++i) sine[i] = static_cast<int>(std::lround(0.6 * 2147483647.0 * std::sin(i * 0.07)));
    ASSERT_TRUE(writeWav(dir / "in.wav", Wave{8000, 1, c.subtype, sine}));
    // What the file holds, decoded by the library itself.
    const auto decoded = readWav(dir / "in.wav");
    ASSERT_TRUE(decoded.has_value());
    ASSERT_GT(decoded->frames.size(), 0u);
    const size_t frames = decoded->frames.size();

    rig::RunResult r = pellorin(dir, {"/Xin.wav", "/Os.syx"});
    EXPECT_EQ(r.status, ExitStatus::exited(0));
    EXPECT_EQ(r.out, kBanner + "in.wav holds its samples " + c.coding +
                         "; the Sample Dump has them decoded, as 24-bit samples.\n" +
                         converted("in.wav", frames, 24, 8000, "s.syx"));
    std::vector<uint32_t> wanted;
    for (int v : decoded->frames) wanted.push_back(asWord(v, 24));
    EXPECT_EQ(dumpWords(bytes(dir.read("s.syx")), 24, frames), wanted);
  }
}

// ------------------------------------------------------------------ the sample number

// /K gives the sample number over the one in the WAV file's comment, 0 and
// the highest as well as any other; without /K the comment's stands.
TEST(SampleRoundTripE2E, SampleNumberOfKWinsOverTheComment) {
  rig::TempDir dir;
  emu::sds::Sample sample = emu::sds::makeSample(70, 16, 4);
  sample.wave = 42;
  dir.write("in.syx", text(emu::joinMessages(emu::sds::dumpMessages(sample))));
  ASSERT_EQ(pellorin(dir, {"/Xin.syx", "/Onoted.wav"}).status, ExitStatus::exited(0));
  ASSERT_EQ(readFacts(dir / "noted.wav")->comment.rfind("MIDI Sample Dump: sample 42,", 0), 0u);
  struct Case {
    std::vector<std::string> k;
    uint16_t wave;
  };
  const Case cases[] = {{{}, 42}, {{"/K0"}, 0}, {{"/K1"}, 1}, {{"/K16383"}, 16383}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.k.empty() ? "no /K" : c.k[0]);
    std::vector<std::string> args = {"/Xnoted.wav", "/Os.syx"};
    args.insert(args.end(), c.k.begin(), c.k.end());
    rig::RunResult r = pellorin(dir, args);
    EXPECT_EQ(r.status, ExitStatus::exited(0));
    auto header = emu::sds::parseHeader(prefix(bytes(dir.read("s.syx")), emu::sds::kHeaderSize));
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->format.wave, c.wave);
  }
}

// ------------------------------------------------------------------ files that hold more than one sample

std::vector<Bytes> sampleMessages(uint16_t wave, size_t words) {
  emu::sds::Sample s = emu::sds::makeSample(words, 16, wave);
  s.wave = wave;
  return emu::sds::dumpMessages(s);
}

Bytes patch(uint32_t address) { return emu::roland::dat(0x10, address, emu::rolandPatchBank(1, 3, 64), 0, emu::roland::kDT1); }

TEST(SampleFileE2E, OtherSysExIsSkippedAndCounted) {
  rig::TempDir dir;
  // A patch bank before the sample, a message between its packets (a
  // merger cutting in) and one after it.
  std::vector<Bytes> m = sampleMessages(3, 250);
  const std::vector<Bytes> alone = m;
  m.insert(m.begin() + 3, patch(0x100));
  m.insert(m.begin(), patch(0x000));
  m.insert(m.begin(), patch(0x080));
  m.push_back(Bytes{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7});
  dir.write("mixed.syx", text(emu::joinMessages(m)));
  dir.write("alone.syx", text(emu::joinMessages(alone)));
  rig::RunResult r = pellorin(dir, {"/Xmixed.syx", "/Omixed.wav"});
  EXPECT_EQ(r.status, ExitStatus::exited(0));
  EXPECT_EQ(r.out, kBanner + converted("Sample Dump", 250, 16, 48000, "mixed.wav") +
                       "Skipped 4 other SysEx messages in mixed.syx.\n");
  ASSERT_EQ(pellorin(dir, {"/Xalone.syx", "/Oalone.wav"}).status, ExitStatus::exited(0));
  EXPECT_EQ(dir.read("mixed.wav"), dir.read("alone.wav"));

  // Nothing but a patch bank: no sample, and no file.
  dir.write("bank.syx", text(emu::joinMessages({patch(0), patch(0x80)})));
  rig::RunResult none = pellorin(dir, {"/Xbank.syx", "/Obank.wav"});
  EXPECT_EQ(none.status, ExitStatus::exited(5));
  EXPECT_EQ(none.out, kBanner + "ERROR: There is no Sample Dump in bank.syx, only 2 other SysEx messages!\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "bank.wav"));
}

TEST(SampleFileE2E, SeveralSamplesGiveNumberedFilesOrNoneAtAll) {
  rig::TempDir dir;
  const std::vector<Bytes> first = sampleMessages(1, 250), second = sampleMessages(2, 61), third = sampleMessages(9, 5);
  std::vector<Bytes> all = first;
  all.push_back(patch(0));
  all.insert(all.end(), second.begin(), second.end());
  all.insert(all.end(), third.begin(), third.end());
  dir.write("three.syx", text(emu::joinMessages(all)));
  dir.write("take-2.wav", "earlier");
  rig::RunResult r = pellorin(dir, {"/Xthree.syx", "/Otake.wav"});
  EXPECT_EQ(r.status, ExitStatus::exited(0));
  EXPECT_EQ(r.out, kBanner + converted("Sample Dump", 250, 16, 48000, "take-1.wav") +
                       converted("Sample Dump", 61, 16, 48000, "take-2.wav") +
                       converted("Sample Dump", 5, 16, 48000, "take-3.wav") +
                       "Skipped 1 other SysEx message in three.syx.\n");
  // Each file is its sample alone, as its own dump gives it.
  const std::vector<Bytes>* each[] = {&first, &second, &third};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i + 1);
    dir.write("one.syx", text(emu::joinMessages(*each[i])));
    ASSERT_EQ(pellorin(dir, {"/Xone.syx", "/Oone.wav"}).status, ExitStatus::exited(0));
    EXPECT_EQ(dir.read("take-" + std::to_string(i + 1) + ".wav"), dir.read("one.wav"));
  }
  // A name without an extension takes the number at its end.
  ASSERT_EQ(pellorin(dir, {"/Xthree.syx", "/Oplain"}).status, ExitStatus::exited(0));
  EXPECT_TRUE(std::filesystem::exists(dir / "plain-3"));

  // The last sample broken: the conversion fails, and no file of it stays,
  // the one that was there before untouched.
  rig::TempDir broken;
  std::vector<Bytes> bad = all;
  bad.back()[30] ^= 0x01;
  broken.write("bad.syx", text(emu::joinMessages(bad)));
  broken.write("take-2.wav", "earlier");
  rig::RunResult failed = pellorin(broken, {"/Xbad.syx", "/Otake.wav"});
  EXPECT_EQ(failed.status, ExitStatus::exited(5));
  const size_t lastPacketAt = emu::joinMessages(all).size() - emu::sds::kPacketSize;
  EXPECT_EQ(failed.out, kBanner + "ERROR: The Sample Dump in bad.syx is broken at byte " +
                            std::to_string(lastPacketAt) + ": Sample Dump packet checksum fails!\n");
  EXPECT_EQ(broken.read("take-2.wav"), "earlier");
  EXPECT_EQ(regularFiles(broken), 2u) << "a file left behind";
}

// ------------------------------------------------------------------ the demo instrument's walk-through

// H, 2, R and a wave number against the demo instrument, as the README
// walks through it, then /X: the timed patch-bank dumps hold off while
// the sample is received, so the file is the sample alone.
TEST(DemoWalkThroughE2E, SampleReceivedFromTheDemoConvertsWithNothingSkipped) {
  Session s;
  emu::DemoConfig config;
  config.interval = 300ms;
  config.quiet = 200ms;
  config.sampleWords = 400;
  auto demo = std::make_shared<emu::DemoRole>(config);
  s.instrument.setRole(demo);
  ASSERT_TRUE(s.start());
  s.program.pressKeys("H");
  ASSERT_TRUE(s.program.expect(kTypeMenu));
  s.program.pressKeys("2");
  ASSERT_TRUE(s.program.expect(kHandshakeOn));
  ASSERT_TRUE(s.program.expect(kMenu));
  ASSERT_TRUE(enterReceiveName(s.program, "wave.syx"));
  ASSERT_TRUE(s.program.expectExact(kWavePrompt));
  s.program.enterLine("5");
  ASSERT_TRUE(s.program.expectExact("5\n"));
  // The receive runs from the prompt on, so a timed dump that began while
  // the number was typed is announced before the request's words; the
  // sample's own dump is announced after them otherwise.
  const rig::Mark typed = s.program.mark();
  ASSERT_TRUE(s.program.expect(kRequesting));
  const std::string before = s.program.since(typed).substr(0, s.program.mark().text - typed.text);
  ASSERT_TRUE(before == kRequesting || before == kReceiving + kRequesting) << before;
  // 400 words of 16 bits, 40 to a packet.
  const size_t size = emu::sds::kHeaderSize + 10 * emu::sds::kPacketSize;
  if (before == kRequesting) {
    ASSERT_TRUE(s.program.expect(kReceiving));
  }
  ASSERT_TRUE(eventually([&] { return sizeOf(s.dir / "wave.syx") >= static_cast<std::intmax_t>(size); }));
  // Several of the demo's intervals pass before the key, as they do for a
  // person at the keyboard.
  std::this_thread::sleep_for(1500ms);
  s.program.pressKeys(" ");
  ASSERT_TRUE(s.program.expect(kMenu));
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));
  const Bytes saved = bytes(s.dir.read("wave.syx"));
  // Timed dumps that came before the request may be there; none after it.
  ASSERT_GE(saved.size(), size);
  EXPECT_TRUE(emu::sds::parseHeader(Bytes(saved.end() - static_cast<long>(size),
                                          saved.end() - static_cast<long>(size - emu::sds::kHeaderSize)))
                  .has_value())
      << "the file goes on after the sample";

  rig::RunResult r = pellorin(s.dir, {"/Xwave.syx", "/Owave.wav"});
  EXPECT_EQ(r.status, ExitStatus::exited(0));
  EXPECT_EQ(r.out.rfind(kBanner + converted("Sample Dump", 400, 16, 48000, "wave.wav"), 0), 0u) << r.out;
  auto wav = readFacts(s.dir / "wave.wav");
  ASSERT_TRUE(wav.has_value());
  EXPECT_EQ(wav->comment.rfind("MIDI Sample Dump: sample 5,", 0), 0u) << wav->comment;
}

#endif  // HAVE_SNDFILE_IN_TESTS

}  // namespace
