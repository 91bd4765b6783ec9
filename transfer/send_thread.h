// The send thread: sleeps until the send command starts a send, then writes
// the dump file to the MIDI port. With handshaking it waits after each F7
// for the instrument's reply: an ack goes on, any other wake-up sends the
// message again, and 15 s without a reply gives up. Whenever it falls idle
// it reports so (EVENT_SEND_IDLE: the application then pushes the wake key
// into the console input). What it has to say goes to ts.events.
#pragma once

#include "transfer/reply_slot.h"

#include <cstdint>

struct TransferState;

void sendThreadMain(TransferState& ts);

// The next message handed over to the receive thread (HandOff,
// transfer/reply_slot.h), which ReplySlot::credit made the caller's on an
// ACK: written at once by the caller, who has let go of the slot's lock
// (it may hold fileLock). True when the send thread is to be woken: the
// run of messages is over.
bool writeHandedOver(TransferState& ts);
// Stops the send and waits until the thread has let go of the dump file
// and the block it was writing, if any, is counted in bytesSent.
void stopSending(TransferState& ts);
