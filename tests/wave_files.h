// WAV files for the tests of /X, written and read back with libsndfile
// (the same library the program uses, but driven by the test), and the
// samples as a Sample Dump carries them.
#pragma once

#ifdef PELLORIN_HAVE_SNDFILE  // the program was built with /X
#include <sndfile.h>
#define HAVE_SNDFILE_IN_TESTS 1
#endif

#include "emulator/generate.h"

#include <climits>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#ifdef HAVE_SNDFILE_IN_TESTS

namespace wavefile {

struct Wave {
  int rate = 0;
  int channels = 0;
  int subtype = 0;
  std::vector<int> frames;  // interleaved, as libsndfile's int scale (left-justified in 32 bits)
};

inline bool writeWav(const std::filesystem::path& path, const Wave& w) {
  SF_INFO info = {};
  info.samplerate = w.rate;
  info.channels = w.channels;
  info.format = SF_FORMAT_WAV | w.subtype;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) return false;
  sf_count_t n = static_cast<sf_count_t>(w.frames.size()) / w.channels;
  bool ok = sf_writef_int(f, w.frames.data(), n) == n;
  return sf_close(f) == 0 && ok;
}

inline std::optional<Wave> readWav(const std::filesystem::path& path) {
  SF_INFO info = {};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return std::nullopt;
  Wave w;
  w.rate = info.samplerate;
  w.channels = info.channels;
  w.subtype = info.format & SF_FORMAT_SUBMASK;
  w.frames.resize(static_cast<size_t>(info.frames * info.channels));
  sf_count_t got = sf_readf_int(f, w.frames.data(), info.frames);
  sf_close(f);
  w.frames.resize(static_cast<size_t>(got * info.channels));
  return w;
}

// Pseudo-random samples of `bits` bits spread over the whole range, the
// extremes included.
inline std::vector<int> someSamples(size_t n, int bits, uint32_t start) {
  emu::Prng prng(start);
  std::vector<int> out(n);
  for (auto& v : out) v = static_cast<int>(prng.next() & ~((1u << (32 - bits)) - 1));
  if (n > 2) {
    out[0] = INT32_MIN;
    out[1] = static_cast<int>(0x7FFFFFFFu & ~((1u << (32 - bits)) - 1));
    out[2] = 0;
  }
  return out;
}

// A sample as the Sample Dump carries it: unsigned, 0 the most negative.
inline uint32_t asWord(int sample, int bits) {
  return (static_cast<uint32_t>(sample) ^ 0x80000000u) >> (32 - bits);
}

}  // namespace wavefile

#endif  // HAVE_SNDFILE_IN_TESTS
