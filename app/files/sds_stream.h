// The MIDI Sample Dump format a message at a time: the dump header, the
// data packets and their checksums, the sample period in nanoseconds
// against a rate in hertz, and the check that the messages of a sample
// make a whole dump. /I and /X share the check, so they agree on what a
// broken dump is; neither ever holds more than one packet.
#pragma once

#include "transfer/sysex_format.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The header's length and period fields are three 7-bit bytes.
constexpr uint32_t SDS_MAX_WORDS = (1u << 21) - 1;
constexpr uint32_t SDS_MAX_PERIOD_NS = (1u << 21) - 1;
constexpr unsigned SDS_MIN_BITS = 8;
constexpr unsigned SDS_MAX_BITS = 28;
// The most words one packet carries (8-bit samples, two bytes each).
constexpr unsigned SDS_MAX_WORDS_PER_PACKET = 60;

struct SdsHeader {
  uint8_t channel = 0;
  uint16_t sampleNumber = 0;
  unsigned bits = 0;
  uint32_t periodNs = 0;
  uint32_t words = 0;
  uint32_t loopStart = 0;
  uint32_t loopEnd = 0;
  uint8_t loopType = 0;
};

// sdsIsHeader and sdsIsPacket (transfer/sysex_format.h) tell a header and
// a data packet by their first bytes.

// A header of SDS_HEADER_LENGTH.
SdsHeader sdsReadHeader(const uint8_t* message);
void sdsWriteHeader(const SdsHeader& header, uint8_t* out);

// sdsWordsPerPacket and sdsPacketsFor (transfer/sysex_format.h) say how
// many words a packet carries and how many packets a sample takes.
// sdsPacketChecksumOk (transfer/sysex_format.h) checks a packet's checksum.
// Samples in libsndfile's int scale (left-justified in 32 bits, signed);
// the packet holds them unsigned, 0 the most negative. encode pads the
// packet with silence after count samples.
void sdsDecodePacket(const uint8_t* packet, unsigned bits, int32_t* samples, unsigned count);
void sdsEncodePacket(uint8_t number, uint8_t channel, unsigned bits, const int32_t* samples, unsigned count,
                     uint8_t* out);

// The period, rounded to the nanosecond; 0 when it does not fit the header.
uint32_t sdsPeriodForRate(uint32_t rate);
// The rates in common use. Each comes back from its period, and also from
// the period cut down to the nanosecond, as some samplers and earlier
// versions of this program write it.
constexpr uint32_t SDS_COMMON_RATES[] = {8000,  11025, 16000, 22050, 32000, 44056,
                                         44100, 47952, 48000, 88200, 96000};
// The rate a period means: a common rate whose period it is; else, of the
// rates whose period, rounded, it is, the roundest (a multiple of the
// largest power of ten, then even before odd, then the nearest 1e9 / p);
// else the roundest whose period cut down it is; else the nearest. Below
// 31,623 Hz every rate has a period of its own and comes back; above, a
// period stands for several rates and only the one chosen comes back.
uint32_t sdsRateForPeriod(uint32_t periodNs);

enum SdsFault {
  SDS_FINE,
  SDS_HEADER_WRONG_SIZE,  // a header of other than 21 bytes
  SDS_HEADER_BITS,        // samples of fewer than 8 or more than 28 bits
  SDS_HEADER_PERIOD,      // a period of 0
  SDS_HEADER_EMPTY,       // a length of 0 words
  SDS_PACKET_WRONG_SIZE,  // a packet of other than 127 bytes
  SDS_PACKET_CHECKSUM,
  SDS_PACKET_ORPHAN,      // a packet with no good header before it
  SDS_PACKET_ORDER,       // a packet number out of sequence
  SDS_PACKET_EXTRA,       // more packets than the header's length calls for
  SDS_PACKETS_MISSING,    // fewer packets than that, at the next header or the end
};

struct SdsProblem {
  SdsFault fault = SDS_FINE;
  uint64_t at = 0;      // offset of the message it is about (the header, for missing packets)
  uint64_t got = 0;     // the size, bits, packet number or packet count that came
  uint64_t wanted = 0;  // the size, packet number or packet count that belongs there
};

// One message can show two problems: the sample it ends, and its own.
constexpr int SDS_MAX_PROBLEMS = 2;

// One sample after another: a header, then its packets.
struct SdsCheck {
  enum State { NO_SAMPLE, IN_SAMPLE, SKIPPING } state = NO_SAMPLE;
  SdsHeader header;
  uint64_t headerAt = 0;
  uint32_t packetsWanted = 0;
  uint32_t packetsSeen = 0;
  uint8_t nextNumber = 0;
  // The last message was a packet of the sample with nothing wrong: packet
  // packetsSeen - 1, holding sdsWordsInLastPacket words.
  bool tookPacket = false;
};

// Each whole message: its kept bytes (a packet's worth at least) with its
// length and offset. Messages that are neither header nor packet are no
// concern of the check. Returns how many problems went into problems,
// which has room for SDS_MAX_PROBLEMS.
int sdsCheckMessage(SdsCheck* check, const uint8_t* kept, uint64_t length, uint64_t at, SdsProblem* problems);
// At the end of the input: 0, or 1 with the problem of a sample cut short.
int sdsCheckEnd(SdsCheck* check, SdsProblem* problem);
unsigned sdsWordsInLastPacket(const SdsCheck& check);
// What the problem is, in a few words, for "at byte N: ..." reports.
std::string sdsProblemText(const SdsProblem& problem);
