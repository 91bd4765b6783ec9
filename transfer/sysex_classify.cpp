/*
 * Sorts a SysEx message by its leading bytes, first the maker and then the Roland or universal
 * fields behind it, and judges the Roland checksum. sysexClassify fills a fresh SysexClass; a
 * field is set only from a byte that is present and below 0x80, so a cut message keeps the
 * defaults for the rest. With the closing F7 in hand the checksum is settled at once, otherwise it
 * stays unknown until sysexRolandChecksum gets the running sum. The name functions turn the codes
 * found into text.
 */
#include "transfer/sysex_classify.h"

namespace {

// A third byte in this range, both ends included, is taken as an operation with the channel after
// it, never as a device number.
bool isRolandOld(uint8_t b) { return b >= ROLAND_OLD_FIRST && b <= ROLAND_OLD_LAST; }

bool carriesChecksum(uint8_t command) {
  return command == ROLAND_RQ1 || command == ROLAND_DT1 || command == ROLAND_WSD || command == ROLAND_RQD ||
         command == ROLAND_DAT;
}

// A header or a request is left out: what follows its command is a sample number.
bool hasPacketNumber(uint8_t command) {
  return command == SDS_PACKET_COMMAND || (command >= SDS_EOF_COMMAND && command <= SDS_ACK_COMMAND);
}

bool isSampleDump(uint8_t command) {
  return command == SDS_HEADER_COMMAND || command == SDS_PACKET_COMMAND || command == SDS_REQUEST_COMMAND ||
         (command >= SDS_EOF_COMMAND && command <= SDS_ACK_COMMAND);
}

void readRoland(SysexClass* c, const uint8_t* m, size_t length) {
  if (length <= 2 || m[2] >= 0x80) return;
  if (isRolandOld(m[2])) {
    c->kind = SYSEX_CLASS_ROLAND_OLD;
    c->operation = m[2];
    if (length > 3 && m[3] < 0x80) c->channel = m[3];
    return;
  }
  c->kind = SYSEX_CLASS_ROLAND;
  c->device = m[2];
  // The model ID: its leading 00 bytes and the one byte after them. The
  // F7 ends the search, so a message cut in the ID has no model.
  size_t at = ROLAND_MODEL_AT;
  while (at < length && m[at] == ROLAND_MODEL_EXTENDED) ++at;
  if (at >= length || m[at] >= 0x80) return;
  c->modelId = m[at];
  // Tells IDs with the same last byte apart: 42 gives modelId 42 with 1 byte, 00 42 gives modelId
  // 42 with 2.
  c->modelBytes = static_cast<uint8_t>(at - ROLAND_MODEL_AT + 1);
  if (at + 1 >= length || m[at + 1] >= 0x80) return;
  c->commandAt = at + 1;
  c->command = m[at + 1];
  c->hasChecksum = carriesChecksum(c->command);
  if (c->hasChecksum) {
    // The sum begins after the command; device, model and command stay outside it.
    c->sumFrom = c->commandAt + 1;
    c->checksum = SYSEX_CHECKSUM_UNKNOWN;
  }
}

void readUniversal(SysexClass* c, const uint8_t* m, size_t length) {
  c->kind = SYSEX_CLASS_UNIVERSAL;
  c->realTime = m[1] == UNIVERSAL_REAL_TIME;
  if (length > 2 && m[2] < 0x80) c->channel = m[2];
  if (length > 3 && m[3] < 0x80) c->subId1 = m[3];
  if (length > 4 && m[4] < 0x80) c->subId2 = m[4];
  // The length test must come before the command byte is read. Real-time messages stay universal
  // even if that byte matches a Sample Dump command.
  if (c->realTime || length <= SDS_COMMAND_BYTE || !isSampleDump(m[SDS_COMMAND_BYTE])) return;
  c->kind = SYSEX_CLASS_SAMPLE_DUMP;
  if (hasPacketNumber(c->subId1) && length > SDS_PACKET_NUMBER_BYTE && m[SDS_PACKET_NUMBER_BYTE] < 0x80)
    c->packetNumber = m[SDS_PACKET_NUMBER_BYTE];
}

// The verdict from the sum of the bytes from sumFrom to the checksum.
SysexChecksum verdict(SysexClass* c, uint32_t sum, uint8_t given) {
  c->checksumGiven = given;
  // The sum already includes the given byte, so subtracting it leaves minus the data; unsigned
  // wrap-around does no harm modulo 128. Data 40 00 7F 00 sums to BF: with 41 given the total is
  // 100, right; with 40 it is FF, wrong, and 41 is reported as the right one.
  c->checksumRight = static_cast<uint8_t>((given - sum) & 0x7F);
  c->checksum = (sum & 0x7F) == 0 ? SYSEX_CHECKSUM_RIGHT : SYSEX_CHECKSUM_WRONG;
  return c->checksum;
}

}  // namespace

