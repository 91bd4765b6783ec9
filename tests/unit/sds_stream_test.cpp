// The Sample Dump format as app/sds_stream reads and writes it: the sample
// period against the rate, and the packets, checked against the
// emulator's own Sample Dump code.
#include "app/files/sds_stream.h"
#include "emulator/generate.h"
#include "emulator/sds_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <span>
#include <vector>

namespace {

struct RateCase {
  uint32_t rate;
  uint32_t periodNs;  // 1e9 / rate, rounded
};

TEST(SdsRate, CommonRatesComeBackExactly) {
  const RateCase cases[] = {
      {8000, 125000}, {11025, 90703}, {16000, 62500}, {22050, 45351}, {32000, 31250}, {44056, 22698},
      {44100, 22676}, {47952, 20854}, {48000, 20833}, {88200, 11338}, {96000, 10417},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(sdsPeriodForRate(c.rate), c.periodNs);
    EXPECT_EQ(sdsRateForPeriod(c.periodNs), c.rate);
    // A writer that cuts the period down, as this program's conversions
    // once did, still means the same rate.
    EXPECT_EQ(sdsRateForPeriod(1000000000 / c.rate), c.rate);
  }
}

// Every integer rate from 8,000 to 96,000 Hz through its period and back.
// Up to 31,796 Hz each rate has a period of its own; above, neighbouring
// rates share one, so at most one rate per period can come back: 44,830
// periods for the 88,001 rates. The rule keeps all but two of them: the
// periods 22,675 and 11,337 ns, which 44,100 and 88,200 Hz give when a
// writer cuts them down, are read as those rates.
TEST(SdsRate, EveryRateThatHasAPeriodOfItsOwnComesBack) {
  std::set<uint32_t> periods;
  std::vector<uint32_t> lost;
  for (uint32_t rate = 8000; rate <= 96000; ++rate) {
    const uint32_t period = sdsPeriodForRate(rate);
    periods.insert(period);
    const uint32_t back = sdsRateForPeriod(period);
    // Whatever comes back has that same period.
    ASSERT_EQ(sdsPeriodForRate(back) == period || 1000000000 / back == period, true) << rate << " Hz, back " << back;
    if (back != rate) lost.push_back(rate);
  }
  EXPECT_EQ(periods.size(), 44830u);
  EXPECT_EQ(88001 - lost.size(), 44828u);
  // The first rate that does not come back; every one from the lowest a
  // header can hold comes back up to there.
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(lost.front(), 31797u);
  for (uint32_t rate = 477; rate < 8000; ++rate) ASSERT_EQ(sdsRateForPeriod(sdsPeriodForRate(rate)), rate);
  for (uint32_t rate : {29001u, 31796u, 44056u, 47952u, 37800u, 50000u, 64000u})
    EXPECT_FALSE(std::binary_search(lost.begin(), lost.end(), rate)) << rate << " Hz does not come back";
  for (uint32_t rate = 8000; rate <= 96000; rate += 100)
    EXPECT_FALSE(std::binary_search(lost.begin(), lost.end(), rate)) << rate << " Hz does not come back";
  // The two given up for the cut-down periods of 44,100 and 88,200 Hz.
  EXPECT_EQ(sdsRateForPeriod(22675), 44100u);
  EXPECT_EQ(sdsRateForPeriod(11337), 88200u);
  EXPECT_TRUE(std::binary_search(lost.begin(), lost.end(), 44102u));
  EXPECT_TRUE(std::binary_search(lost.begin(), lost.end(), 88210u));
}

TEST(SdsRate, EdgesOfThePeriodField) {
  // The period must fit 21 bits and be at least 1 ns.
  EXPECT_EQ(sdsPeriodForRate(0), 0u);
  EXPECT_EQ(sdsPeriodForRate(476), 0u);
  EXPECT_EQ(sdsPeriodForRate(477), 2096436u);
  EXPECT_EQ(sdsPeriodForRate(2000000000), 1u);
  EXPECT_EQ(sdsPeriodForRate(2000000001), 0u);
  EXPECT_EQ(sdsRateForPeriod(0), 0u);
  EXPECT_EQ(sdsRateForPeriod(1), 1000000000u);
  // Rates too close together to tell apart by the period: the nearest.
  EXPECT_EQ(sdsRateForPeriod(SDS_MAX_PERIOD_NS), 477u);
  EXPECT_EQ(sdsRateForPeriod(2096436), 477u);
  // Any other rate comes back as one whose period, rounded or cut down,
  // is the same, and within a few in ten thousand.
  for (uint32_t rate = 477; rate <= 200000; ++rate) {
    const uint32_t period = sdsPeriodForRate(rate);
    const uint32_t back = sdsRateForPeriod(period);
    const uint32_t cut = 1000000000 / back;
    ASSERT_TRUE(cut == period || sdsPeriodForRate(back) == period) << rate << " Hz, back as " << back;
    ASSERT_LE(back > rate ? back - rate : rate - back, rate / 2000) << rate << " Hz, back as " << back;
  }
}

// Words spread over the whole range of `bits`, the extremes included.
std::vector<uint32_t> someWords(size_t n, unsigned bits, uint32_t start) {
  emu::Prng prng(start);
  std::vector<uint32_t> words(n);
  for (auto& w : words) w = prng.next() >> (32 - bits);
  words[0] = 0;
  words[1] = (1u << bits) - 1;
  return words;
}

TEST(SdsPacket, EncodesAndDecodesAsTheEmulatorDoes) {
  for (unsigned bits : {8u, 12u, 14u, 15u, 16u, 20u, 21u, 24u, 28u}) {
    SCOPED_TRACE(std::to_string(bits) + " bits");
    const unsigned per = sdsWordsPerPacket(bits);
    ASSERT_EQ(per, emu::sds::kPacketData / emu::sds::bytesPerWord(static_cast<uint8_t>(bits)));
    for (unsigned count : {per, per - 1, 1u}) {
      SCOPED_TRACE(std::to_string(count) + " words");
      const std::vector<uint32_t> words = someWords(count < 2 ? 2 : count, bits, bits * 100 + count);
      std::vector<int32_t> samples;
      for (unsigned i = 0; i < count; ++i)
        samples.push_back(static_cast<int32_t>((words[i] << (32 - bits)) ^ 0x80000000u));

      uint8_t packet[SDS_PACKET_LENGTH];
      sdsEncodePacket(5, 3, bits, samples.data(), count, packet);
      EXPECT_TRUE(emu::sds::packetChecksumOk(packet));
      EXPECT_TRUE(sdsPacketChecksumOk(packet));
      EXPECT_EQ(packet[2], 3);
      EXPECT_EQ(emu::sds::packetNumber(packet), 5);
      const std::span<const uint8_t> data(packet + 5, SDS_PACKET_DATA_LENGTH);
      const std::vector<uint32_t> wanted(words.begin(), words.begin() + count);
      EXPECT_EQ(emu::sds::decodeWords(data, static_cast<uint8_t>(bits), count), wanted);
      // The rest of the packet is silence: the middle of the range.
      const std::vector<uint32_t> all = emu::sds::decodeWords(data, static_cast<uint8_t>(bits), per);
      for (unsigned i = count; i < per; ++i) EXPECT_EQ(all[i], 1u << (bits - 1)) << "word " << i;

      std::vector<int32_t> back(count);
      sdsDecodePacket(packet, bits, back.data(), count);
      EXPECT_EQ(back, samples);
      packet[40] ^= 0x01;
      EXPECT_FALSE(sdsPacketChecksumOk(packet));
    }
  }
}

TEST(SdsHeader, ReadsWhatTheEmulatorWrites) {
  emu::sds::Sample s;
  s.wave = 300;
  s.bits = 20;
  s.periodNs = 22676;
  s.loopStart = 1000;
  s.loopEnd = 123456;
  s.loopType = emu::sds::kLoopAlternating;
  s.words = std::vector<uint32_t>(2000001);
  const emu::Bytes bytes = emu::sds::header(s, 9);
  ASSERT_EQ(bytes.size(), SDS_HEADER_LENGTH);
  ASSERT_TRUE(sdsIsHeader(bytes.data(), bytes.size()));
  const SdsHeader h = sdsReadHeader(bytes.data());
  EXPECT_EQ(h.channel, 9);
  EXPECT_EQ(h.sampleNumber, 300);
  EXPECT_EQ(h.bits, 20u);
  EXPECT_EQ(h.periodNs, 22676u);
  EXPECT_EQ(h.words, 2000001u);
  EXPECT_EQ(h.loopStart, 1000u);
  EXPECT_EQ(h.loopEnd, 123456u);
  EXPECT_EQ(h.loopType, emu::sds::kLoopAlternating);
  uint8_t again[SDS_HEADER_LENGTH];
  sdsWriteHeader(h, again);
  EXPECT_EQ(emu::Bytes(again, again + SDS_HEADER_LENGTH), bytes);
}

}  // namespace
