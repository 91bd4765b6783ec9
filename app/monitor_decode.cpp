/*
 * Sorts a MIDI stream by hand, one byte per monitorByte call, into SysEx lines and counts. A byte
 * is tested as real-time, then data, then status, and MidiMonitor remembers between calls whether
 * a SysEx or channel message is open. A finished or interrupted SysEx message goes to endSysex,
 * which gets its description and appends a line to the caller's string. Counts gather until
 * monitorSummary writes and clears them. Bytes must come in arrival order, and calls sharing a
 * MidiMonitor must not overlap.
 */
#include "app/monitor_decode.h"

#include "app/manufacturers.h"
#include "app/sds_stream.h"
#include "transfer/protocols.h"
#include "transfer/sysex_format.h"

#include <cstdarg>
#include <cstdio>

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // The fixed buffer bounds one call's result to 255 characters; longer lines are put together
  // from several calls.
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

// A Roland checksum verdict: the data bytes from the address to the
// checksum add up to a multiple of 128.
std::string rolandVerdict(uint64_t length, unsigned rolandSum, uint8_t given) {
  // From the address on there must be at least a checksum and F7, or there is nothing to judge.
  if (length < ROLAND_ADDRESS_AT + 2) return "no checksum";
  if ((rolandSum & 0x7F) == 0) return "checksum right";
  // rolandSum includes the given checksum, so subtracting the sum from it leaves the negated sum
  // of the rest. Data 40 00 7F 00 adds up to 3F in 7 bits; with a given 42 the sum is 01, and 42 -
  // 01 = 41 is the right one.
  return format("checksum wrong (%02X, the right one is %02X)", given, (given - rolandSum) & 0x7F);
}

std::string roland21(const uint8_t* at) { return format("%02X %02X %02X", at[0], at[1], at[2]); }

std::string describeRoland(const uint8_t* m, size_t kept, uint64_t length, unsigned rolandSum, uint8_t lastData) {
  // F0, maker, device, model, command and F7 make six bytes; with fewer, m[4] might not be a
  // command.
  if (length < 6) return "too short for Roland";
  std::string head = format("model %02X, device %02X", m[3], m[2]);
  const uint8_t command = m[4];
  // The handshake's replies and EOD have no body: F0 41 dev model command F7.
  const ReplyPattern* reply = replyShapeOf(rolandProtocol, m, kept);
  // The protocol's own reply names come first, and EOD is added by its command byte. Both are
  // bodiless, so any length but 6 is remarked on.
  const char* shortName = reply != nullptr ? reply->name : command == ROLAND_EOD ? "EOD" : nullptr;
  if (shortName != nullptr) return format("%s, ", shortName) + head + (length == 6 ? "" : ", not 6 bytes long");
  const char* name = command == ROLAND_RQ1 ? "RQ1" : command == ROLAND_DT1 ? "DT1" : command == ROLAND_WSD ? "WSD"
                   : command == ROLAND_RQD ? "RQD" : command == ROLAND_DAT ? "DAT" : nullptr;
  if (name == nullptr) return format("command %02X, ", command) + head;
  std::string out = format("%s, ", name) + head;
  const bool addressAndSize = command == ROLAND_RQ1 || command == ROLAND_WSD || command == ROLAND_RQD;
  // Three address bytes must be followed by checksum and F7, the 2 in these tests. The tests of
  // kept guard the reads from m, those of length keep the checksum from being shown as address or
  // size.
  if (length >= ROLAND_ADDRESS_AT + 3 + 2 && kept >= ROLAND_ADDRESS_AT + 3)
    out += ", address " + roland21(m + ROLAND_ADDRESS_AT);
  if (addressAndSize && length >= ROLAND_ADDRESS_AT + 6 + 2 && kept >= ROLAND_ADDRESS_AT + 6)
    out += ", size " + roland21(m + ROLAND_ADDRESS_AT + 3);
  if (!addressAndSize && length >= ROLAND_ADDRESS_AT + 3 + 2)
    out += format(", %llu data bytes", static_cast<unsigned long long>(length - ROLAND_ADDRESS_AT - 3 - 2));
  return out + ", " + rolandVerdict(length, rolandSum, lastData);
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
  size_t idBytes = 0;
  // Guards the unsigned subtraction; the ID's length, returned in idBytes, decides where family
  // and member begin.
  std::string maker = manufacturerName(m + 5, kept > 5 ? kept - 5 : 0, &idBytes);
  const size_t at = 5 + idBytes;
  // Family, member and version take 8 bytes and F7 one: 15 bytes in all after a one-byte ID, 17
  // after a three-byte one.
  if (length != at + 8 + 1 || kept < at + 8) return "Identity Reply from " + maker + ", not of the usual length";
  return "Identity Reply: " + maker + format(", family %02X%02X, member %02X%02X, version %02X %02X %02X %02X",
                                             m[at + 1], m[at], m[at + 3], m[at + 2], m[at + 4], m[at + 5], m[at + 6],
                                             m[at + 7]);
}

