// A one-key slot that another thread (the send thread) fills so that the
// main thread reads the key as if it had been typed. A pushed key comes
// before typed ones. The slot wakes a waiting reader through an eventfd,
// which the reader polls together with standard input.
#pragma once

// Call once at start-up, before any other thread runs.
void keyPushbackInit();
// Refused (false) while an earlier pushed key is still pending.
bool pushBackKey(int code);
// Drops a pending pushed-back key.
void dropPushedKey();
// Takes the pending key (-1 when none) and clears the wake-up.
int takePushedKey();
bool pushedKeyPending();
// Readable while a key may be pending; for poll.
int pushedKeyWakeFd();
