// The console commands behind the menu keys, and the command loop.
#pragma once

void runCommandLoop();
void receiveDump();     // R
void sendDump();        // S
void chooseHandshake(); // H
void listFiles();       // F
// "/Tsec": a receive ends by itself after sec seconds without a SysEx
// byte once the dump has begun; 0 waits for a key.
void setReceiveQuietEnd(int seconds);
