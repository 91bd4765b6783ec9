// R: receive a dump into a file.
#include "app/commands.h"
#include "app/dump_request.h"
#include "app/one_shot.h"
#include "app/port_list.h"
#include "app/line_input.h"
#include "app/progress.h"
#include "app/target_file.h"
#include "platform/console.h"
#include "platform/file_search.h"
#include "platform/key_decoder.h"
#include "platform/thread.h"
#include "transfer/receive_thread.h"
#include "transfer/send_thread.h"
#include "transfer/transfer_state.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

using Clock = std::chrono::steady_clock;

// A wave number line is read whole, however long, to give one value.
constexpr size_t WAVE_LINE_CAPACITY = 1 << 20;

// Standard error, after what standard output has so far: the file and the
// system's reason beside the dialog's own message.
void explainOnStderr(const std::string& name, int err) {
  if (err == 0) return;
  flush();
  fprintf(stderr, "pellorin: %s: %s\n", name.c_str(), strerror(err));
}

// With a quiet time, a receive that gets no SysEx byte at all gives up
// after this long at least, so an unattended run never waits forever for
// an instrument that is off or not connected, yet one that a user must
// walk over to still has time.
constexpr int NO_DUMP_MIN_SECONDS = 30;

enum OverwriteAnswer { OVERWRITE_YES, OVERWRITE_NO, OVERWRITE_UNANSWERED };

OverwriteAnswer askOverwrite() {
  print("File already exists. Overwrite?\n");
  for (;;) {
    int key = toUpperKey(readTypedKeyPress());
    if (key == 'Y') return OVERWRITE_YES;
    if (key == 'N') return OVERWRITE_NO;
    // The input ended: the file is safe, but nobody said no.
    if (key == KEY_ESC && inputEnded()) return OVERWRITE_UNANSWERED;
  }
}

