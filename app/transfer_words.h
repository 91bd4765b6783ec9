// The words for what the transfer layer reports: each event of the receive
// and send threads (transfer/transfer_events.h) as the text the user sees,
// and the wake key that tells the waiting command a send thread is idle.
#pragma once

#include "platform/midi_port.h"
#include "transfer/transfer_events.h"

// The sink the program's threads report to; it prints on the console.
TransferEventSink transferWords();
// The same words for the port's own news, for a port that no receive
// thread watches yet (start-up) or at all (the monitor): a midiWatch hook.
void sayPortChange(void* context, MidiPortChange change);