SysexClass sysexClassify(const uint8_t* m, size_t length) {
  SysexClass c;
  if (length < 2 || m[0] != SYSEX_START || m[1] >= 0x80) return c;
  if (m[1] == 0x00) {
    if (length < 4 || m[2] >= 0x80 || m[3] >= 0x80) return c;
    // The flag keeps a three-byte ID distinct from a one-byte ID of the same value.
    c.maker = MAKER_THREE_BYTES | static_cast<uint32_t>(m[2]) << 8 | m[3];
    c.makerBytes = 3;
  } else {
    c.maker = m[1];
    c.makerBytes = 1;
  }
  c.kind = SYSEX_CLASS_OTHER;
  if (m[1] == ROLAND_ID) readRoland(&c, m, length);
  if (m[1] == UNIVERSAL_NON_REAL_TIME || m[1] == UNIVERSAL_REAL_TIME) readUniversal(&c, m, length);
  if (c.hasChecksum && m[length - 1] == SYSEX_END) {
    // Whole: the checksum is the byte before F7.
    if (length < c.sumFrom + 2) {
      c.checksum = SYSEX_CHECKSUM_MISSING;
    } else {
      uint32_t sum = 0;
      for (size_t i = c.sumFrom; i + 1 < length; ++i) sum += m[i];
      verdict(&c, sum, m[length - 2]);
    }
  }
  return c;
}

// For a message of which only the head was kept. The length counts F0 and F7, while sumAfterF0
// must leave both out but include the checksum, passed again as lastDataByte. A head that ends
// before sumFrom leaves the verdict as it was.
SysexChecksum sysexRolandChecksum(SysexClass* c, const uint8_t* head, size_t headBytes, uint64_t length,
                                  uint32_t sumAfterF0, uint8_t lastDataByte) {
  if (!c->hasChecksum || headBytes < c->sumFrom || headBytes < 2) return c->checksum;
  if (length < c->sumFrom + 2) return c->checksum = SYSEX_CHECKSUM_MISSING;
  // The bytes before sumFrom are all in the head.
  uint32_t before = 0;
  for (size_t i = 1; i < c->sumFrom; ++i) before += head[i];
  return verdict(c, sumAfterF0 - before, lastDataByte);
}

// False also for a message that carries no checksum or lacks its F7.
bool rolandChecksumOk(const uint8_t* message, size_t length) {
  return sysexClassify(message, length).checksum == SYSEX_CHECKSUM_RIGHT;
}

const char* rolandCommandName(uint8_t command) {
  switch (command) {
    case ROLAND_RQ1: return "RQ1";
    case ROLAND_DT1: return "DT1";
    case ROLAND_WSD: return "WSD";
    case ROLAND_RQD: return "RQD";
    case ROLAND_DAT: return "DAT";
    case ROLAND_ACK: return "ACK";
    case ROLAND_EOD: return "EOD";
    case ROLAND_ERR: return "ERR";
    case ROLAND_RJC: return "RJC";
    default: return nullptr;
  }
}

// Several operations share a name, so the text cannot be turned back into the code.
const char* rolandOperationName(uint8_t operation) {
  switch (operation) {
    // Juno-106: a patch with its number, the panel in manual mode, one parameter.
    case ROLAND_OLD_PATCH: return "APR";
    case ROLAND_OLD_MANUAL: return "APR";
    case 0x32: return "IPR";
    // JX-8P, MKS-50, MKS-70, JX-10: program number, all parameters, one
    // parameter, bulk dump.
    case 0x34: return "PGR";
    case 0x35: return "APR";
    case 0x36: return "IPR";
    case 0x37: return "BLD";
    default: return nullptr;
  }
}

const char* sampleDumpCommandName(uint8_t command) {
  switch (command) {
    case SDS_HEADER_COMMAND: return "header";
    case SDS_PACKET_COMMAND: return "packet";
    case SDS_REQUEST_COMMAND: return "request";
    case SDS_EOF_COMMAND: return "EOF";
    case SDS_WAIT_COMMAND: return "WAIT";
    case SDS_CANCEL_COMMAND: return "CANCEL";
    case SDS_NAK_COMMAND: return "NAK";
    case SDS_ACK_COMMAND: return "ACK";
    default: return nullptr;
  }
}

// All three values must match: 04 01 is Master Volume in real time, but nullptr otherwise.
const char* universalMessageName(bool realTime, uint8_t subId1, uint8_t subId2) {
  struct Name {
    bool realTime;
    uint8_t subId1, subId2;
    const char* name;
  };
  static const Name names[] = {
      {false, 0x06, 0x01, "Identity Request"}, {false, 0x06, 0x02, "Identity Reply"},
      {false, 0x09, 0x01, "General MIDI On"},  {false, 0x09, 0x02, "General MIDI Off"},
      {false, 0x09, 0x03, "General MIDI 2 On"}, {true, 0x04, 0x01, "Master Volume"},
      {true, 0x04, 0x02, "Master Balance"},    {true, 0x01, 0x01, "MIDI Time Code full message"},
  };
  for (const Name& n : names) {
    if (n.realTime == realTime && n.subId1 == subId1 && n.subId2 == subId2) return n.name;
  }
  return nullptr;
}
