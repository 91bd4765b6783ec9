// The receive thread: reads the MIDI port for the whole run and follows the
// SysEx framing. In dump mode (no send running) it stores every SysEx
// message in the dump file and, with handshaking, acknowledges each; in
// reply mode (during a send) it collects the instrument's replies and
// tells the send thread what they were. What it has to say goes to
// ts.events (transfer_events.h).
#pragma once

#include <cstdint>

struct TransferState;

void receiveThreadMain(TransferState& ts);
// Handles one byte that arrived while reception is on, in the mode the
// transfer state gives (replies during a send, else the dump).
void receiveByte(TransferState& ts, uint8_t b);
// The same in a mode the caller fixed for a burst of input.
void receiveByteAs(TransferState& ts, uint8_t b, bool replies);
// Stops reception and waits until the thread has let go of the dump file.
void stopReception(TransferState& ts);
