/*
 * Turns bytes and their arrival times into text lines: one for a SysEx message, one for a batch of
 * counted other messages. monitorByte hands its byte to sysexFrame, whose events reach
 * MonitorWalk; the walk stores, sums and counts a message's bytes in MidiMonitor until endSysex
 * appends the line. Other bytes raise counters, which wait until the caller, going by
 * monitorSummaryDue, calls monitorSummary. Descriptions work from the kept head plus the full
 * length, sum and last data byte, so long messages need no more memory. MidiMonitor holds the
 * state without a lock, so callers on several threads must take turns.
 */
#include "app/monitor/monitor_decode.h"

#include "app/files/manufacturers.h"
#include "app/files/sds_stream.h"
#include "transfer/protocols/protocol.h"
#include "transfer/sysex_classify.h"
#include "transfer/sysex_format.h"
#include "transfer/sysex_framer.h"

#include <cstdarg>
#include <cstdio>

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // vsnprintf cuts the result to 255 characters and a terminator, which is why makers' names and
  // hex dumps are joined with + instead of passing through here.
  char text[256];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

std::string hexBytes(const uint8_t* bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += format(i == 0 ? "%02X" : " %02X", bytes[i]);
  return out;
}

// A Roland checksum verdict, from the classifier's reading of the whole
// message (or of its head, its length and the sum of its data bytes).
std::string rolandVerdict(const SysexClass& c) {
  if (c.checksum == SYSEX_CHECKSUM_RIGHT) return "checksum right";
  if (c.checksum == SYSEX_CHECKSUM_WRONG)
    return format("checksum wrong (%02X, the right one is %02X)", c.checksumGiven, c.checksumRight);
  return "no checksum";
}

// An address or size of `width` bytes.
std::string rolandField(const uint8_t* at, size_t width) {
  std::string out;
  for (size_t i = 0; i < width; ++i) out += format(i == 0 ? "%02X" : " %02X", at[i]);
  return out;
}

// Models with a model ID of more than one byte, and the JV-1080, JV-2080
// and XP family before them, have addresses of four bytes; older ones of three.
constexpr uint8_t ROLAND_JV_MODEL = 0x6A;
size_t rolandAddressBytes(const SysexClass& c) { return c.modelBytes > 1 || c.modelId == ROLAND_JV_MODEL ? 4 : 3; }

// The model ID as it stands in the message: "16", "00 00 00 0E".
std::string rolandModel(const SysexClass& c) {
  std::string out;
  for (size_t i = 1; i < c.modelBytes; ++i) out += "00 ";
  return out + format("%02X", c.modelId);
}

// Roland's old format: F0 41 operation channel, then (on the JX-8P, MKS-50,
// MKS-70 and JX-10) a format type; no checksum. The Juno-106's APR names
// its patch after the channel, or says it is the panel's (manual mode).
std::string describeRolandOld(const SysexClass& c, const uint8_t* m, size_t kept, uint64_t length) {
  const char* name = rolandOperationName(c.operation);
  std::string out = name != nullptr ? format("%s (old format)", name) : format("operation %02X (old format)", c.operation);
  // Five bytes is the shortest form with a channel: F0 41 operation channel F7. In a shorter one
  // the F7 would be read as the channel.
  if (length < 5) return out;
  out += format(", channel %d", (c.channel & 0x0F) + 1);
  // The first test keeps the read inside the kept bytes; the second makes sure that the byte there
  // is not the closing F7.
  const bool fourth = kept > ROLAND_OLD_FORMAT_BYTE && length > ROLAND_OLD_FORMAT_BYTE + 1;
  if (fourth && c.operation == ROLAND_OLD_PATCH) out += format(", patch %02X", m[ROLAND_OLD_FORMAT_BYTE]);
  if (c.operation == ROLAND_OLD_MANUAL) out += ", manual mode";
  if (fourth && c.operation >= ROLAND_OLD_FIRST_FORMATTED && c.operation <= ROLAND_OLD_LAST_FORMATTED)
    out += format(", format %02X", m[ROLAND_OLD_FORMAT_BYTE]);
  return out;
}

