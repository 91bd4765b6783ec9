// The console commands behind the menu keys, and the command loop.
#pragma once

struct TransferState;

void runCommandLoop(TransferState& ts);
void receiveDump(TransferState& ts);      // R
void sendDump(TransferState& ts);         // S
void chooseHandshake(TransferState& ts);  // H
void listFiles();                         // F
