// The one reading of a SysEx message head: a table of real message shapes
// (each Roland format and model-ID width, the Sample Dump messages, other
// universal messages, three-byte makers, heads too short to tell) and what
// the classifier must make of each.
#include "transfer/sysex_classify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The Roland checksum that completes the bytes given.
uint8_t rolandSum(const Bytes& b) {
  // The bytes and their checksum add up to a multiple of 128. A sum of 0x40, as in kReadmeRq1,
  // gives 0x80 - 0x40 = 0x40. The outer mask matters when the low seven bits of the sum are 0:
  // 0x80 would be a status byte, and the mask makes it 0.
  unsigned s = 0;
  for (uint8_t x : b) s += x;
  return static_cast<uint8_t>((0x80 - (s & 0x7F)) & 0x7F);
}

// head, then the summed bytes and their checksum, then F7.
Bytes withChecksum(Bytes head, const Bytes& summed) {
  // The head is a copy, so the caller's bytes stay as they are. Its bytes, from F0 to the command,
  // go into the message but not into the sum.
  head.insert(head.end(), summed.begin(), summed.end());
  head.push_back(rolandSum(summed));
  head.push_back(0xF7);
  return head;
}

// An old-format message of 24 bytes: operation 0x30 at byte 2, channel 0 at byte 3, the patch
// number at byte 4, 18 data bytes and F7. The mask keeps the data bytes below 0x80, so none of
// them can pass for a status byte or an early F7.
Bytes juno106Patch(uint8_t patch) {
  Bytes b = {0xF0, 0x41, 0x30, 0x00, patch};
  for (int i = 0; i < 18; ++i) b.push_back(static_cast<uint8_t>((i * 37 + patch) & 0x7F));
  b.push_back(0xF7);
  return b;
}

// One message and the reading expected of it. Maker, its width, the checksum verdict and the
// packet number are compared for every row; the other columns only for the kinds they belong to,
// and rows of other kinds hold 0 there.
struct Case {
  const char* what;
  Bytes message;
  SysexKind kind;
  // A one-byte ID stands as it is. A three-byte one is its last two bytes with 0x10000 added, so
  // 00 20 33 becomes 0x12033 and cannot equal a one-byte ID. A head too short to tell has 0.
  uint32_t maker;
  uint8_t makerBytes;
  // Roland new format
  uint8_t modelId, modelBytes, command;
  // Offsets from the F0. With the model 00 00 00 0E at bytes 3 to 6, the command is at 7 and the
  // sum starts at 8. A sumFrom of 0 means that no checksum is expected; it can't be a real
  // position, as byte 0 is the F0.
  size_t commandAt, sumFrom;
  SysexChecksum checksum;
  // Roland old format: operation; universal: sub-ID 1
  uint8_t operationOrSubId;
  // -1 where the message carries no packet number, since 0 would be a valid one.
  int packetNumber;
};

// The data add up to 0x3B, so the checksum is 0x45, at byte 13 of 15. This must stay above kCases:
// constants of one source file that are built at run time are built in the order they are written,
// and the table copies this one.
const Bytes kJdxiDt1 = withChecksum({0xF0, 0x41, 0x10, 0x00, 0x00, 0x00, 0x0E, 0x12}, {0x18, 0x00, 0x20, 0x00, 0x03});
// Flipping the lowest bit keeps a data byte below 0x80 and moves the sum by exactly one, so the
// old checksum can't still fit. The offset must lie inside the message, as it isn't checked.
Bytes corrupted(Bytes b, size_t at) {
  b[at] ^= 0x01;
  return b;
}
// Written out with its checksum rather than built by withChecksum, so it also tests the sum
// independently of rolandSum. Byte 10 is the last byte of the size, the one a row below changes.
const Bytes kReadmeRq1 = {0xF0, 0x41, 0x10, 0x16, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x40, 0xF7};

