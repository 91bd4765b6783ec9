// What the transfer layer tells the application: the receive and send
// threads report each thing that happens to a transfer as an event, and
// the application (app/transfer_words.h) decides what the user sees of it.
// Nothing in transfer/ prints.
//
// An event is delivered at once, in the thread that reports it, at the
// point where that thread used to print: before the shared state changes
// that follow it (a receive that fails reports first, then stops
// reception), so the command waiting on that change always finds the
// event's words already on the screen.
//
// A new event is a kind here (with its data in TransferEvent, if any), a
// report where it happens, and its words in app/transfer_words.cpp; tests
// of transfer/ record events with a sink of their own.
#pragma once

#include <cstddef>
#include <cstdint>

enum TransferEventKind : uint8_t {
  // From the receive thread.
  EVENT_DUMP_BEGAN,         // the first byte of a received dump goes to the file
  EVENT_MESSAGE_CUT,        // a status byte came inside a SysEx message
  EVENT_FILE_WRITE_FAILED,  // the dump file took no more (bytes: those it took); the receive ends
  EVENT_ANSWER_NOT_SENT,    // an acknowledgement did not leave the port; the receive ends
  EVENT_UNIT_ABORTED,       // the instrument refused the whole send; the send ends
  EVENT_DUMP_ABORTED,       // the instrument called off its dump (RJC, CANCEL); the receive ends
  EVENT_MESSAGE_NOT_RESENT,  // a message answered with the retry reply did not come again (damage: why
                             // it was refused); the receive ends
  EVENT_DUMP_END_CAME,  // the handshake says the whole dump has come (a Roland EOD, the last packet a Sample
                        // Dump header calls for), once a receive; packets, endsByItself
  // From the thread that found the port gone, or the receive thread that
  // opened it again. The loss comes after its effect on the transfer (a
  // receive has ended, a reply wait is woken), so that whatever the user
  // does on seeing it finds the transfer already over.
  EVENT_PORT_LOST,
  EVENT_PORT_BACK,
  // From the send thread.
  EVENT_SEND_BEGAN,   // the first byte of a send goes out
  EVENT_SEND_FAILED,  // the send ends (failure says why)
  EVENT_SEND_IDLE,    // the send thread has fallen idle at the end of a transfer
  // From beginTransfer, on the command's thread.
  EVENT_TRANSFER_BEGAN,  // whatever an earlier transfer's idle point left is stale now
};
// How many kinds there are, for a sink that counts them: EVENT_TRANSFER_BEGAN
// stays the last.
constexpr size_t TRANSFER_EVENT_KINDS = EVENT_TRANSFER_BEGAN + 1;

// Why a send ended early.
enum SendFailure : uint8_t {
  SEND_FAILURE_NONE,
  SEND_FAILURE_OUTPUT,         // the port did not take the bytes
  SEND_FAILURE_PORT_LOST,      // the port went away while a reply was awaited
  SEND_FAILURE_REPLY_TIMEOUT,  // no reply within REPLY_TIMEOUT_MS
  SEND_FAILURE_READ,           // the file could not be read
  SEND_FAILURE_FILE_SHRANK,    // the file got shorter while it was sent
  SEND_FAILURE_NO_REWIND,      // a message to send again lies where the file cannot go back to
};

// Why a received message was answered with the protocol's retry reply.
enum MessageDamage : uint8_t {
  DAMAGE_NONE,
  DAMAGE_CHECKSUM,  // whole, but its checksum is wrong (or it has none where one belongs)
  DAMAGE_SHAPE,     // cut short by a status byte, or a data packet of the wrong length
};

struct TransferEvent {
  TransferEventKind kind;
  SendFailure failure = SEND_FAILURE_NONE;  // EVENT_SEND_FAILED
  uint64_t bytes = 0;                       // EVENT_FILE_WRITE_FAILED
  MessageDamage damage = DAMAGE_NONE;       // EVENT_MESSAGE_NOT_RESENT
  // EVENT_DUMP_END_CAME: the data packets a header called for, -1 for an
  // end the instrument said (a Roland EOD); the protocol's words for it
  // (HandshakeProtocol::dumpEndWords); and whether the receive ends there
  // without a key (a one-shot).
  int64_t packets = -1;
  const char* endWords = nullptr;
  bool endsByItself = false;
};

// Where the events go. `report` runs in the reporting thread, possibly
// with any lock of the lock order held (transfer_state.h): it may take only
// the innermost ones there (printing takes the console's text lock, pushing
// a key the push-back lock), and must not wait for another thread. A sink
// without a function drops every event.
struct TransferEventSink {
  void (*report)(void* context, const TransferEvent& event) = nullptr;
  void* context = nullptr;
};

inline void reportTransferEvent(const TransferEventSink& sink, const TransferEvent& event) {
  if (sink.report != nullptr) sink.report(sink.context, event);
}
