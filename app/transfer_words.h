// The words for what the transfer layer reports: each event of the receive
// and send threads (transfer/transfer_events.h) as the text the user sees,
// and the wake key that tells the waiting command a send thread is idle.
#pragma once

#include "transfer/transfer_events.h"

// The sink the program's threads report to; it prints on the console.
TransferEventSink transferWords();