// The rows keep three verdicts without a checksum apart: MISSING where the command calls for one
// but F7 comes first, NONE where nothing is to be checked, and UNKNOWN where the end of the
// message isn't there to check against.
const Case kCases[] = {
    {"DT1 of a one-byte model", {0xF0, 0x41, 0x10, 0x16, 0x12, 0x00, 0x00, 0x00, 0x01, 0x7F, 0xF7},
     SYSEX_CLASS_ROLAND, 0x41, 1, 0x16, 1, 0x12, 4, 5, SYSEX_CHECKSUM_RIGHT, 0, -1},
    {"DT1 of a one-byte model, checksum wrong", {0xF0, 0x41, 0x10, 0x16, 0x12, 0x00, 0x00, 0x00, 0x01, 0x7E, 0xF7},
     SYSEX_CLASS_ROLAND, 0x41, 1, 0x16, 1, 0x12, 4, 5, SYSEX_CHECKSUM_WRONG, 0, -1},
    {"JD-Xi DT1, model 00 00 00 0E", kJdxiDt1, SYSEX_CLASS_ROLAND, 0x41, 1, 0x0E, 4, 0x12, 7, 8,
     SYSEX_CHECKSUM_RIGHT, 0, -1},
    {"JD-Xi DT1 with a data byte changed", corrupted(kJdxiDt1, 10), SYSEX_CLASS_ROLAND, 0x41, 1, 0x0E, 4, 0x12, 7, 8,
     SYSEX_CHECKSUM_WRONG, 0, -1},
    {"JD-Xi DT1 with its command's neighbour changed", corrupted(kJdxiDt1, 8), SYSEX_CLASS_ROLAND, 0x41, 1, 0x0E, 4,
     0x12, 7, 8, SYSEX_CHECKSUM_WRONG, 0, -1},
    {"RQ1 of a model 00 10", withChecksum({0xF0, 0x41, 0x10, 0x00, 0x10, 0x11}, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10}),
     SYSEX_CLASS_ROLAND, 0x41, 1, 0x10, 2, 0x11, 5, 6, SYSEX_CHECKSUM_RIGHT, 0, -1},
    {"the README's RQ1", kReadmeRq1, SYSEX_CLASS_ROLAND, 0x41, 1, 0x16, 1, 0x11, 4, 5, SYSEX_CHECKSUM_RIGHT, 0, -1},
    {"the README's RQ1 with its size changed", corrupted(kReadmeRq1, 10), SYSEX_CLASS_ROLAND, 0x41, 1, 0x16, 1, 0x11, 4,
     5, SYSEX_CHECKSUM_WRONG, 0, -1},
    {"WSD", withChecksum({0xF0, 0x41, 0x10, 0x1E, 0x40}, {0x00, 0x00, 0x00, 0x00, 0x10, 0x00}), SYSEX_CLASS_ROLAND,
     0x41, 1, 0x1E, 1, 0x40, 4, 5, SYSEX_CHECKSUM_RIGHT, 0, -1},
    {"RQD", withChecksum({0xF0, 0x41, 0x10, 0x1E, 0x41}, {0x00, 0x00, 0x00, 0x00, 0x10, 0x00}), SYSEX_CLASS_ROLAND,
     0x41, 1, 0x1E, 1, 0x41, 4, 5, SYSEX_CHECKSUM_RIGHT, 0, -1},
    {"DAT", withChecksum({0xF0, 0x41, 0x10, 0x1E, 0x42}, {0x01, 0x02, 0x03, 0x05, 0x08}), SYSEX_CLASS_ROLAND, 0x41, 1,
     0x1E, 1, 0x42, 4, 5, SYSEX_CHECKSUM_RIGHT, 0, -1},
    {"a DT1 with no room for a checksum", {0xF0, 0x41, 0x10, 0x16, 0x12, 0xF7}, SYSEX_CLASS_ROLAND, 0x41, 1, 0x16, 1,
     0x12, 4, 5, SYSEX_CHECKSUM_MISSING, 0, -1},
    {"ACK, no checksum", {0xF0, 0x41, 0x10, 0x1E, 0x43, 0xF7}, SYSEX_CLASS_ROLAND, 0x41, 1, 0x1E, 1, 0x43, 4, 0,
     SYSEX_CHECKSUM_NONE, 0, -1},
    {"EOD", {0xF0, 0x41, 0x10, 0x1E, 0x45, 0xF7}, SYSEX_CLASS_ROLAND, 0x41, 1, 0x1E, 1, 0x45, 4, 0, SYSEX_CHECKSUM_NONE,
     0, -1},
    {"ERR", {0xF0, 0x41, 0x00, 0x1E, 0x4E, 0xF7}, SYSEX_CLASS_ROLAND, 0x41, 1, 0x1E, 1, 0x4E, 4, 0, SYSEX_CHECKSUM_NONE,
     0, -1},
    {"RJC of an extended model", {0xF0, 0x41, 0x10, 0x00, 0x00, 0x64, 0x4F, 0xF7}, SYSEX_CLASS_ROLAND, 0x41, 1, 0x64,
     3, 0x4F, 6, 0, SYSEX_CHECKSUM_NONE, 0, -1},
    {"a DT1 head without its end", {0xF0, 0x41, 0x10, 0x00, 0x00, 0x00, 0x0E, 0x12, 0x18, 0x00}, SYSEX_CLASS_ROLAND,
     0x41, 1, 0x0E, 4, 0x12, 7, 8, SYSEX_CHECKSUM_UNKNOWN, 0, -1},
    {"a head cut inside the model ID", {0xF0, 0x41, 0x10, 0x00, 0x00}, SYSEX_CLASS_ROLAND, 0x41, 1, 0, 0, 0, 0, 0,
     SYSEX_CHECKSUM_NONE, 0, -1},
    {"a message that ends inside the model ID", {0xF0, 0x41, 0x10, 0x00, 0x00, 0xF7}, SYSEX_CLASS_ROLAND, 0x41, 1, 0,
     0, 0, 0, 0, SYSEX_CHECKSUM_NONE, 0, -1},
    {"Juno-106 patch, old format", juno106Patch(0x05), SYSEX_CLASS_ROLAND_OLD, 0x41, 1, 0, 0, 0, 0, 0,
     SYSEX_CHECKSUM_NONE, 0x30, -1},
    // Patch 0x12 and 0x11: its bytes where a new-format command would be.
    {"Juno-106 patch 12", juno106Patch(0x12), SYSEX_CLASS_ROLAND_OLD, 0x41, 1, 0, 0, 0, 0, 0, SYSEX_CHECKSUM_NONE,
     0x30, -1},
    {"Juno-106 manual mode", {0xF0, 0x41, 0x31, 0x00, 0x00, 0x11, 0x22, 0xF7}, SYSEX_CLASS_ROLAND_OLD, 0x41, 1, 0, 0,
     0, 0, 0, SYSEX_CHECKSUM_NONE, 0x31, -1},
    {"MKS-50 bulk dump", {0xF0, 0x41, 0x37, 0x00, 0x23, 0x20, 0x01, 0x10, 0x20, 0x30, 0xF7}, SYSEX_CLASS_ROLAND_OLD,
     0x41, 1, 0, 0, 0, 0, 0, SYSEX_CHECKSUM_NONE, 0x37, -1},
    {"JX-10 all parameters", {0xF0, 0x41, 0x35, 0x03, 0x24, 0x20, 0x01, 0x10, 0xF7}, SYSEX_CLASS_ROLAND_OLD, 0x41, 1,
     0, 0, 0, 0, 0, SYSEX_CHECKSUM_NONE, 0x35, -1},
    {"Sample Dump header", {0xF0, 0x7E, 0x00, 0x01, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x7F, 0xF7},
     SYSEX_CLASS_SAMPLE_DUMP, 0x7E, 1, 0, 0, 0, 0, 0, SYSEX_CHECKSUM_NONE, 0x01, -1},
    {"Sample Dump packet head", {0xF0, 0x7E, 0x00, 0x02, 0x05, 0x00, 0x00}, SYSEX_CLASS_SAMPLE_DUMP, 0x7E, 1, 0, 0, 0,
     0, 0, SYSEX_CHECKSUM_NONE, 0x02, 5},
    {"Sample Dump request", {0xF0, 0x7E, 0x00, 0x03, 0x00, 0x00, 0xF7}, SYSEX_CLASS_SAMPLE_DUMP, 0x7E, 1, 0, 0, 0, 0,
     0, SYSEX_CHECKSUM_NONE, 0x03, -1},
    {"Sample Dump ACK", {0xF0, 0x7E, 0x00, 0x7F, 0x03, 0xF7}, SYSEX_CLASS_SAMPLE_DUMP, 0x7E, 1, 0, 0, 0, 0, 0,
     SYSEX_CHECKSUM_NONE, 0x7F, 3},
    {"Sample Dump NAK", {0xF0, 0x7E, 0x01, 0x7E, 0x04, 0xF7}, SYSEX_CLASS_SAMPLE_DUMP, 0x7E, 1, 0, 0, 0, 0, 0,
     SYSEX_CHECKSUM_NONE, 0x7E, 4},
    {"Sample Dump CANCEL", {0xF0, 0x7E, 0x00, 0x7D, 0x02, 0xF7}, SYSEX_CLASS_SAMPLE_DUMP, 0x7E, 1, 0, 0, 0, 0, 0,
     SYSEX_CHECKSUM_NONE, 0x7D, 2},
    {"Sample Dump WAIT", {0xF0, 0x7E, 0x00, 0x7C, 0x02, 0xF7}, SYSEX_CLASS_SAMPLE_DUMP, 0x7E, 1, 0, 0, 0, 0, 0,
     SYSEX_CHECKSUM_NONE, 0x7C, 2},
    {"Sample Dump EOF", {0xF0, 0x7E, 0x00, 0x7B, 0x02, 0xF7}, SYSEX_CLASS_SAMPLE_DUMP, 0x7E, 1, 0, 0, 0, 0, 0,
     SYSEX_CHECKSUM_NONE, 0x7B, 2},
    {"Identity Reply with no body", {0xF0, 0x7E, 0x7F, 0x06, 0x02, 0xF7}, SYSEX_CLASS_UNIVERSAL, 0x7E, 1, 0, 0, 0, 0, 0,
     SYSEX_CHECKSUM_NONE, 0x06, -1},
    {"Identity Request", {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, SYSEX_CLASS_UNIVERSAL, 0x7E, 1, 0, 0, 0, 0, 0,
     SYSEX_CHECKSUM_NONE, 0x06, -1},
    {"Master Volume, real time", {0xF0, 0x7F, 0x7F, 0x04, 0x01, 0x00, 0x40, 0xF7}, SYSEX_CLASS_UNIVERSAL, 0x7F, 1, 0,
     0, 0, 0, 0, SYSEX_CHECKSUM_NONE, 0x04, -1},
    // A real-time message with 7F at byte 3 is no Sample Dump ACK.
    {"real time sub-ID 7F", {0xF0, 0x7F, 0x00, 0x7F, 0x03, 0xF7}, SYSEX_CLASS_UNIVERSAL, 0x7F, 1, 0, 0, 0, 0, 0,
     SYSEX_CHECKSUM_NONE, 0x7F, -1},
    {"three-byte maker", {0xF0, 0x00, 0x20, 0x33, 0x01, 0xF7}, SYSEX_CLASS_OTHER, 0x12033, 3, 0, 0, 0, 0, 0,
     SYSEX_CHECKSUM_NONE, 0, -1},
    {"Korg", {0xF0, 0x42, 0x30, 0x12, 0x00, 0xF7}, SYSEX_CLASS_OTHER, 0x42, 1, 0, 0, 0, 0, 0, SYSEX_CHECKSUM_NONE, 0, -1},
    {"F0 alone", {0xF0}, SYSEX_CLASS_SHORT, 0, 0, 0, 0, 0, 0, 0, SYSEX_CHECKSUM_NONE, 0, -1},
    {"empty message", {0xF0, 0xF7}, SYSEX_CLASS_SHORT, 0, 0, 0, 0, 0, 0, 0, SYSEX_CHECKSUM_NONE, 0, -1},
    {"three-byte maker cut", {0xF0, 0x00, 0x20, 0xF7}, SYSEX_CLASS_SHORT, 0, 0, 0, 0, 0, 0, 0, SYSEX_CHECKSUM_NONE, 0,
     -1},
    {"not from an F0", {0x41, 0x10, 0x16, 0x12}, SYSEX_CLASS_SHORT, 0, 0, 0, 0, 0, 0, 0, SYSEX_CHECKSUM_NONE, 0, -1},
};

