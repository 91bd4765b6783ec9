// The one TransferState that the main thread, the receive thread and the
// send thread share (the start-up code owns it and passes it to whatever
// uses it), made of parts that each have one owner: the run's settings
// (const), the main thread's handshake setting, the reply slot
// (transfer/reply_slot.h), the receive thread's framing; also the wake
// key, and the sending and matching of the handshake protocols' replies
// (transfer/protocols/).
#pragma once

#include "platform/dump_file.h"
#include "platform/event.h"
#include "platform/midi_port.h"
#include "transfer/dump_end.h"
#include "transfer/protocols/protocol.h"
#include "transfer/reply_slot.h"
#include "transfer/run_settings.h"
#include "transfer/status.h"
#include "transfer/sysex_format.h"
#include "transfer/transfer_events.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>


// Pushed into the console input by the application whenever the send
// thread reports that it has fallen idle (EVENT_SEND_IDLE).
constexpr int WAKE_KEY = 0x10;

// A reply of any protocol fits (the receive thread keeps at most the
// longest of its protocol's).
constexpr size_t REPLY_BUFFER_SIZE = REPLY_MAX_BYTES;

// The receive thread's check of a handshaked receive. Each message goes to
// the file as it comes and is judged at its F7: a reply of either protocol
// (the instrument's ACK, NAK, ERR, WAIT, CANCEL or RJC) is taken out again,
// and so is a message that fails its check (a Sample Dump data packet of
// the wrong length or checksum, a Roland message whose checksum is wrong,
// a message cut short), which gets the retry reply and must come again
// next. Under the Sample Dump handshake the same packet sent again (its
// ACK was late or lost) takes the place of the one kept last.
struct SdsReceiveCheck {
  uint8_t message[SDS_PACKET_LENGTH];  // the current message's first bytes
  size_t length = 0;                  // bytes of the current message so far
  uint64_t messageStart = 0;          // where in the file it starts
  int lastPacket = -1;                // packet number of the data packet kept last
  uint64_t lastOffset = 0;            // where in the file that one starts
  uint8_t lastMessage[SDS_PACKET_LENGTH];  // and its bytes
  // Under the Roland handshake: the sum of the current message's bytes so
  // far (F0 included, taken off at the F7; the low 7 bits are what
  // counts), and its last data byte, the checksum once the F7 comes.
  bool sums = false;
  uint32_t sum = 0;
  uint8_t lastByte = 0;
  // The message answered with the retry reply, which must be the next one
  // to come: why it was refused, and how its resend is known (a Sample
  // Dump packet by its number; a Roland message by its first bytes up to
  // its address, and its length when it came whole).
  MessageDamage retryDamage = DAMAGE_NONE;
  int retryPacket = -1;
  size_t retryLength = 0;  // 0: came cut, its length unknown
  size_t retryHeadLength = 0;
  uint8_t retryHead[ROLAND_RESEND_HEAD_BYTES];
};

// The receive thread's framing of what it reads, its own: it touches it
// only under fileLock, which beginTransfer also takes to clear it as a
// transfer begins. No other thread reads it.
struct ReceiveFraming {
  bool inPacket = false;       // inside a SysEx message
  SdsReceiveCheck check;       // a handshaked receive's first bytes and check
  bool dumpAnnounced = false;  // EVENT_DUMP_BEGAN was reported for this receive
  // During a send: the reply being collected, up to its F7, and how many
  // of its bytes have come.
  size_t replyLength = 0;
  uint8_t replyBuffer[REPLY_BUFFER_SIZE] = {};
};

// Why the receive thread ended a receive as failed, so the command knows
// what to do with the file: only a file that refused its bytes keeps what
// it took; every other failure leaves no new file.
enum ReceiveFailure : uint8_t {
  RECEIVE_FAILURE_NONE,
  RECEIVE_FAILURE_WRITE,       // the file took no more
  RECEIVE_FAILURE_ANSWER,      // an answer did not leave the port
  RECEIVE_FAILURE_PORT_LOST,   // the port went away
  RECEIVE_FAILURE_ABORTED,     // the instrument called the dump off
  RECEIVE_FAILURE_NOT_RESENT,  // a message refused by the check did not come again
};

// The settings of a run that was given none: a fresh state's, until
// start-up points TransferState::run at the command line's.
inline const RunSettings kNoRunSettings{};

// The "/P" line of the transfer under way (app/progress.cpp); the main
// thread's alone.
struct ProgressLine {
  bool active = false;
  bool forSend = false;
  uint64_t total = 0;  // the file's size for a send; 0: no percentage
  std::chrono::steady_clock::time_point started;
  uint64_t lastBytes = 0;
  std::chrono::steady_clock::time_point lastByteAt;
};

