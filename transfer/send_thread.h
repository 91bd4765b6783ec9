// The send thread: sleeps until the send command starts a send, then writes
// the dump file to the MIDI port. With handshaking it waits after each F7
// for the instrument's reply: an ack goes on, any other wake-up sends the
// message again, and 15 s without a reply gives up. Whenever it falls idle
// it reports so (EVENT_SEND_IDLE: the application then pushes the wake key
// into the console input). What it has to say goes to ts.events.
#pragma once

#include <cstdint>

struct TransferState;

// How long the thread waits for a reply after each message.
constexpr int REPLY_TIMEOUT_MS = 15000;

void sendThreadMain(TransferState& ts);

// The next messages handed over to the receive thread (see HandOff in
// transfer_state.h). With replyLock held, having just credited an ACK to
// the awaited message: true when the next message was offered on it, and
// is now the caller's to write with writeHandedOver once it has let go of
// replyLock (it may hold fileLock). writeHandedOver is true when the send
// thread is to be woken: the run of messages is over.
bool takeHandedOver(TransferState& ts);
bool writeHandedOver(TransferState& ts);
// Stops the send and waits until the thread has let go of the dump file
// and the block it was writing, if any, is counted in bytesSent.
void stopSending(TransferState& ts);