// A name without wildcards names its file, hidden or not; a pattern asks
// only when it matches a normal file, which a hidden one never is.
bool namesExistingFile(const std::string& name) {
  if (isFilePattern(name.c_str())) return normalFileMatches(name.c_str());
  struct stat st;
  return stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Waits for the key that ends the dump, showing progress and ending by
// itself after the quiet time when those are asked for. A time-out ends
// the dump as a key other than Esc would, and so does the receive thread's
// end of the receive as failed (the instrument called it off, the port
// went). A receive named on the command line (oneShot) also ends there
// without a quiet time, and where the handshake says the dump is over; the
// end of a script's input does not end it.
int waitForEndOfDump(TransferState& ts, bool oneShot) {
  const int quietEndSeconds = ts.run->quietEndSeconds;
  if (quietEndSeconds == 0 && !progressEnabled(ts) && !oneShot) return readTypedKeyPress();
  const auto quietLimit = std::chrono::seconds(quietEndSeconds);
  const auto nothingLimit = std::chrono::seconds(std::max(quietEndSeconds, NO_DUMP_MIN_SECONDS));
  uint64_t lastCount = 0;
  const Clock::time_point start = Clock::now();
  Clock::time_point lastChange = start;
  progressBegin(ts, false, 0);
  for (;;) {
    progressTick(ts);
    if (inputEnded()) {
      // A script's input has run out: with a quiet time the dump ends by
      // itself, without one this is the Esc it always was.
      if (quietEndSeconds == 0 && !oneShot) return KEY_ESC;
      sleepWatchingOutput(PROGRESS_INTERVAL_MS);
    } else if (waitKeyAvailable(PROGRESS_INTERVAL_MS, true)) {
      return readTypedKeyPress();
    }
    if (oneShot && ts.handshakeOn && dumpEndReached(&ts.dumpEnd)) return '\r';
    // With no one to press the key (or a quiet time that would only wait
    // for nothing), a receive the receive thread has ended goes no further.
    if ((oneShot || quietEndSeconds > 0) && !ts.receiving && ts.status != STATUS_OK) return '\r';
    uint64_t count = ts.byteCount;
    if (count != lastCount) {
      lastCount = count;
      lastChange = Clock::now();
    }
    // A message refused by the check that is not sent again within the
    // time a sender gets to answer leaves a dump that can no longer be
    // whole: with no quiet time to end it, a one-shot receive ends here.
    if (oneShot && quietEndSeconds == 0 && ts.awaitingResend &&
        Clock::now() - lastChange >= std::chrono::milliseconds(REPLY_TIMEOUT_MS))
      return '\r';
    if (quietEndSeconds == 0) continue;
    if (count > 0 && Clock::now() - lastChange >= quietLimit) return '\r';
    if (count == 0 && Clock::now() - start >= nothingLimit) return '\r';
  }
}

// The abort message goes out at once or not at all: Esc answers at once
// even when the instrument has stopped reading.
constexpr int ABORT_WRITE_STALL_MS = 200;

int sendAbortMessage(TransferState& ts, const ReplyPattern* abort) {
  uint8_t message[REPLY_MAX_BYTES];
  patternMessage(ts, abort, ts.packetNumber, message);
  return midiWriteWithin(&ts.port, message, abort->length, ABORT_WRITE_STALL_MS);
}

// The instrument never heard the request: no dump will come.
const char* const REQUEST_NOT_SENT = "ERROR: Driver didn't output MIDI byte! Receive is aborted.\n";

// The target did not open: the dialog's message, and on standard error
// the name and the system's reason.
void refuseTarget(TransferState& ts, const std::string& name, int err) {
  print("ERROR: Can't open file!\n");
  explainOnStderr(name, err);
  ts.status = STATUS_TRANSFER_FAILED;
}

// Every end of a receive that has no dump to keep: the receive thread
// takes no more bytes, nothing this receive made is left, and message
// (when there is one) says why.
void endWithoutDump(TransferState& ts, TargetFile* target, const char* message) {
  stopReception(ts);
  targetDiscard(target);
  if (message != nullptr) print("%s", message);
  ts.status = STATUS_TRANSFER_FAILED;
}

// Esc: the instrument is told, where its protocol has a way to, that the
// dump is off.
void endAborted(TransferState& ts, TargetFile* target) {
  dumpClose(target->file);
  const HandshakeProtocol* protocol = ts.protocol;
  if (ts.handshakeOn && protocol->abort != nullptr && sendAbortMessage(ts, protocol->abort) != 0)
    print("ERROR: Driver didn't output MIDI byte!\n");
  endWithoutDump(ts, target, "USER ABORT!!!\n");
}

// The dump is all there but the file did not take it (the final flush,
// sync, close or rename failed).
void endWithWriteError(TransferState& ts) {
  print("ERROR: Writing to the file after %llu bytes!\n", static_cast<unsigned long long>(ts.dumpFile.written));
  ts.status = STATUS_TRANSFER_FAILED;
}

// The receive once the name is known; `shown` is the name as the
// completion message gives it, empty for a file the user did not name
// (a WAV file's Sample Dump on its way to the conversion).
void receiveInto(TransferState& ts, const std::string& name, const std::string& shown, bool oneShot) {
  TargetFile target;
  if (!targetOpen(&target, &ts.dumpFile, name, oneShot)) return refuseTarget(ts, name, target.error);
  {
    std::lock_guard<std::mutex> hold(ts.transferLock);
    beginTransfer(ts);
    // A one-shot ends at the dump's end (waitForEndOfDump); the menu waits for a key.
    dumpEndReset(&ts.dumpEnd, &ts.events, oneShot);
    ts.packetNumber = 0;
    // A reply a stopped send still waited for is no longer looked for.
    ts.reply.forgetLateReply();
    // A FIFO whose reader stops reading holds the receive only while it runs.
    ts.dumpFile.wanted = &ts.receiving;
    ts.receiving = true;
  }

  const HandshakeProtocol& protocol = *ts.protocol.load();
  // A key typed while a paced request goes out ends the receive at once,
  // as it would a moment later: the rest of the request stays unsent.
  int requestKey = -1;
  if (ts.handshakeOn && protocol.dumpRequest != nullptr) {
    print("%s", protocol.dumpRequest->prompt);
    flush();
    std::string wave;
    int got = readLine(&wave, WAVE_LINE_CAPACITY);
    if (oneShot && !inputIsTerminal()) {
      // A script's answer goes into the log as a typed one would show;
      // with none the dump of the first wave is asked for, as Enter would.
      if (got == LINE_END) wave.clear();
      print("%s\n", wave.c_str());
      got = LINE_OK;
      stopReadingInput();
    }
    if (got == LINE_END) return endWithoutDump(ts, &target, nullptr);
    uint8_t request[DUMP_REQUEST_MAX_BYTES];
    const size_t requestBytes =
        dumpRequestMessage(protocol, typedNumber(wave, protocol.dumpRequest->modulus), request, sizeof request);
    print("Sending DUMP REQUEST. When the dump is finished, press\n");
    print("any computer key (except Esc, which aborts).\n");
    // A request of the user's goes first, so that it can set up what the
    // instrument's own dump request then fetches.
    if (sendDumpRequest(ts, true, &requestKey) != 0 ||
        (requestKey < 0 && midiWrite(&ts.port, request, requestBytes) != 0))
      return endWithoutDump(ts, &target, REQUEST_NOT_SENT);
  } else {
    print("Go to your MIDI unit, and start a SYSEX dump now. When the dump is finished,.\n");
    print("press any computer key (except Esc, which aborts). I'm waiting...\n");
    if (sendDumpRequest(ts, true, &requestKey) != 0) return endWithoutDump(ts, &target, REQUEST_NOT_SENT);
  }

  int key = requestKey >= 0 ? requestKey : waitForEndOfDump(ts, oneShot);
  stopReception(ts);
  progressEnd(ts);

  if (key == KEY_ESC) return endAborted(ts, &target);
  settleReception(ts);
  // The receive failed, as the screen has said. An old file is left as it
  // was; a new one keeps what it took only when the file itself failed,
  // and is removed after any other failure (a lost port, the instrument's
  // abort, a message that did not come again).
  if (ts.status != STATUS_OK) {
    const uint8_t why = ts.receiveFailure;
    return why == RECEIVE_FAILURE_WRITE || why == RECEIVE_FAILURE_NONE ? targetKeepWritten(&target)
                                                                       : targetDiscard(&target);
  }
  if (ts.byteCount == 0) return endWithoutDump(ts, &target, "ERROR: No Sysex packets received!\n");
  if (!targetCommit(&target)) return endWithWriteError(ts);
  if (shown.empty())
    print("Received complete. %lu bytes received.\n", static_cast<unsigned long>(ts.byteCount.load()));
  else
    print("Received complete. %lu bytes written to file %s.\n", static_cast<unsigned long>(ts.byteCount.load()),
          shown.c_str());
}

}  // namespace