std::string describeRoland(const uint8_t* m, size_t kept, uint64_t length, unsigned dataSum, uint8_t lastData) {
  SysexClass c = sysexClassify(m, kept);
  // The old format leaves before the length test below, because its messages may be five bytes
  // long.
  if (c.kind == SYSEX_CLASS_ROLAND_OLD) return describeRolandOld(c, m, kept, length);
  if (length < 6 || c.commandAt == 0) return "too short for Roland";
  // Must come before c.checksum and c.hasChecksum are used: where the kept head did not settle the
  // checksum, the full length, running sum and last data byte are handed in.
  if (c.checksum == SYSEX_CHECKSUM_UNKNOWN) sysexRolandChecksum(&c, m, kept, length, dataSum, lastData);
  std::string head = "model " + rolandModel(c) + format(", device %02X", c.device);
  const uint8_t command = c.command;
  const char* name = rolandCommandName(command);
  if (name == nullptr) return format("command %02X, ", command) + head;
  // The handshake's replies and EOD have no body: F0 41 dev model command F7.
  const size_t replyLength = c.commandAt + 2;
  // commandAt is an index, so one is added for the command itself and one for F7: a command at 4
  // makes a reply of 6 bytes.
  if (!c.hasChecksum)
    return format("%s, ", name) + head + (length == replyLength ? "" : format(", not %zu bytes long", replyLength));
  std::string out = format("%s, ", name) + head;
  const size_t width = rolandAddressBytes(c);
  const size_t at = c.sumFrom;
  // These commands carry a size after the address, so what follows their address is not reported
  // as data bytes.
  const bool addressAndSize = command == ROLAND_RQ1 || command == ROLAND_WSD || command == ROLAND_RQD;
  // The 2 is the checksum and F7, which must still follow the address. length tells what the
  // message had, kept what may be read from m, so both are tested.
  if (length >= at + width + 2 && kept >= at + width) out += ", address " + rolandField(m + at, width);
  if (addressAndSize && length >= at + 2 * width + 2 && kept >= at + 2 * width)
    out += ", size " + rolandField(m + at + width, width);
  // The test also keeps the unsigned subtraction from wrapping. With at 5, width 3 and length 12,
  // two data bytes are reported. kept does not matter, as no byte is read.
  if (!addressAndSize && length >= at + width + 2)
    out += format(", %llu data bytes", static_cast<unsigned long long>(length - at - width - 2));
  return out + ", " + rolandVerdict(c);
}

const char* loopTypeName(uint8_t type) {
  if (type == 0x00) return "forward";
  if (type == 0x01) return "alternating";
  if (type == 0x7F) return "off";
  return "of an unknown type";
}

std::string describeIdentityReply(const uint8_t* m, size_t kept, uint64_t length) {
  // F0 7E dev 06 02, the maker's ID (1 or 3 bytes), family and member (two
  // bytes each, low first) and four version bytes, F7.
  // The maker's ID is looked for among the bytes before the F7.
  const size_t body = static_cast<size_t>(length - 1 < kept ? length - 1 : kept);
  // F0 7E dev 06 02 F7 has length 6 and so body 5: m[5] is already the F7, and there is no ID to
  // look up.
  if (body <= 5) return format("Identity Reply, channel %02X, with no maker's ID", m[2]);
  size_t idBytes = 0;
  std::string maker = manufacturerName(m + 5, body - 5, &idBytes);
  const size_t at = 5 + idBytes;
  // Eight bytes of family, member and version follow the ID, then F7: the length must be 15 with a
  // one-byte ID and 17 with a three-byte one.
  if (length != at + 8 + 1 || kept < at + 8) return "Identity Reply from " + maker + ", not of the usual length";
  return "Identity Reply: " + maker + format(", family %02X%02X, member %02X%02X, version %02X %02X %02X %02X",
                                             m[at + 1], m[at], m[at + 3], m[at + 2], m[at + 4], m[at + 5], m[at + 6],
                                             m[at + 7]);
}

