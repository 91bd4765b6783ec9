// S: send a dump file to the instrument.
#include "app/commands.h"
#include "app/files/file_kind.h"
#include "app/files/sample_convert.h"
#include "app/line_input.h"
#include "app/one_shot.h"
#include "app/port_list.h"
#include "app/progress.h"
#include "platform/console.h"
#include "platform/key_decoder.h"
#include "transfer/send_thread.h"
#include "transfer/transfer_state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

// How often the command looks at the keyboard while the send runs; a key
// or the send thread's wake key ends the wait at once.
constexpr int KEY_POLL_MS = 500;
// Time allowed for the last bytes to leave before "Send complete".
constexpr int SEND_DRAIN_MS = 5000;

// Returns 0 or the errno value that says why the file cannot be sent.
int openForSending(TransferState& ts, const std::string& name) {
  if (name.empty()) return 0;
  int err = dumpOpenRead(&ts.dumpFile, name.c_str());
  if (err != 0) return err;
  struct stat st;
  if (fstat(ts.dumpFile.fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    dumpClose(&ts.dumpFile);
    return EISDIR;
  }
  return 0;
}

// The file did not open: the dialog's message, and on standard error the
// name and the system's reason.
void refuseFile(TransferState& ts, const std::string& name, int err) {
  print("ERROR: Can't find this file!\n");
  if (err != 0) {
    flush();
    fprintf(stderr, "pellorin: %s: %s\n", name.c_str(), strerror(err));
  }
  ts.status = STATUS_TRANSFER_FAILED;
}

// A file that is no MIDI at all (a WAV file, a song, text) is refused
// before a byte goes out, saying in the dialog's style what it is and
// what to do with it.
bool refuseNotMidi(TransferState& ts, const std::string& name) {
  const FileKind kind = fileKindOfDescriptor(ts.dumpFile.fd);
  if (kind == FILE_KIND_MIDI) return false;
  dumpClose(&ts.dumpFile);
  print("ERROR: %s!\n", fileKindRefusal(name, kind).c_str());
  ts.status = STATUS_TRANSFER_FAILED;
  return true;
}

void sendOpenFile(TransferState& ts, bool askFirst);

// Waits, bounded, for the last bytes to leave the port; a key pressed
// meanwhile ends the wait (and is left for the menu), so a port whose
// output does not leave never holds the user.
bool lastBytesLeft(TransferState& ts) {
  constexpr int SLICE_MS = 50;
  for (int waited = 0; waited < SEND_DRAIN_MS; waited += SLICE_MS) {
    int err = midiDrain(&ts.port, SLICE_MS);
    if (err == 0) return true;
    if (err != ETIMEDOUT || waitKeyAvailable(0)) return false;
  }
  return false;
}

}  // namespace

void sendDump(TransferState& ts) {
  if (!portCarriesTransfer(ts, false)) return;
  std::string name;
  if (!askFileName("\nEnter the filename to send: ", &name)) return;
  int err = name.empty() ? 0 : openForSending(ts, name);
  if (name.empty() || err != 0) {
    refuseFile(ts, name, err);
    return;
  }
  if (refuseNotMidi(ts, name)) return;
  sendOpenFile(ts, true);
}

void sendOneShot(TransferState& ts, const std::string& name, const std::string& dumpOfWav) {
  if (!portCarriesTransfer(ts, false)) return;
  // As if typed: the log shows the dialog with its answer.
  print("\nEnter the filename to send: %s\n", name.c_str());
  // A script's input is not a user's keys: only a terminal's key stops it.
  if (!inputIsTerminal()) stopReadingInput();
  // A WAV file goes out as the Sample Dump its conversion makes.
  if (!dumpOfWav.empty() &&
      convertSampleFile(name.c_str(), dumpOfWav.c_str(), -1, ErrorLines::STANDARD_OUTPUT) != STATUS_OK) {
    ts.status = STATUS_TRANSFER_FAILED;
    return;
  }
  const std::string& path = dumpOfWav.empty() ? name : dumpOfWav;
  int err = path.empty() ? 0 : openForSending(ts, path);
  if (path.empty() || err != 0) {
    refuseFile(ts, path, err);
    return;
  }
  sendOpenFile(ts, false);
}

namespace {

// Sends the open dump file; askFirst waits for the key that starts it.
void sendOpenFile(TransferState& ts, bool askFirst) {
  struct stat st;
  uint64_t fileSize = fstat(ts.dumpFile.fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  ts.status = STATUS_OK;
  if (askFirst) {
    print("Press any key to start transmission (or Esc to abort)...\n");
    if (readTypedKeyPress() == KEY_ESC) {
      dumpClose(&ts.dumpFile);
      print("USER ABORT!!!\n");
      ts.status = STATUS_TRANSFER_FAILED;
      return;
    }
  }
  {
    std::lock_guard<std::mutex> hold(ts.transferLock);
    beginTransfer(ts);
    ts.bytesSent = 0;
    ts.receiving = ts.handshakeOn.load();
    ts.sending = true;
    // The wake key of the idle before this send (the first one after
    // start-up, when nothing was asked) would end it at once.
    dropPushedKey();
  }
  eventPost(&ts.reply.event);

  progressBegin(ts, true, fileSize);
  while (!waitKeyAvailable(progressEnabled(ts) ? PROGRESS_INTERVAL_MS : KEY_POLL_MS)) progressTick(ts);
  int key = readKeyPress();
  stopSending(ts);
  dumpClose(&ts.dumpFile);
  progressEnd(ts);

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
  if (!lastBytesLeft(ts)) {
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

}  // namespace