// The expectations don't stop the test, so one run reports every row that fails, each under its
// name.
TEST(SysexClassify, EachShapeIsReadAsItsMakerDefinesIt) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const SysexClass k = sysexClassify(c.message.data(), c.message.size());
    EXPECT_EQ(k.kind, c.kind);
    EXPECT_EQ(k.maker, c.maker);
    EXPECT_EQ(k.makerBytes, c.makerBytes);
    EXPECT_EQ(k.checksum, c.checksum);
    if (c.kind == SYSEX_CLASS_ROLAND) {
      // Device and channel are compared with the message's own bytes, so the table needs no column
      // for them. Each Roland row must therefore hold at least three bytes.
      EXPECT_EQ(k.device, c.message[2]);
      EXPECT_EQ(k.modelId, c.modelId);
      EXPECT_EQ(k.modelBytes, c.modelBytes);
      EXPECT_EQ(k.command, c.command);
      EXPECT_EQ(k.commandAt, c.commandAt);
      // True for the DT1 without room for its checksum too: the field tells what the command calls
      // for, not what the message holds.
      EXPECT_EQ(k.hasChecksum, c.sumFrom != 0);
      EXPECT_EQ(k.sumFrom, c.sumFrom);
    } else {
      EXPECT_FALSE(k.hasChecksum);
    }
    if (c.kind == SYSEX_CLASS_ROLAND_OLD) {
      EXPECT_EQ(k.operation, c.operationOrSubId);
      EXPECT_EQ(k.channel, c.message[3]);
      // An operation added to the table must also have a name.
      EXPECT_NE(rolandOperationName(k.operation), nullptr);
    }
    if (c.kind == SYSEX_CLASS_SAMPLE_DUMP || c.kind == SYSEX_CLASS_UNIVERSAL) {
      EXPECT_EQ(k.subId1, c.operationOrSubId);
      EXPECT_EQ(k.channel, c.message[2]);
      EXPECT_EQ(k.realTime, c.message[1] == 0x7F);
    }
    EXPECT_EQ(k.packetNumber, c.packetNumber);
    // Only ended Roland messages of the new format are asked about. The answer must be yes for
    // RIGHT alone, so an ACK, which has no checksum, gets a no just as a wrong sum does.
    if (c.message.size() > 1 && c.message.back() == 0xF7 && c.kind == SYSEX_CLASS_ROLAND) {
      EXPECT_EQ(rolandChecksumOk(c.message.data(), c.message.size()), c.checksum == SYSEX_CHECKSUM_RIGHT);
    }
  }
}

