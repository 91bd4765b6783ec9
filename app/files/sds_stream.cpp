#include "app/files/sds_stream.h"

namespace {

constexpr uint64_t NS_PER_SECOND = 1000000000;

void put21(uint8_t* b, uint32_t value) {
  b[0] = value & 0x7F;
  b[1] = (value >> 7) & 0x7F;
  b[2] = (value >> 14) & 0x7F;
}

// |rate * period - 1e9|: how far the rate lies from the period's exact
// rate, times the period.
uint64_t distance(uint64_t rate, uint64_t periodNs) {
  uint64_t product = rate * periodNs;
  return product > NS_PER_SECOND ? product - NS_PER_SECOND : NS_PER_SECOND - product;
}

// 1e9 / rate to the nearest nanosecond, halves up.
uint64_t roundedPeriod(uint64_t rate) { return (NS_PER_SECOND + rate / 2) / rate; }

bool even(uint64_t n) { return n % 2 == 0; }

// Of the rates low..high, the roundest: a multiple of the largest power of
// ten among them, then an even one before an odd one, then the one nearest
// 1e9 / p. A run of rates without a multiple of the next power of ten holds
// at most nine multiples of this one, so the search is short at any period.
uint32_t roundest(uint64_t low, uint64_t high, uint64_t p) {
  for (uint64_t step = NS_PER_SECOND;; step /= 10) {
    uint64_t first = (low + step - 1) / step * step;
    if (first > high) continue;
    uint64_t best = first;
    for (uint64_t r = first + step; r <= high; r += step)
      if (even(r) != even(best) ? even(r) : distance(r, p) < distance(best, p)) best = r;
    return static_cast<uint32_t>(best);
  }
}

int report(SdsProblem* out, SdsFault fault, uint64_t at, uint64_t got = 0, uint64_t wanted = 0) {
  *out = SdsProblem{fault, at, got, wanted};
  return 1;
}

int beginSample(SdsCheck* c, const uint8_t* m, uint64_t length, uint64_t at, SdsProblem* out) {
  c->state = SdsCheck::SKIPPING;
  c->headerAt = at;
  if (length != SDS_HEADER_LENGTH) return report(out, SDS_HEADER_WRONG_SIZE, at, length, SDS_HEADER_LENGTH);
  c->header = sdsReadHeader(m);
  if (c->header.bits < SDS_MIN_BITS || c->header.bits > SDS_MAX_BITS)
    return report(out, SDS_HEADER_BITS, at, c->header.bits);
  if (c->header.periodNs == 0) return report(out, SDS_HEADER_PERIOD, at);
  if (c->header.words == 0) return report(out, SDS_HEADER_EMPTY, at);
  c->state = SdsCheck::IN_SAMPLE;
  c->packetsWanted = sdsPacketsFor(c->header.words, c->header.bits);
  c->packetsSeen = 0;
  c->nextNumber = 0;
  return 0;
}

// The sample before a new header, or before the end, must be whole.
int endSample(SdsCheck* c, SdsProblem* out) {
  bool cut = c->state == SdsCheck::IN_SAMPLE && c->packetsSeen < c->packetsWanted;
  c->state = SdsCheck::NO_SAMPLE;
  return cut ? report(out, SDS_PACKETS_MISSING, c->headerAt, c->packetsSeen, c->packetsWanted) : 0;
}

int takePacket(SdsCheck* c, const uint8_t* m, uint64_t length, uint64_t at, SdsProblem* out) {
  // The packets after a header that was no good, or after the first
  // surplus packet, belong to a problem already reported.
  if (c->state == SdsCheck::SKIPPING) return 0;
  if (length != SDS_PACKET_LENGTH) return report(out, SDS_PACKET_WRONG_SIZE, at, length, SDS_PACKET_LENGTH);
  if (c->state == SdsCheck::NO_SAMPLE) return report(out, SDS_PACKET_ORPHAN, at);
  if (c->packetsSeen == c->packetsWanted) {
    c->state = SdsCheck::SKIPPING;
    return report(out, SDS_PACKET_EXTRA, at, 0, c->packetsWanted);
  }
  ++c->packetsSeen;
  uint8_t wanted = c->nextNumber;
  c->nextNumber = (wanted + 1) & 0x7F;
  // A number that fails its checksum may be any number.
  if (!sdsPacketChecksumOk(m)) return report(out, SDS_PACKET_CHECKSUM, at);
  uint8_t number = m[SDS_PACKET_NUMBER_BYTE];
  if (number != wanted) {
    // Counted on from the number that came, a lost packet is one problem.
    c->nextNumber = (number + 1) & 0x7F;
    return report(out, SDS_PACKET_ORDER, at, number, wanted);
  }
  c->tookPacket = true;
  return 0;
}

}  // namespace


