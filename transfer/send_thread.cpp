#include "transfer/send_thread.h"

#include "platform/console.h"
#include "platform/thread.h"
#include "transfer/transfer_state.h"

#include <cerrno>
#include <chrono>
#include <mutex>

namespace {

TransferState& ts = transferState;

// Without handshake the file goes out in blocks this large: the bytes on
// the wire are the same, with far fewer system calls.
constexpr size_t SEND_BLOCK_BYTES = 4096;
// Time allowed for the port's output to leave after a paced message.
constexpr int PACE_DRAIN_MS = 5000;

std::atomic<int> messagePauseMs{0};

// Held while a block goes to the port and is counted, so that a command
// that has stopped the send can wait until bytesSent is what went out.
// The write gives up soon after the send is stopped, so the wait is short.
std::mutex outputLock;

enum SendEnd { SEND_DONE, SEND_FAILED, SEND_SUPERSEDED };

bool stillCurrent(uint32_t id) { return ts.transferId == id; }

// Reads the next block under the file lock; 0 at the end or when the send
// was stopped, -1 on a read error.
int readBlock(uint32_t id, uint8_t* block, size_t room, bool stopAtF7) {
  std::lock_guard<std::mutex> hold(ts.fileLock);
  if (!ts.sending || !stillCurrent(id)) return 0;
  int n = dumpRead(&ts.dumpFile, block, room, stopAtF7 ? SYSEX_END : -1);
  return n == DUMP_ERROR ? -1 : n;
}

void rewindTo(uint32_t id, uint32_t packetStart) {
  std::lock_guard<std::mutex> hold(ts.fileLock);
  if (!ts.sending || !stillCurrent(id)) return;
  if (dumpSeek(&ts.dumpFile, packetStart) == 0) ts.bytesSent = packetStart;
}

// Sends the open dump file for transfer id.
SendEnd sendFile(uint32_t id) {
  uint32_t packetStart = 0;
  uint8_t block[SEND_BLOCK_BYTES];
  while (ts.sending) {
    bool handshake = ts.handshakeOn;
    int pause = handshake ? 0 : messagePauseMs.load();
    int n = readBlock(id, block, sizeof block, handshake || pause > 0);
    if (n == 0) return SEND_DONE;
    if (n < 0) {
      print("ERROR: Can't read the file!");
      print(" Send is aborted.\n");
      ts.status = STATUS_TRANSFER_FAILED;
      return SEND_FAILED;
    }
    {
      std::lock_guard<std::mutex> hold(outputLock);
      // Stopped since the block was read: it stays unsent, so the count
      // the command reports is the count on the wire.
      if (!ts.sending || !stillCurrent(id)) return SEND_DONE;
      if (ts.bytesSent == 0) print("Sending dump to MIDI unit... Esc will abort.\n");
      ts.ackReceived = false;
      size_t written = 0;
      int err = midiWriteWhile(&ts.port, block, static_cast<size_t>(n), &ts.sending, &written);
      ts.bytesSent = ts.bytesSent + static_cast<uint32_t>(written);
      // The user stopped the send while the device was not taking bytes.
      if (err == ECANCELED && !ts.sending) return SEND_DONE;
      if (err != 0) {
        print("ERROR: Driver didn't output MIDI byte!");
        print(" Send is aborted.\n");
        ts.status = STATUS_TRANSFER_FAILED;
        return SEND_FAILED;
      }
    }
    if (block[n - 1] != SYSEX_END) continue;
    ts.messageCount = ts.messageCount + 1;
    if (!handshake) {
      if (pause > 0) {
        midiDrain(&ts.port, PACE_DRAIN_MS);
        sleepMs(pause);
      }
      continue;
    }
    int woke = eventWait(&ts.replyEvent, REPLY_TIMEOUT_MS);
    {
      std::lock_guard<std::mutex> hold(ts.transferLock);
      // A new transfer began while we waited: this one is long over.
      if (!stillCurrent(id)) return SEND_SUPERSEDED;
      if (woke == EVENT_TIMEOUT) {
        print("ERROR: Timeout while awaiting ACK!");
        print(" Send is aborted.\n");
        ts.status = STATUS_TRANSFER_FAILED;
        return SEND_FAILED;
      }
    }
    if (ts.ackReceived) {
      packetStart = ts.bytesSent;
    } else {
      rewindTo(id, packetStart);
    }
    eventReset(&ts.replyEvent);
  }
  return SEND_DONE;
}

}  // namespace

void sendThreadMain() {
  if (!ts.running) return;
  uint32_t id = 0;
  for (;;) {
    // The idle point. Its effects belong to transfer id only: when a new
    // transfer has begun meanwhile, they would end that one.
    {
      std::lock_guard<std::mutex> hold(ts.transferLock);
      if (stillCurrent(id)) {
        ts.receiving = false;
        ts.sending = false;
        pushBackKey(WAKE_KEY);
      }
    }
    eventReset(&ts.replyEvent);
    for (;;) {
      if (!ts.running) return;
      // The send command sets sending and the new id before posting.
      if (ts.sending && !stillCurrent(id)) break;
      eventWait(&ts.replyEvent, EVENT_WAIT_FOREVER);
      eventReset(&ts.replyEvent);
    }
    id = ts.transferId;
    SendEnd end = sendFile(id);
    if (end == SEND_DONE) {
      // The count is the count on the wire only once the bytes have left.
      midiDrain(&ts.port, PACE_DRAIN_MS);
    }
  }
}

void stopSending() {
  ts.receiving = false;
  ts.sending = false;
  std::lock_guard<std::mutex> file(ts.fileLock);
  std::lock_guard<std::mutex> output(outputLock);
}

void setMessagePause(int ms) { messagePauseMs = ms; }