std::string describeUniversal(const uint8_t* m, size_t kept, uint64_t length) {
  if (length < 5) return "too short";
  const uint8_t device = m[2];
  const uint8_t subId = m[3];
  std::string channel = format("channel %02X", device);
  if (subId == SDS_HEADER_COMMAND) {
    // Checked before sdsReadHeader, which is given no length of its own.
    if (length != SDS_HEADER_LENGTH) return "Sample Dump header, " + channel + ", not 21 bytes long";
    SdsHeader h = sdsReadHeader(m);
    std::string loop = h.loopType == 0x7F ? std::string("no loop")
                                          : format("loop %u to %u %s", h.loopStart, h.loopEnd, loopTypeName(h.loopType));
    return format("Sample Dump header, %s, sample %u, %u bits, %u Hz (%u ns), %u words, ", channel.c_str(),
                  h.sampleNumber, h.bits, sdsRateForPeriod(h.periodNs), h.periodNs, h.words) + loop;
  }
  if (subId == SDS_PACKET_COMMAND) {
    // sdsPacketChecksumOk is reached only with the full packet in m.
    if (length != SDS_PACKET_LENGTH || kept < SDS_PACKET_LENGTH)
      return format("Sample Dump packet %u, %s, not 127 bytes long", m[SDS_PACKET_NUMBER_BYTE], channel.c_str());
    return format("Sample Dump packet %u, %s, checksum %s", m[SDS_PACKET_NUMBER_BYTE], channel.c_str(),
                  sdsPacketChecksumOk(m) ? "right" : "wrong");
  }
  // The sample number comes as two 7-bit halves, low first: 05 02 is 5 + 2 * 128 = 261.
  if (subId == SDS_REQUEST_COMMAND && length == 7)
    return format("Sample Dump request, %s, sample %u", channel.c_str(), m[4] | m[5] << 7);
  // A handshake reply, named as the protocol names it.
  const ReplyPattern* reply = length == PATTERN_MESSAGE_BYTES ? replyShapeOf(sampleDumpProtocol, m, kept) : nullptr;
  if (reply != nullptr)
    return format("Sample Dump %s, %s, packet %u", reply->name, channel.c_str(), m[SDS_PACKET_NUMBER_BYTE]);
  if (subId == 0x06 && m[4] == 0x01) return "Identity Request, " + channel;
  if (subId == 0x06 && m[4] == 0x02) return describeIdentityReply(m, kept, length);
  return format("sub-ID %02X, ", subId) + channel;
}

void count(MidiMonitor* mon, MonitorCount kind, int64_t ms) {
  // Set by the first count after a summary and not moved by later ones, so the line falls due a
  // fixed time after that first count.
  if (mon->summaryStartMs < 0) mon->summaryStartMs = ms;
  ++mon->counts[kind];
}

int dataBytesOf(uint8_t status) {
  // Cx and Dx messages carry a single data byte; the remaining channel messages carry two.
  if (status < 0xF0) return (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
  if (status == 0xF1 || status == 0xF3) return 1;
  if (status == 0xF2) return 2;
  return 0;
}

MonitorCount kindOf(uint8_t status) {
  if (status >= 0xF0) return COUNT_SYSTEM_COMMON;
  // Maps 0x8n to 0 up to 0xEn to 6, which relies on the order of the first seven MonitorCount
  // values.
  return static_cast<MonitorCount>((status >> 4) - 0x8);
}

void countStatus(MidiMonitor* mon, uint8_t status, int64_t ms) {
  count(mon, kindOf(status), ms);
  // Bit 0 stands for channel 1. A channel seen several times sets the same bit and is listed once.
  if (status < 0xF0) mon->channels = static_cast<uint16_t>(mon->channels | 1u << (status & 0x0F));
}

void endSysex(MidiMonitor* mon, bool whole, std::string* out) {
  mon->inSysex = false;
  ++mon->messages;
  // The length may exceed the buffer, so the readable part is limited here before anything looks
  // at kept.
  const size_t kept = mon->length < MONITOR_KEPT_BYTES ? static_cast<size_t>(mon->length) : MONITOR_KEPT_BYTES;
  std::string what = whole ? describeSysex(mon->kept, kept, mon->length, mon->rolandSum, mon->lastData) : std::string();
  if (!whole) {
    size_t idBytes;
    // An interrupted message has no F7 at its end, so only F0 is left out of the search for the
    // maker.
    what = manufacturerName(mon->kept + 1, kept - 1, &idBytes) + "  cut short (no F7)";
  }
  const size_t shown = kept < MONITOR_SHOWN_BYTES ? kept : MONITOR_SHOWN_BYTES;
  *out += format("%9.3f s %8llu bytes  ", static_cast<double>(mon->sysexStartMs) / 1000.0,
                 static_cast<unsigned long long>(mon->length)) +
          what + "  " + hexBytes(mon->kept, shown) + (mon->length > shown ? " ...\n" : "\n");
}

void realTime(MidiMonitor* mon, uint8_t b, int64_t ms) {
  if (b == 0xF8) count(mon, COUNT_CLOCK, ms);
  else if (b == 0xFA || b == 0xFB || b == 0xFC) count(mon, COUNT_START_STOP, ms);
  else if (b == 0xFE) count(mon, COUNT_ACTIVE_SENSING, ms);
  else if (b == 0xFF) count(mon, COUNT_RESET, ms);
  else count(mon, COUNT_STRAY, ms);  // F9 and FD are undefined
}

}  // namespace

