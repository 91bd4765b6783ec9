#include "transfer/transfer_state.h"

#include "platform/console.h"

// Roland exclusive handshake, device 00; byte 4 is the model ID.
ReplyPattern rolandAck = {{5, 0xF0, 0x41, 0x00, DEFAULT_MODEL_ID, 0x43, 0xF7}};
ReplyPattern rolandRetry = {{5, 0xF0, 0x41, 0x00, DEFAULT_MODEL_ID, 0x4E, 0xF7}};
ReplyPattern rolandAbort = {{5, 0xF0, 0x41, 0x00, DEFAULT_MODEL_ID, 0x4F, 0xF7}};
// MIDI Sample Dump Standard, channel 00; byte 5 is the packet number.
ReplyPattern sampleDumpAck = {{5, 0xF0, 0x7E, 0x00, 0x7F, PATTERN_WILDCARD, 0xF7}};
ReplyPattern sampleDumpRetry = {{5, 0xF0, 0x7E, 0x00, 0x7E, PATTERN_WILDCARD, 0xF7}};
ReplyPattern sampleDumpAbort = {{5, 0xF0, 0x7E, 0x00, 0x7D, PATTERN_WILDCARD, 0xF7}};
ReplyPattern sampleDumpWait = {{5, 0xF0, 0x7E, 0x00, 0x7C, PATTERN_WILDCARD, 0xF7}};

const HandshakeProtocol rolandProtocol = {&rolandAck, &rolandRetry, &rolandAbort, nullptr};
const HandshakeProtocol sampleDumpProtocol = {&sampleDumpAck, &sampleDumpRetry, &sampleDumpAbort, &sampleDumpWait};

// Sample Dump request; bytes 4 and 5 take the wave number.
uint8_t dumpRequest[7] = {0xF0, 0x7E, 0x00, 0x03, 0x00, 0x00, 0xF7};

TransferState transferState;

namespace {
constexpr int MODEL_ID_BYTE = 4;
constexpr int PACKET_NUMBER_BYTE = 5;
}  // namespace

bool matchReply(const ReplyPattern* pattern) {
  uint32_t n = pattern->bytes[0];
  if (transferState.byteCount != n) return false;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t want = pattern->bytes[i + 1];
    if (want != PATTERN_WILDCARD && want != transferState.replyBuffer[i]) return false;
  }
  return true;
}

void patternMessage(const ReplyPattern* pattern, uint8_t number, uint8_t message[PATTERN_MESSAGE_BYTES]) {
  for (int i = 0; i < PATTERN_MESSAGE_BYTES; ++i) message[i] = pattern->bytes[i + 1];
  if (transferState.protocol.load() == &sampleDumpProtocol) message[PACKET_NUMBER_BYTE - 1] = number & 0x7F;
}

int sendNumberedPattern(const ReplyPattern* pattern, uint8_t number, const std::atomic<bool>* wanted) {
  uint8_t message[PATTERN_MESSAGE_BYTES];
  patternMessage(pattern, number, message);
  size_t written;
  return midiWriteWhile(&transferState.port, message, sizeof message, wanted, &written);
}

int sendPattern(const ReplyPattern* pattern, const std::atomic<bool>* wanted) {
  return sendNumberedPattern(pattern, transferState.packetNumber, wanted);
}

void setModelId(uint8_t id) {
  rolandAck.bytes[MODEL_ID_BYTE] = id;
  rolandRetry.bytes[MODEL_ID_BYTE] = id;
  rolandAbort.bytes[MODEL_ID_BYTE] = id;
}

uint8_t modelId() { return rolandAck.bytes[MODEL_ID_BYTE]; }

uint8_t hexPairToByte(char high, char low) {
  auto value = [](char c) -> uint8_t {
    uint8_t u = static_cast<uint8_t>(c);
    return static_cast<uint8_t>(u > '9' ? u - 0x37 : u - 0x30);
  };
  return static_cast<uint8_t>(static_cast<uint8_t>(value(high) << 4) | value(low));
}

void beginTransfer() {
  TransferState& ts = transferState;
  ts.transferId = ts.transferId + 1;
  // A wake key that an earlier send pushed belongs to that send.
  dropPushedKey();
  // Set again here, under the transfer lock: the late time-out of a send
  // stopped earlier may have come while the user was at a prompt.
  ts.status = STATUS_OK;
  ts.sendReachedEnd = false;
  // The receive thread frames under the file lock: the counters it uses
  // are cleared between two of its bursts, never in the middle of one.
  std::lock_guard<std::mutex> file(ts.fileLock);
  ts.inPacket = false;
  ts.byteCount = 0;
  ts.messageCount = 0;
  ts.sdsCheck = SdsReceiveCheck();
  ts.dumpAnnounced = false;
}

void forgetLateReply() {
  TransferState& ts = transferState;
  std::lock_guard<std::mutex> hold(ts.replyLock);
  ts.reply.lateReplyDue = false;
  ts.lateReplyWatch = false;
}