TEST(SysexClassify, AWrongChecksumSaysWhichWouldBeRight) {
  // Byte 10 goes from 0x20 to 0x21, so the sum becomes 0x3C and the right checksum 0x44, while the
  // message still carries 0x45.
  Bytes b = corrupted(kJdxiDt1, 10);
  const SysexClass k = sysexClassify(b.data(), b.size());
  ASSERT_EQ(k.checksum, SYSEX_CHECKSUM_WRONG);
  EXPECT_EQ(k.checksumGiven, kJdxiDt1[kJdxiDt1.size() - 2]);
  // The checksum sits just before the F7. With the proposed one in place the message must pass,
  // although its data byte stays changed.
  b[b.size() - 2] = k.checksumRight;
  EXPECT_TRUE(rolandChecksumOk(b.data(), b.size()));
}

// A message longer than what a reader keeps: the verdict from its head, its
// length and the sum of its bytes agrees with the one from the whole.
TEST(SysexClassify, ALongMessageIsCheckedFromItsHeadAndSum) {
  for (size_t width : {1u, 2u, 4u}) {
    for (bool spoil : {false, true}) {
      SCOPED_TRACE(std::to_string(width) + (spoil ? " spoilt" : ""));
      Bytes head = {0xF0, 0x41, 0x10};
      // Zeros lead the model ID and 0x0E ends it, so a width of 1 adds none and a width of 4 gives
      // 00 00 00 0E.
      for (size_t i = 1; i < width; ++i) head.push_back(0x00);
      head.push_back(0x0E);
      head.push_back(0x12);
      Bytes summed;
      for (int i = 0; i < 300; ++i) summed.push_back(static_cast<uint8_t>((i * 29) & 0x7F));
      Bytes m = withChecksum(head, summed);
      // Byte 200 is a summed byte at each width and lies past the 128 that are kept, so the head
      // alone can't show the change. The flip moves the sum by 16 up or down, which is never a
      // multiple of 128.
      if (spoil) m[200] ^= 0x10;
      uint32_t sum = 0;
      // Everything between F0 and F7 is added, the head and the checksum included. Data and
      // checksum cancel out modulo 128, so an unspoilt message leaves just the head: 0x41 + 0x10 +
      // 0x0E + 0x12 = 0x71 at each width. The bytes before the summed part must therefore be
      // allowed for in the verdict.
      for (size_t i = 1; i + 1 < m.size(); ++i) sum += m[i];
      const size_t kept = 128;
      // Not const, because the next call completes this result: it sets the checksum verdict and
      // the right checksum, which are then compared with those from the whole message.
      SysexClass k = sysexClassify(m.data(), kept);
      EXPECT_EQ(k.checksum, SYSEX_CHECKSUM_UNKNOWN);
      EXPECT_EQ(sysexRolandChecksum(&k, m.data(), kept, m.size(), sum & 0x7F, m[m.size() - 2]),
                spoil ? SYSEX_CHECKSUM_WRONG : SYSEX_CHECKSUM_RIGHT);
      EXPECT_EQ(k.checksum, sysexClassify(m.data(), m.size()).checksum);
      EXPECT_EQ(k.checksumRight, sysexClassify(m.data(), m.size()).checksumRight);
    }
  }
}

TEST(SysexClassify, NamesForTheWords) {
  EXPECT_STREQ(rolandCommandName(0x11), "RQ1");
  EXPECT_STREQ(rolandCommandName(0x4F), "RJC");
  // A value without a name gives a null pointer, not an empty string, so whoever prints a name has
  // to test for it first.
  EXPECT_EQ(rolandCommandName(0x23), nullptr);
  EXPECT_STREQ(rolandOperationName(0x37), "BLD");
  EXPECT_EQ(rolandOperationName(0x3F), nullptr);
  EXPECT_STREQ(sampleDumpCommandName(0x7D), "CANCEL");
  EXPECT_STREQ(universalMessageName(false, 0x06, 0x02), "Identity Reply");
  EXPECT_STREQ(universalMessageName(false, 0x06, 0x01), "Identity Request");
  // The same two sub-IDs have a name when the first argument is false, so that argument takes part
  // in the lookup.
  EXPECT_EQ(universalMessageName(true, 0x06, 0x01), nullptr);
}

}  // namespace
