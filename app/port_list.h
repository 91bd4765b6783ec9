// "/L": prints the MIDI ports of this machine; and what R and S say when
// the open port lacks the way (in or out) they need.
#pragma once

struct TransferState;

void listMidiPorts();
// False, after an ERROR line, when the port cannot carry the transfer:
// a receive needs MIDI in (and out for the handshake replies), a send
// needs MIDI out (and in for the handshake replies).
bool portCarriesTransfer(TransferState& ts, bool receiving);
