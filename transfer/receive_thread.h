// The receive thread: reads the MIDI port for the whole run and follows the
// SysEx framing. In dump mode (no send running) it stores every SysEx
// message in the dump file; under a handshake it acknowledges each one
// that passes the check and asks again for one that does not, keeps the
// instrument's replies out of the file and ends the receive at its abort; in
// reply mode (during a send) it collects the instrument's replies and
// tells the send thread what they were. What it has to say goes to
// ts.events (transfer_events.h).
#pragma once

#include <cstddef>
#include <cstdint>

struct TransferState;

void receiveThreadMain(TransferState& ts);
// One read of the port, as the thread takes each: counted
// (ts.readsTaken), dropped when no transfer listens, else framed whole
// under fileLock in the mode the transfer is in then (replies during a
// send, else the dump).
void takeRead(TransferState& ts, const uint8_t* bytes, size_t n);
// A burst of input in a mode the caller fixed for all of it, framed as its
// bytes would be one by one: runs of data bytes reach the file (or the
// reply buffer) in one piece. The caller has counted the read it came in
// (ts.readsTaken).
void receiveBytes(TransferState& ts, const uint8_t* bytes, size_t n, bool replies);
// Stops reception and waits until the thread has let go of the dump file.
void stopReception(TransferState& ts);
// After stopReception, for a dump ended by a key or the quiet time: a
// message the handshake's check refused that never came again fails the
// receive (reported, status 5), since the dump cannot be whole.
void settleReception(TransferState& ts);