void receiveDump(TransferState& ts) {
  if (!portCarriesTransfer(ts, true)) return;
  std::string name, line;
  if (!askFileName("\nEnter the filename to save as: ", &name, &line)) return;
  if (!name.empty() && namesExistingFile(name)) {
    const OverwriteAnswer answer = askOverwrite();
    if (answer == OVERWRITE_NO) return;
    if (answer == OVERWRITE_UNANSWERED) {
      // The receive asked for did not happen; a script must not read that
      // as success.
      flush();
      fprintf(stderr, "pellorin: %s: the input ended before the overwrite question was answered; nothing was "
              "received\n", name.c_str());
      ts.status = STATUS_TRANSFER_FAILED;
      return;
    }
  }
  receiveInto(ts, name, line, false);
}

void receiveOneShot(TransferState& ts, const std::string& name, const std::string& into) {
  if (!portCarriesTransfer(ts, true)) return;
  // As if typed: the log shows the dialog with its answer.
  print("\nEnter the filename to save as: %s\n", name.c_str());
  // Without a wave number to ask for, a script's input is not a user's keys.
  if (!inputIsTerminal() && !(ts.handshakeOn && ts.protocol.load()->dumpRequest != nullptr)) stopReadingInput();
  if (into.empty()) receiveInto(ts, name, name, true);
  else receiveInto(ts, into, std::string(), true);
}