std::string describeSysex(const uint8_t* kept, size_t keptBytes, uint64_t length, unsigned rolandSum,
                          uint8_t lastData) {
  size_t idBytes = 0;
  // Skips F0 and leaves out the last kept byte, which is F7 when the message was kept whole.
  std::string maker = manufacturerName(kept + 1, keptBytes > 2 ? keptBytes - 2 : 0, &idBytes);
  if (length <= 2) return "empty SysEx message";
  std::string what;
  if (kept[1] == ROLAND_ID) what = describeRoland(kept, keptBytes, length, rolandSum, lastData);
  if (kept[1] == UNIVERSAL_NON_REAL_TIME) what = describeUniversal(kept, keptBytes, length);
  return what.empty() ? maker : maker + "  " + what;
}

void monitorByte(MidiMonitor* mon, uint8_t b, int64_t ms, std::string* out) {
  // Tested first so that these bytes return before they can end a SysEx message, enter its sum or
  // disturb running status.
  if (b >= FIRST_REAL_TIME) {
    // Real-time bytes may come anywhere, even inside a message.
    realTime(mon, b, ms);
    return;
  }
  if (b < 0x80) {
    if (mon->inSysex) {
      if (mon->length < MONITOR_KEPT_BYTES) mon->kept[mon->length] = b;
      // length is still the index of b here, as it is raised further down. Maker, device, model
      // and command therefore stay out of the sum, while the checksum itself goes in.
      if (mon->length >= ROLAND_ADDRESS_AT) mon->rolandSum = (mon->rolandSum + b) & 0x7F;
      mon->lastData = b;
      ++mon->length;
    } else if (mon->status == 0) {
      count(mon, COUNT_STRAY, ms);
    } else {
      // A channel message's data, running status included.
      if (mon->dataLeft == 0) mon->dataLeft = mon->dataNeeded;
      // With status 90, the data 3C 40 3E 40 counts two Note Ons: dataLeft runs from 2 to 0, is
      // reloaded from dataNeeded and runs down again.
      if (--mon->dataLeft == 0) {
        countStatus(mon, mon->status, ms);
        // System common messages have no running status.
        if (mon->status >= 0xF0) mon->status = 0;
      }
    }
    return;
  }
  if (mon->inSysex) {
    if (b == SYSEX_END) {
      if (mon->length < MONITOR_KEPT_BYTES) mon->kept[mon->length] = b;
      ++mon->length;
      endSysex(mon, true, out);
      return;
    }
    // A status other than F7 breaks the message off and is then handled below in its own right:
    // after F0 41 10, a 90 writes the cut line and opens a Note On, while a second F0 starts a new
    // message.
    endSysex(mon, false, out);
  }
  if (b == SYSEX_START) {
    mon->inSysex = true;
    mon->sysexStartMs = ms;
    mon->length = 1;
    mon->kept[0] = b;
    mon->rolandSum = 0;
    // Ends running status, so data bytes after the message count as stray until a new status byte.
    mon->status = 0;
    return;
  }
  if (b == SYSEX_END) {
    count(mon, COUNT_STRAY, ms);
    return;
  }
  mon->dataNeeded = dataBytesOf(b);
  // Data still missing from an earlier message is given up here, and that message stays uncounted.
  mon->dataLeft = mon->dataNeeded;
  mon->status = b;
  if (mon->dataNeeded == 0) {
    // Tune Request, and the undefined F4 and F5.
    countStatus(mon, b, ms);
    mon->status = 0;
  }
}

int64_t monitorSummaryDue(const MidiMonitor& mon) {
  // The -1 means that nothing waits. Times count from 0, so a caller can test for >= 0.
  return mon.summaryStartMs < 0 ? -1 : mon.summaryStartMs + MONITOR_SUMMARY_MS;
}

void monitorSummary(MidiMonitor* mon, std::string* out) {
  if (mon->summaryStartMs < 0) return;
  // The order must match MonitorCount, whose values index both this table and counts.
  static const char* const names[COUNT_KINDS] = {
      "Note Off", "Note On", "Poly Pressure", "Control Change", "Program Change", "Channel Pressure",
      "Pitch Bend", "System Common", "Clock", "Start/Stop/Continue", "Active Sensing", "Reset", "stray bytes"};
  std::string line = format("%9.3f s  ", static_cast<double>(mon->summaryStartMs) / 1000.0);
  bool first = true;
  for (int k = 0; k < COUNT_KINDS; ++k) {
    if (mon->counts[k] == 0) continue;
    line += format("%s%llu %s", first ? "" : ", ", static_cast<unsigned long long>(mon->counts[k]), names[k]);
    first = false;
    // Cleared while printing, so that the next line starts from zero; kinds without a count are
    // left out of the line.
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
  mon->summaryStartMs = -1;
  *out += line + "\n";
}
