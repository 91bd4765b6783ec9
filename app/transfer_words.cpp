#include "app/transfer_words.h"

#include "platform/console_output.h"
#include "platform/key_pushback.h"
#include "transfer/transfer_state.h"

namespace {

const char PORT_LOST_TEXT[] = "WARNING: The MIDI port is gone (unplugged?). Waiting for it to come back...\n";
const char PORT_BACK_TEXT[] = "The MIDI port is back.\n";

const char* sendFailureText(SendFailure why) {
  switch (why) {
    case SEND_FAILURE_READ:
      return "ERROR: Can't read the file!";
    case SEND_FAILURE_FILE_SHRANK:
      return "ERROR: The file got shorter while it was sent!";
    case SEND_FAILURE_REPLY_TIMEOUT:
      return "ERROR: Timeout while awaiting ACK!";
    case SEND_FAILURE_NO_REWIND:
      return "ERROR: Can't go back in the file to send the message again!";
    case SEND_FAILURE_NONE:
    case SEND_FAILURE_OUTPUT:
    case SEND_FAILURE_PORT_LOST:
      break;
  }
  // A lost port has words of its own (EVENT_PORT_LOST); for the send it is
  // one more output that did not go out.
  return "ERROR: Driver didn't output MIDI byte!";
}

// The handshake's word that the dump is all there, for the user at the
// menu, who still has the key to press. A one-shot receive ends there by
// itself with its completion line at once, as a script's log has always
// shown it: a key asked for there would never be read.
void sayDumpEnd(const TransferEvent& event) {
  if (event.endsByItself) return;
  const char* words = event.endWords != nullptr ? event.endWords : "The dump is over";
  if (event.packets < 0) {
    print("%s. Press a key to finish.\n", words);
  } else {
    print("%s (%lld packet%s). Press a key to finish.\n", words, static_cast<long long>(event.packets),
          event.packets == 1 ? "" : "s");
  }
}

void speak(void*, const TransferEvent& event) {
  switch (event.kind) {
    case EVENT_DUMP_BEGAN:
      print("Receiving a SysEx dump now... Esc will abort.\nPressing any other key finishes the dump.\n");
      return;
    case EVENT_MESSAGE_CUT:
      print("WARNING: Unexpected MIDI Status. Skipping SysEx packet!\n");
      return;
    case EVENT_FILE_WRITE_FAILED:
      print("ERROR: Writing to the file after %llu bytes!\n", static_cast<unsigned long long>(event.bytes));
      return;
    case EVENT_ANSWER_NOT_SENT:
      print("ERROR: Driver didn't output MIDI byte!");
      print(" Receive is aborted.\n");
      return;
    case EVENT_UNIT_ABORTED:
      print("ERROR: MIDI unit aborted the send!\n");
      return;
    case EVENT_DUMP_ABORTED:
      print("ERROR: MIDI unit aborted the dump!\n");
      return;
    case EVENT_MESSAGE_NOT_RESENT:
      print("%s", event.damage == DAMAGE_CHECKSUM
                      ? "ERROR: A message failed its checksum and was not sent again! Receive is aborted.\n"
                      : "ERROR: A message came cut short or of the wrong length and was not sent again! "
                        "Receive is aborted.\n");
      return;
    case EVENT_DUMP_END_CAME:
      sayDumpEnd(event);
      return;
    case EVENT_PORT_LOST:
      print("%s", PORT_LOST_TEXT);
      return;
    case EVENT_PORT_BACK:
      print("%s", PORT_BACK_TEXT);
      return;
    case EVENT_SEND_BEGAN:
      print("Sending dump to MIDI unit... Esc will abort.\n");
      return;
    case EVENT_SEND_FAILED:
      print("%s", sendFailureText(event.failure));
      print(" Send is aborted.\n");
      return;
    case EVENT_SEND_IDLE:
      // The command waiting for the send's end reads keys: this one wakes it.
      pushBackKey(WAKE_KEY);
      return;
    case EVENT_TRANSFER_BEGAN:
      // A wake key an earlier send pushed belongs to that send.
      dropPushedKey();
      return;
  }
}

}  // namespace

TransferEventSink transferWords() { return {speak, nullptr}; }

void sayPortChange(void*, MidiPortChange change) { print("%s", change == MIDI_PORT_LOST ? PORT_LOST_TEXT : PORT_BACK_TEXT); }
