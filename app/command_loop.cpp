/*
 * Runs one command for each key read and passes the shared transfer state to those that use it.
 * Esc clears ts.running before the loop returns.
 */
#include "app/commands.h"

#include "platform/console.h"
#include "platform/key_decoder.h"
#include "transfer/transfer_state.h"

void runCommandLoop(TransferState& ts) {
  for (;;) {
    int key = toUpperKey(readKeyPress());
    if (key == KEY_ESC) {
      ts.running = false;
      return;
    }
    switch (key) {
      case 'F': listFiles(); break;
      case 'H': chooseHandshake(ts); break;
      case 'R': receiveDump(ts); break;
      case 'S': sendDump(ts); break;
      default: break;
    }
    // The menu follows every key but Esc, unknown ones included; nothing here prints it before the
    // first key.
    print("\nEnter a command:\n");
    print("  S (path\\)filename    to Send a data dump to the MIDI unit\n");
    print("  R (path\\)filename    to Receive a data dump from the MIDI unit\n");
    print("  F (path\\)filespec    to list Files in a directory\n");
    print("  H                    toggle Handshaking ON/OFF\n");
    print("  Esc                  Exit program\n");
  }
}