SdsHeader sdsReadHeader(const uint8_t* m) {
  SdsHeader h;
  h.channel = m[2];
  h.sampleNumber = static_cast<uint16_t>(m[SDS_HEADER_SAMPLE_AT] | m[SDS_HEADER_SAMPLE_AT + 1] << 7);
  h.bits = m[SDS_HEADER_BITS_BYTE];
  h.periodNs = sysexGet21(m + SDS_HEADER_PERIOD_AT);
  h.words = sysexGet21(m + SDS_HEADER_WORDS_AT);
  h.loopStart = sysexGet21(m + SDS_HEADER_LOOP_START_AT);
  h.loopEnd = sysexGet21(m + SDS_HEADER_LOOP_END_AT);
  h.loopType = m[SDS_HEADER_LOOP_TYPE_BYTE];
  return h;
}

void sdsWriteHeader(const SdsHeader& h, uint8_t* out) {
  out[0] = SYSEX_START;
  out[1] = UNIVERSAL_NON_REAL_TIME;
  out[2] = h.channel & 0x7F;
  out[SDS_COMMAND_BYTE] = SDS_HEADER_COMMAND;
  out[SDS_HEADER_SAMPLE_AT] = h.sampleNumber & 0x7F;
  out[SDS_HEADER_SAMPLE_AT + 1] = (h.sampleNumber >> 7) & 0x7F;
  out[SDS_HEADER_BITS_BYTE] = static_cast<uint8_t>(h.bits);
  put21(out + SDS_HEADER_PERIOD_AT, h.periodNs);
  put21(out + SDS_HEADER_WORDS_AT, h.words);
  put21(out + SDS_HEADER_LOOP_START_AT, h.loopStart);
  put21(out + SDS_HEADER_LOOP_END_AT, h.loopEnd);
  out[SDS_HEADER_LOOP_TYPE_BYTE] = h.loopType & 0x7F;
  out[SDS_HEADER_LENGTH - 1] = SYSEX_END;
}

void sdsDecodePacket(const uint8_t* p, unsigned bits, int32_t* samples, unsigned count) {
  unsigned n = sdsBytesPerWord(bits);
  const uint8_t* b = p + SDS_PACKET_DATA_AT;
  for (unsigned i = 0; i < count; ++i, b += n) {
    uint32_t x = 0;
    for (unsigned j = 0; j < n; ++j) x = x << 7 | (b[j] & 0x7F);
    uint32_t word = x >> (7 * n - bits);
    samples[i] = static_cast<int32_t>((word << (32 - bits)) ^ 0x80000000u);
  }
}

void sdsEncodePacket(uint8_t number, uint8_t channel, unsigned bits, const int32_t* samples, unsigned count,
                     uint8_t* out) {
  unsigned n = sdsBytesPerWord(bits);
  out[0] = SYSEX_START;
  out[1] = UNIVERSAL_NON_REAL_TIME;
  out[2] = channel & 0x7F;
  out[SDS_COMMAND_BYTE] = SDS_PACKET_COMMAND;
  out[SDS_PACKET_NUMBER_BYTE] = number & 0x7F;
  uint8_t* b = out + SDS_PACKET_DATA_AT;
  const uint32_t silence = 1u << (bits - 1);
  for (unsigned i = 0; i < SDS_PACKET_DATA_LENGTH / n; ++i, b += n) {
    uint32_t word = i < count ? (static_cast<uint32_t>(samples[i]) ^ 0x80000000u) >> (32 - bits) : silence;
    uint32_t x = word << (7 * n - bits);
    for (unsigned j = 0; j < n; ++j) b[j] = (x >> (7 * (n - 1 - j))) & 0x7F;
  }
  out[SDS_CHECKSUM_BYTE] = sdsPacketChecksum(out);
  out[SDS_PACKET_LENGTH - 1] = SYSEX_END;
}

