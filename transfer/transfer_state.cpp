#include "transfer/transfer_state.h"

bool matchReply(const TransferState& ts, const ReplyPattern* pattern) {
  const ReceiveFraming& framing = ts.framing;
  return isReply(*pattern, framing.replyBuffer, framing.replyLength, ts.modelId, false);
}

void patternMessage(const TransferState& ts, const ReplyPattern* pattern, uint8_t number, uint8_t* message) {
  replyMessage(*pattern, ts.modelId, number, message);
}

int sendNumberedPattern(TransferState& ts, const ReplyPattern* pattern, uint8_t number,
                        const std::atomic<bool>* wanted) {
  uint8_t message[REPLY_MAX_BYTES];
  patternMessage(ts, pattern, number, message);
  size_t written;
  return midiWriteWhile(&ts.port, message, pattern->length, wanted, &written);
}

int sendPattern(TransferState& ts, const ReplyPattern* pattern, const std::atomic<bool>* wanted) {
  return sendNumberedPattern(ts, pattern, ts.packetNumber, wanted);
}

void setHandshake(TransferState& ts, const HandshakeChoice& choice) {
  ts.protocol = choice.protocol;
  ts.modelId = choice.modelId;
  ts.handshakeOn = choice.on;
}

HandshakeChoice handshakeChoice(const TransferState& ts) { return {ts.handshakeOn, ts.protocol, ts.modelId}; }

uint8_t hexPairToByte(char high, char low) {
  auto value = [](char c) -> uint8_t {
    uint8_t u = static_cast<uint8_t>(c);
    return static_cast<uint8_t>(u > '9' ? u - 0x37 : u - 0x30);
  };
  return static_cast<uint8_t>(static_cast<uint8_t>(value(high) << 4) | value(low));
}

void beginTransfer(TransferState& ts) {
  ts.transferId = ts.transferId + 1;
  // What the application did at an earlier send's idle point (its wake
  // key) belongs to that send.
  reportTransferEvent(ts.events, {EVENT_TRANSFER_BEGAN});
  // Set again here, under the transfer lock: the late time-out of a send
  // stopped earlier may have come while the user was at a prompt.
  ts.status = STATUS_OK;
  ts.receiveFailure = RECEIVE_FAILURE_NONE;
  ts.sendReachedEnd = false;
  // The receive thread frames under the file lock: the counters it uses
  // are cleared between two of its bursts, never in the middle of one.
  std::lock_guard<std::mutex> file(ts.fileLock);
  ts.framing = ReceiveFraming();
  ts.byteCount = 0;
  ts.messageCount = 0;
  ts.awaitingResend = false;
}
