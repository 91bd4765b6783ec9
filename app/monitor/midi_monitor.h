// "/M": shows what the port receives instead of the menu, a line per SysEx
// message and a line per second for the rest (monitor_decode.h), until
// Esc or the end of input, or with /T once the port has been quiet that
// long. A request given with /Q goes out first. Nothing is written to a
// file, and while the port is quiet nothing runs. On a terminal the lines
// are cut to its width (terminal_width.h); in a pipe they are whole.
#pragma once

struct TransferState;

// Runs on the open port; returns the exit status: 0 when anything came
// in, 5 when nothing did or the request could not be sent.
int runMidiMonitor(TransferState& ts, const char* portName, int quietEndSeconds);
