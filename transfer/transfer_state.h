// The one TransferState that the main thread, the receive thread and the
// send thread share, the status codes, the wake key, and the two handshake
// protocols with the byte patterns sent to and recognised from the
// instrument.
#pragma once

#include "platform/dump_file.h"
#include "platform/event.h"
#include "platform/midi_port.h"

#include <atomic>
#include <cstdint>
#include <mutex>

constexpr uint8_t STATUS_OK = 0;
constexpr uint8_t STATUS_TRANSFER_FAILED = 5;
constexpr uint8_t STATUS_STARTUP_FAILED = 99;
constexpr uint8_t STATUS_NO_DRIVER = 100;

// Pushed into the console input by the send thread whenever it falls idle.
constexpr int WAKE_KEY = 0x10;

constexpr uint8_t SYSEX_START = 0xF0;
constexpr uint8_t SYSEX_END = 0xF7;
constexpr uint8_t PATTERN_WILDCARD = 0xFF;
constexpr int REPLY_BUFFER_SIZE = 6;

// Byte 0: how many bytes are compared; bytes 1..6: a complete message.
struct ReplyPattern {
  uint8_t bytes[7];
};

struct HandshakeProtocol {
  ReplyPattern* ack;
  ReplyPattern* retry;
  ReplyPattern* abort;  // may be null: nothing recognised, nothing sent on Esc
};

extern ReplyPattern rolandAck, rolandRetry, rolandAbort;
extern ReplyPattern sampleDumpAck, sampleDumpRetry, sampleDumpAbort;
extern const HandshakeProtocol rolandProtocol;
extern const HandshakeProtocol sampleDumpProtocol;
extern uint8_t dumpRequest[7];

constexpr uint8_t DEFAULT_MODEL_ID = 0x39;

struct TransferState {
  std::atomic<bool> running{true};
  std::atomic<bool> sending{false};
  std::atomic<bool> receiving{false};
  std::atomic<bool> inPacket{false};
  std::atomic<bool> handshakeOn{false};
  std::atomic<const HandshakeProtocol*> protocol{&rolandProtocol};
  std::atomic<bool> ackReceived{false};
  std::atomic<uint32_t> byteCount{0};
  std::atomic<uint32_t> bytesSent{0};
  std::atomic<uint8_t> packetNumber{0};
  std::atomic<uint8_t> status{STATUS_OK};
  std::atomic<uint8_t> replyBuffer[REPLY_BUFFER_SIZE];
  DumpFile dumpFile;
  Event replyEvent;
  MidiPort port;

  // Counts transfers started by the commands. A thread that finds it
  // changed after a wait knows its transfer is over and leaves the new
  // one alone.
  std::atomic<uint32_t> transferId{0};
  // Held by the commands while they start a transfer and by the send
  // thread while it ends one, so that the end of an old send never lands
  // on a new transfer.
  std::mutex transferLock;
  // Held by a thread while it uses dumpFile; a command that has stopped
  // the transfer takes it once before closing the file.
  std::mutex fileLock;
  // Messages stored in the file or sent, for the progress line.
  std::atomic<uint32_t> messageCount{0};
};

extern TransferState transferState;

bool matchReply(const ReplyPattern* pattern);
void sendPattern(const ReplyPattern* pattern);
void setModelId(uint8_t modelId);
uint8_t modelId();
uint8_t hexPairToByte(char high, char low);
// Marks the start of a transfer by a command and clears the counters both
// kinds share; call with transferLock held.
void beginTransfer();