std::string describeUniversal(const uint8_t* m, size_t kept, uint64_t length) {
  // Bytes 2 to 4 are read below without further tests.
  if (length < 5) return "too short";
  const uint8_t device = m[2];
  const uint8_t subId = m[3];
  std::string channel = format("channel %02X", device);
  if (subId == SDS_HEADER_COMMAND) {
    // The exact length is enough before sdsReadHeader: 21 bytes fit in the kept head, so none of
    // the header is lost.
    if (length != SDS_HEADER_LENGTH) return "Sample Dump header, " + channel + ", not 21 bytes long";
    SdsHeader h = sdsReadHeader(m);
    std::string loop = h.loopType == 0x7F ? std::string("no loop")
                                          : format("loop %u to %u %s", h.loopStart, h.loopEnd, loopTypeName(h.loopType));
    return format("Sample Dump header, %s, sample %u, %u bits, %u Hz (%u ns), %u words, ", channel.c_str(),
                  h.sampleNumber, h.bits, sdsRateForPeriod(h.periodNs), h.periodNs, h.words) + loop;
  }
  if (subId == SDS_PACKET_COMMAND) {
    // The checksum can be judged only when the whole packet was kept, hence the test of kept
    // beside that of length.
    if (length != SDS_PACKET_LENGTH || kept < SDS_PACKET_LENGTH)
      return format("Sample Dump packet %u, %s, not 127 bytes long", m[SDS_PACKET_NUMBER_BYTE], channel.c_str());
    return format("Sample Dump packet %u, %s, checksum %s", m[SDS_PACKET_NUMBER_BYTE], channel.c_str(),
                  sdsPacketChecksumOk(m) ? "right" : "wrong");
  }
  if (subId == 0x06 && m[4] == 0x01) return "Identity Request, " + channel;
  if (subId == 0x06 && m[4] == 0x02) return describeIdentityReply(m, kept, length);
  return format("sub-ID %02X, ", subId) + channel;
}

void count(MidiMonitor* mon, MonitorCount kind, int64_t ms) {
  // The first count opens the period and later ones leave its start alone, so steady traffic
  // cannot push the summary back: a first count at 500 ms makes it due at 1500 ms.
  if (mon->summaryStartMs < 0) mon->summaryStartMs = ms;
  ++mon->counts[kind];
}