// Lock order. A thread that takes more than one of these takes them in
// this order; the rest of the program refers here.
//   1. TransferState::transferLock       the start and end of a transfer
//   2. TransferState::fileLock           dumpFile and the receive framing
//   3. TransferState::blockInFlightLock  the block the send thread writes
//   4. TransferState::reply.lock         the reply slot (transfer/reply_slot.h)
//   5. MidiPort::writeLock, then MidiPort::deviceLock (platform/midi_port.h)
//   6. the innermost ones, under which no other lock is taken:
//      pushedKeyLock (the pushed key) and consoleTextLock (platform/), which
//      every print takes, so text may be printed under any lock above. An
//      Event (reply.event) takes no lock: it may be posted under any of them.
// The monitor (app/monitor/midi_monitor.cpp) runs without the transfer
// threads, on a reader thread of its own: its decoderLock comes before the
// port's locks and consoleTextLock.
//
// No lock is held across a wait for the user or for a reply. These are
// held across a wait for a far end:
//   - fileLock, by the send thread, across a read from a FIFO whose writer
//     is slow (readBlock: dumpReadWhile while `sending`);
//   - fileLock, by the receive thread, across the framing of a read
//     (takeRead, receiveBytes): the dump file's write to a FIFO whose
//     reader is slow (dumpFile.wanted: while `receiving`), its flush while
//     the input is quiet (while `receiving`), and the answers of a
//     handshaked receive to a port that takes no bytes (while
//     `receiving`); the message handed over on an ACK is written in one
//     call that does not wait;
//   - blockInFlightLock and the port's writeLock, by the send thread,
//     across the write of a block to a port that takes no bytes
//     (midiWriteWhile while `sending`).
// Each of these waits looks at its flag at least every 20 ms, and whoever
// stops the transfer clears the flag before taking the lock
// (stopSending, stopReception), so the stop waits at most that long.
struct TransferState {
  std::atomic<bool> running{true};
  std::atomic<bool> sending{false};
  std::atomic<bool> receiving{false};
  // The main thread's handshake setting (HandshakeChoice,
  // transfer/run_settings.h), written only through setHandshake: by
  // start-up before the threads start and by the H menu between
  // transfers. The threads read it while a transfer runs, whose start (an
  // atomic store of receiving or sending) comes after the write. Each part
  // is an atomic all the same, since after a send stopped during a reply
  // wait the receive thread still matches the late reply (reply.lateReplyWatch)
  // while the user may be at the H menu.
  std::atomic<bool> handshakeOn{false};
  std::atomic<const HandshakeProtocol*> protocol{defaultProtocol()};
  std::atomic<uint8_t> modelId{DEFAULT_MODEL_ID};
  // The bytes of the dump the receive thread has put into the file.
  std::atomic<uint64_t> byteCount{0};
  std::atomic<uint64_t> bytesSent{0};
  std::atomic<uint8_t> packetNumber{0};
  std::atomic<uint8_t> status{STATUS_OK};
  // Set with status when the receive thread ends a receive as failed.
  std::atomic<uint8_t> receiveFailure{RECEIVE_FAILURE_NONE};
  // The receive thread has refused a message and waits for it to come
  // again (framing.check.retryDamage, for the main thread).
  std::atomic<bool> awaitingResend{false};
  DumpFile dumpFile;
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

  // Counts the reads of the port the receive thread has taken, each
  // counted once its bytes are in.
  std::atomic<uint64_t> readsTaken{0};
  // The reply slot with its lock and the event that wakes the send thread
  // (transfer/reply_slot.h).
  ReplySlot reply;
  // The receive thread's framing: its own (see ReceiveFraming).
  ReceiveFraming framing;
  // Where a handshaked dump says it is over; written by the receive thread.
  DumpEndWatch dumpEnd;
  // Set by the send thread when it has sent the whole file (and, under a
  // handshake, had every message acknowledged).
  std::atomic<bool> sendReachedEnd{false};
  // Where the threads report what happens (transfer_events.h). Set before
  // they start and not changed while they run; until then events are
  // dropped.
  TransferEventSink events;
  // Held by the send thread while a block goes to the port and is counted,
  // so that a command that has stopped the send can wait until bytesSent
  // is what went out. The write gives up soon after the send is stopped,
  // so the wait is short.
  std::mutex blockInFlightLock;

  // What the command line asked of the run (run_settings.h): start-up
  // points it at its settings once, before the threads start.
  const RunSettings* run = &kNoRunSettings;
  ProgressLine progress;
};

// Whether the reply collected so far (framing.replyBuffer, replyLength of it) is
// the pattern, for the transfer's model ID.
bool matchReply(const TransferState& ts, const ReplyPattern* pattern);
// The message a pattern stands for, with the model ID and, where the
// pattern has PATTERN_WILDCARD, `number`: pattern->length bytes.
void patternMessage(const TransferState& ts, const ReplyPattern* pattern, uint8_t number, uint8_t* message);
// Sends the pattern (a numbered one with packetNumber); gives up
// soon after *wanted turns false when given. Returns 0 or an errno value.
int sendPattern(TransferState& ts, const ReplyPattern* pattern, const std::atomic<bool>* wanted = nullptr);
// The same with the packet-number byte given (a NAK names its packet).
int sendNumberedPattern(TransferState& ts, const ReplyPattern* pattern, uint8_t number,
                        const std::atomic<bool>* wanted);
// The one way the handshake setting changes (see TransferState), and
// what it is now.
void setHandshake(TransferState& ts, const HandshakeChoice& choice);
HandshakeChoice handshakeChoice(const TransferState& ts);
uint8_t hexPairToByte(char high, char low);
// Marks the start of a transfer by a command and clears the counters both
// kinds share; call with transferLock held.
void beginTransfer(TransferState& ts);
