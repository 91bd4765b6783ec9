// S: send a dump file to the instrument.
#include "app/commands.h"
#include "app/port_list.h"
#include "app/line_input.h"
#include "app/progress.h"
#include "platform/console.h"
#include "platform/key_decoder.h"
#include "transfer/send_thread.h"
#include "transfer/transfer_state.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>

namespace {

TransferState& ts = transferState;

// How often the command looks at the keyboard while the send runs; a key
// or the send thread's wake key ends the wait at once.
constexpr int KEY_POLL_MS = 500;
// Time allowed for the last bytes to leave before "Send complete".
constexpr int SEND_DRAIN_MS = 5000;

bool openForSending(const std::string& name) {
  if (name.empty() || dumpOpenRead(&ts.dumpFile, name.c_str()) != 0) return false;
  struct stat st;
  if (fstat(ts.dumpFile.fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    dumpClose(&ts.dumpFile);
    return false;
  }
  return true;
}

// Waits, bounded, for the last bytes to leave the port; a key pressed
// meanwhile ends the wait (and is left for the menu), so a port whose
// output does not leave never holds the user.
bool lastBytesLeft() {
  constexpr int SLICE_MS = 50;
  for (int waited = 0; waited < SEND_DRAIN_MS; waited += SLICE_MS) {
    int err = midiDrain(&ts.port, SLICE_MS);
    if (err == 0) return true;
    if (err != ETIMEDOUT || waitKeyAvailable(0)) return false;
  }
  return false;
}

}  // namespace

void sendDump() {
  if (!portCarriesTransfer(false)) return;
  print("\nEnter the filename to send: ");
  flush();
  std::string line;
  int got = readLine(&line, FILE_NAME_CAPACITY);
  if (got == LINE_END) return;
  if (got != LINE_OK || !openForSending(trimmed(line))) {
    print("ERROR: Can't find this file!\n");
    ts.status = STATUS_TRANSFER_FAILED;
    return;
  }
  struct stat st;
  uint64_t fileSize = fstat(ts.dumpFile.fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  ts.status = STATUS_OK;
  print("Press any key to start transmission (or Esc to abort)...\n");
  if (readTypedKeyPress() == KEY_ESC) {
    dumpClose(&ts.dumpFile);
    print("USER ABORT!!!\n");
    ts.status = STATUS_TRANSFER_FAILED;
    return;
  }
  {
    std::lock_guard<std::mutex> hold(ts.transferLock);
    beginTransfer();
    ts.bytesSent = 0;
    ts.receiving = ts.handshakeOn.load();
    ts.sending = true;
  }
  eventPost(&ts.replyEvent);

  progressBegin(true, fileSize);
  while (!waitKeyAvailable(progressEnabled() ? PROGRESS_INTERVAL_MS : KEY_POLL_MS)) progressTick();
  int key = readKeyPress();
  stopSending();
  dumpClose(&ts.dumpFile);
  progressEnd();

  if (key == KEY_ESC) {
    print("USER ABORT!!!\n");
    ts.status = STATUS_TRANSFER_FAILED;
    return;
  }
  if (ts.status != STATUS_OK) return;
  uint64_t sent = ts.bytesSent;
  if (sent == 0) {
    print("ERROR: No Sysex packets sent!\n");
    ts.status = STATUS_TRANSFER_FAILED;
    return;
  }
  if (!lastBytesLeft()) {
    // Counted, but still in the computer: the instrument may not have them.
    print("WARNING: The MIDI port did not send the last bytes in time!\n");
    ts.status = STATUS_TRANSFER_FAILED;
    return;
  }
  if (!ts.sendReachedEnd) {
    // A key ends a send early, as it should; the screen and a log say so.
    if (fileSize > 0) {
      print("WARNING: Stopped before the end of the file: %llu of %llu bytes sent.\n",
            static_cast<unsigned long long>(sent), static_cast<unsigned long long>(fileSize));
    } else {
      print("WARNING: Stopped before the end of the file: %llu bytes sent.\n", static_cast<unsigned long long>(sent));
    }
  }
  print("Send complete. %lu bytes sent.\n", static_cast<unsigned long>(sent));
}