int dataBytesOf(uint8_t status) {
  // Program Change (Cx) and Channel Pressure (Dx) have one data byte, the other channel messages
  // two.
  if (status < 0xF0) return (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
  if (status == 0xF1 || status == 0xF3) return 1;
  if (status == 0xF2) return 2;
  return 0;
}

MonitorCount kindOf(uint8_t status) {
  if (status >= 0xF0) return COUNT_SYSTEM_COMMON;
  // The high half of the status is the index: 0x90 gives 9 - 8 = 1, COUNT_NOTE_ON. The first seven
  // values of MonitorCount must therefore stay in status order.
  return static_cast<MonitorCount>((status >> 4) - 0x8);
}

void countStatus(MidiMonitor* mon, uint8_t status, int64_t ms) {
  count(mon, kindOf(status), ms);
  // The low half of a channel status is the channel from 0: 0x93 sets bit 3, printed later as
  // channel 4. System common messages have no channel and leave the set alone.
  if (status < 0xF0) mon->channels = static_cast<uint16_t>(mon->channels | 1u << (status & 0x0F));
}

void endSysex(MidiMonitor* mon, bool whole, std::string* out) {
  // Cleared here because monitorEnd comes straight to this function; a second monitorEnd then
  // writes nothing.
  mon->inSysex = false;
  ++mon->messages;
  // length goes on counting after the buffer is full, so it has to be capped before it serves as
  // the number of readable bytes.
  const size_t kept = mon->length < MONITOR_KEPT_BYTES ? static_cast<size_t>(mon->length) : MONITOR_KEPT_BYTES;
  const std::string what = describeMessage(mon->kept, kept, mon->length, mon->dataSum, mon->lastData, whole);
  // A message of 16 bytes is shown whole; one of 17 shows 16 and ends in " ...".
  const size_t shown = kept < MONITOR_SHOWN_BYTES ? kept : MONITOR_SHOWN_BYTES;
  *out += format("%9.3f s %8llu bytes  ", static_cast<double>(mon->sysexStartMs) / 1000.0,
                 static_cast<unsigned long long>(mon->length)) +
          what + "  " + hexBytes(mon->kept, shown) + (mon->length > shown ? " ...\n" : "\n");
}

// Leaves status and dataLeft untouched, so a clock byte between the two data bytes of a Note On
// does not spoil that message.
void countRealTime(MidiMonitor* mon, uint8_t b, int64_t ms) {
  if (b == 0xF8) count(mon, COUNT_CLOCK, ms);
  else if (b == 0xFA || b == 0xFB || b == 0xFC) count(mon, COUNT_START_STOP, ms);
  else if (b == 0xFE) count(mon, COUNT_ACTIVE_SENSING, ms);
  else if (b == 0xFF) count(mon, COUNT_RESET, ms);
  else count(mon, COUNT_STRAY, ms);  // F9 and FD are undefined
}

// A byte outside any SysEx message: channel, system common and real-time
// messages, counted.
void outsideByte(MidiMonitor* mon, uint8_t b, int64_t ms) {
  if (b >= FIRST_REAL_TIME) {
    countRealTime(mon, b, ms);
    return;
  }
  if (b < 0x80) {
    if (mon->status == 0) {
      count(mon, COUNT_STRAY, ms);
      return;
    }
    // A channel message's data, running status included.
    if (mon->dataLeft == 0) mon->dataLeft = mon->dataNeeded;
    // A message counts at its last data byte. After 90, the bytes 3C 40 bring dataLeft from 2 to 0
    // and count one Note On; 3E 40 reload it to 2 and count another. dataLeft cannot go below 0,
    // because a status that needs no data is not kept in status.
    if (--mon->dataLeft == 0) {
      countStatus(mon, mon->status, ms);
      // System common messages have no running status.
      if (mon->status >= 0xF0) mon->status = 0;
    }
    return;
  }
  if (b == SYSEX_END) {
    // A stray F7 leaves the running status as it was, so data after it still belongs to the
    // earlier channel message.
    count(mon, COUNT_STRAY, ms);
    return;
  }
  // A new status drops a message whose data was incomplete; that message is not counted.
  mon->dataNeeded = dataBytesOf(b);
  mon->dataLeft = mon->dataNeeded;
  mon->status = b;
  if (mon->dataNeeded == 0) {
    // Tune Request, and the undefined F4 and F5.
    countStatus(mon, b, ms);
    // With status at 0, data bytes that follow are counted as stray.
    mon->status = 0;
  }
}

// The framing's events, for the bytes of one moment.
struct MonitorWalk {
  MidiMonitor* mon;
  int64_t ms;
  std::string* out;

  bool start(const uint8_t*) {
    mon->sysexStartMs = ms;
    // The F0 counts as the first byte, so length is also the index at which the next byte is kept.
    // Older bytes remain in kept, but those from length on are not read.
    mon->length = 1;
    mon->kept[0] = SYSEX_START;
    mon->dataSum = 0;
    mon->lastData = 0;
    // A SysEx message ends running status: data after its F7 is stray until a new status comes.
    mon->status = 0;
    return true;
  }
  bool data(const uint8_t* run, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      // Bytes past the buffer are not stored but still summed and counted, so length and checksum
      // cover the whole message. Seven bits of sum are enough for a checksum taken modulo 128.
      if (mon->length < MONITOR_KEPT_BYTES) mon->kept[mon->length] = run[i];
      mon->dataSum = (mon->dataSum + run[i]) & 0x7F;
      ++mon->length;
    }
    // Needs n of at least 1. At the end of a message this is the byte before F7, where a Roland
    // message has its checksum.
    mon->lastData = run[n - 1];
    return true;
  }
  bool end(const uint8_t*) {
    if (mon->length < MONITOR_KEPT_BYTES) mon->kept[mon->length] = SYSEX_END;
    // F7 is part of the length but enters neither dataSum nor lastData.
    ++mon->length;
    endSysex(mon, true, out);
    return true;
  }
  bool realTime(const uint8_t* at) {
    countRealTime(mon, *at, ms);
    return true;
  }
  bool cut(const uint8_t*) {
    // No byte is added here, so the length on the line is that of the bytes received before the
    // break.
    endSysex(mon, false, out);
    return true;
  }
  bool outside(const uint8_t* run, size_t n) {
    for (size_t i = 0; i < n; ++i) outsideByte(mon, run[i], ms);
    return true;
  }
};

}  // namespace