uint32_t sdsPeriodForRate(uint32_t rate) {
  if (rate == 0) return 0;
  uint64_t period = roundedPeriod(rate);
  return period <= SDS_MAX_PERIOD_NS ? static_cast<uint32_t>(period) : 0;
}

uint32_t sdsRateForPeriod(uint32_t periodNs) {
  if (periodNs == 0) return 0;
  const uint64_t p = periodNs;
  // No header holds more; and at a second or more no whole rate is near.
  if (p > SDS_MAX_PERIOD_NS) return static_cast<uint32_t>((NS_PER_SECOND + p / 2) / p);
  for (uint32_t rate : SDS_COMMON_RATES)
    if (roundedPeriod(rate) == p || NS_PER_SECOND / rate == p) return rate;
  // The rates whose rounded period this is: a run of integers about 1e9 / p
  // (several of them above 31,623 Hz, where the periods of neighbouring
  // rates are less than a nanosecond apart).
  uint64_t low = 2 * NS_PER_SECOND / (2 * p + 1);
  while (low > 1 && roundedPeriod(low - 1) <= p) --low;
  while (roundedPeriod(low) > p) ++low;
  uint64_t high = 2 * NS_PER_SECOND / (2 * p - 1) + 1;
  while (roundedPeriod(high) < p) --high;
  while (roundedPeriod(high + 1) >= p) ++high;
  if (low <= high && roundedPeriod(low) == p) return roundest(low, high, p);
  // None: a period another writer cut down; the rates that cut it so.
  low = NS_PER_SECOND / (p + 1) + 1;
  high = NS_PER_SECOND / p;
  if (low <= high) return roundest(low, high, p);
  return static_cast<uint32_t>((NS_PER_SECOND + p / 2) / p);
}

int sdsCheckMessage(SdsCheck* c, const uint8_t* kept, uint64_t length, uint64_t at, SdsProblem* problems) {
  c->tookPacket = false;
  size_t n = length < SDS_PACKET_LENGTH ? static_cast<size_t>(length) : SDS_PACKET_LENGTH;
  if (sdsIsHeader(kept, n)) {
    int count = endSample(c, problems);
    return count + beginSample(c, kept, length, at, problems + count);
  }
  if (sdsIsPacket(kept, n)) return takePacket(c, kept, length, at, problems);
  return 0;
}

int sdsCheckEnd(SdsCheck* c, SdsProblem* problem) {
  c->tookPacket = false;
  return endSample(c, problem);
}

unsigned sdsWordsInLastPacket(const SdsCheck& c) {
  unsigned per = sdsWordsPerPacket(c.header.bits);
  uint64_t before = static_cast<uint64_t>(c.packetsSeen - 1) * per;
  uint64_t left = c.header.words > before ? c.header.words - before : 0;
  return left < per ? static_cast<unsigned>(left) : per;
}

std::string sdsProblemText(const SdsProblem& p) {
  const std::string got = std::to_string(p.got), wanted = std::to_string(p.wanted);
  switch (p.fault) {
    case SDS_FINE: return "";
    case SDS_HEADER_WRONG_SIZE: return "Sample Dump header of " + got + " bytes, not " + wanted;
    case SDS_HEADER_BITS: return "Sample Dump header with " + got + "-bit samples (8 to 28 can be)";
    case SDS_HEADER_PERIOD: return "Sample Dump header with a sample period of 0";
    case SDS_HEADER_EMPTY: return "Sample Dump header with a length of 0 samples";
    case SDS_PACKET_WRONG_SIZE: return "Sample Dump packet of " + got + " bytes, not " + wanted;
    case SDS_PACKET_CHECKSUM: return "Sample Dump packet checksum fails";
    case SDS_PACKET_ORPHAN: return "Sample Dump packet with no dump header before it";
    case SDS_PACKET_ORDER: return "Sample Dump packet number " + got + " where " + wanted + " belongs";
    case SDS_PACKET_EXTRA: return "Sample Dump packet beyond the " + wanted + " the header calls for";
    case SDS_PACKETS_MISSING:
      return "Sample Dump header calls for " + wanted + (p.wanted == 1 ? " packet, " : " packets, ") + got + " came";
  }
  return "";
}
