// "/Rfile" and "/Sfile": one receive, or the sends of the files named, run
// in place of the menu, for scripts. The dialogs print as if the names had
// been typed; nothing is asked, and the exit status says how it went.
// Under the Sample Dump handshake a sample moves in one step: a receive
// into a .wav name takes the Sample Dump and converts it (keeping the .syx
// beside it with --keep-syx), and a WAV file sent is converted and its
// Sample Dump sent; a failure of either half leaves no file (status 5).
#pragma once

#include "app/options.h"

#include <string>

struct TransferState;

// True when the command line asks for a one-shot transfer.
bool oneShotWanted(const StartupSettings& settings);
// What can be known before the port is opened: the files to send can be
// read, the file to receive into is no directory, and the receive can end
// by itself or by a key. Prints what is wrong and returns the exit status,
// or -1 to go on.
int checkOneShot(const TransferState& ts, const StartupSettings& settings);
// With the port open and the threads running; the outcome is in the
// transfer state's status.
void runOneShot(TransferState& ts, const StartupSettings& settings);

// The transfers themselves, beside R and S (receive_command.cpp,
// send_command.cpp). The dialog shows `name`; a receive with `into` puts
// the dump there instead (the Sample Dump of a WAV file to be made), and a
// send with `dumpOfWav` converts the WAV file `name` into it and sends that.
void receiveOneShot(TransferState& ts, const std::string& name, const std::string& into = {});
void sendOneShot(TransferState& ts, const std::string& name, const std::string& dumpOfWav = {});