std::string describeSysex(const uint8_t* kept, size_t keptBytes, uint64_t length, unsigned dataSum,
                          uint8_t lastData) {
  size_t idBytes = 0;
  // The 2 leaves out F0 and, in a fully kept message, F7, so that F7 is not taken for part of the
  // ID. Two bytes or fewer pass 0 instead of wrapping around.
  std::string maker = manufacturerName(kept + 1, keptBytes > 2 ? keptBytes - 2 : 0, &idBytes);
  if (length <= 2) return "empty SysEx message";
  // A handshake's own messages (its replies, its dump request), as their
  // protocol names them.
  for (size_t i = 0; i < kHandshakeProtocolCount; ++i) {
    // The protocols are asked in table order and the first text that is not empty wins, ahead of
    // the general Roland and Universal descriptions below.
    const HandshakeProtocol& protocol = *kHandshakeProtocols[i];
    if (protocol.describe == nullptr) continue;
    const std::string own = protocol.describe(kept, keptBytes, length);
    if (!own.empty()) return maker + "  " + own;
  }
  std::string what;
  if (kept[1] == ROLAND_ID) what = describeRoland(kept, keptBytes, length, dataSum, lastData);
  if (kept[1] == UNIVERSAL_NON_REAL_TIME) what = describeUniversal(kept, keptBytes, length);
  return what.empty() ? maker : maker + "  " + what;
}

std::string describeMessage(const uint8_t* kept, size_t keptBytes, uint64_t length, unsigned dataSum,
                            uint8_t lastData, bool whole) {
  if (whole) return describeSysex(kept, keptBytes, length, dataSum, lastData);
  size_t idBytes;
  // There is no F7 to leave out, so F0 alone is subtracted; a message that was started has at
  // least that byte, and keptBytes - 1 cannot wrap.
  return manufacturerName(kept + 1, keptBytes - 1, &idBytes) + "  cut short (no F7)";
}

void monitorByte(MidiMonitor* mon, uint8_t b, int64_t ms, std::string* out) {
  // The walk lives for one byte; what must last between calls, inSysex included, is in mon.
  MonitorWalk walk{mon, ms, out};
  sysexFrame(mon->inSysex, &b, 1, walk);
}

void monitorEnd(MidiMonitor* mon, std::string* out) {
  if (mon->inSysex) endSysex(mon, false, out);
}

int64_t monitorSummaryDue(const MidiMonitor& mon) {
  return mon.summaryStartMs < 0 ? -1 : mon.summaryStartMs + MONITOR_SUMMARY_MS;
}

void monitorSummary(MidiMonitor* mon, std::string* out) {
  if (mon->summaryStartMs < 0) return;
  // Indexed by MonitorCount, so names and enum must change together.
  static const char* const names[COUNT_KINDS] = {
      "Note Off", "Note On", "Poly Pressure", "Control Change", "Program Change", "Channel Pressure",
      "Pitch Bend", "System Common", "Clock", "Start/Stop/Continue", "Active Sensing", "Reset", "stray bytes"};
  std::string line = format("%9.3f s  ", static_cast<double>(mon->summaryStartMs) / 1000.0);
  bool first = true;
  for (int k = 0; k < COUNT_KINDS; ++k) {
    if (mon->counts[k] == 0) continue;
    line += format("%s%llu %s", first ? "" : ", ", static_cast<unsigned long long>(mon->counts[k]), names[k]);
    first = false;
    mon->counts[k] = 0;
  }
  if (mon->channels != 0) {
    line += " (channel";
    for (int c = 0; c < 16; ++c) {
      if (mon->channels & (1u << c)) line += format(" %d", c + 1);
    }
    line += ")";
  }
  mon->channels = 0;
  // Goes with the clearing of counts and channels: the next count then opens a new period with
  // nothing carried over. A data byte still awaited is not affected and counts in the later
  // period.
  mon->summaryStartMs = -1;
  *out += line + "\n";
}
