#include "transfer/receive_thread.h"

#include "platform/console.h"
#include "transfer/transfer_state.h"

namespace {

TransferState& ts = transferState;

bool isRealTime(uint8_t b) { return b >= 0xF8; }

void reportWriteFailure() {
  print("ERROR: Writing to the file after %u bytes!\n", static_cast<unsigned>(ts.dumpFile.written));
  ts.status = STATUS_TRANSFER_FAILED;
  ts.receiving = false;
}

void store(uint8_t b) {
  if (ts.sending) {
    uint32_t count = ts.byteCount;
    if (count >= REPLY_BUFFER_SIZE) {
      // Too long for a reply.
      ts.inPacket = false;
      ts.byteCount = 0;
      return;
    }
    ts.replyBuffer[count] = b;
    ts.byteCount = count + 1;
    return;
  }
  // Only this thread counts during a dump, and the command reads the count
  // after taking the file lock: no ordering is needed on this hot path.
  uint32_t count = ts.byteCount.load(std::memory_order_relaxed);
  if (count == 0)
    print("Receiving a SysEx dump now... Esc will abort.\nPressing any other key finishes the dump.\n");
  if (dumpWriteByte(&ts.dumpFile, b) != 0) reportWriteFailure();
  ts.byteCount.store(count + 1, std::memory_order_relaxed);
}

void evaluateReply() {
  const HandshakeProtocol* protocol = ts.protocol;
  if (matchReply(protocol->ack)) {
    ts.ackReceived = true;
    eventPost(&ts.replyEvent);
  } else if (matchReply(protocol->retry)) {
    eventPost(&ts.replyEvent);
  } else if (protocol->abort != nullptr && matchReply(protocol->abort)) {
    ts.sending = false;
    print("ERROR: MIDI unit aborted the send!\n");
    // The status is set before the send thread wakes, so the send command
    // never sees the aborted send as a success.
    ts.status = STATUS_TRANSFER_FAILED;
    ts.receiving = false;
    eventPost(&ts.replyEvent);
  }
  ts.byteCount = 0;
}

}  // namespace

void receiveByte(uint8_t b) {
  if (b < 0x80) {
    if (ts.inPacket) store(b);
  } else if (b == SYSEX_START && !ts.inPacket) {
    ts.inPacket = true;
    store(b);
  } else if (b == SYSEX_END && ts.inPacket) {
    ts.inPacket = false;
    if (ts.sending) {
      evaluateReply();
      return;
    }
    if (ts.handshakeOn) {
      // The acknowledgement goes out before the F7 reaches the file.
      sendPattern(ts.protocol.load()->ack);
      ts.packetNumber = static_cast<uint8_t>(ts.packetNumber + 1);
    }
    store(b);
    ts.messageCount = ts.messageCount + 1;
  } else if (isRealTime(b)) {
    // Clock and Active Sensing may come anywhere, even inside a message.
  } else if (ts.inPacket) {
    print("WARNING: Unexpected MIDI Status. Skipping SysEx packet!\n");
    ts.inPacket = false;
  }
}

namespace {

// The file is written out whenever the input falls quiet, so it keeps up
// with a slow dump, while a fast one is written in large blocks.
void flushWhileQuiet() {
  std::lock_guard<std::mutex> hold(ts.fileLock);
  if (ts.receiving && !ts.sending && dumpFlush(&ts.dumpFile) != 0) reportWriteFailure();
}

}  // namespace

void receiveThreadMain() {
  while (ts.running) {
    if (!midiInputPending(&ts.port) && midiReadAhead(&ts.port) == 0) flushWhileQuiet();
    uint8_t b;
    if (midiReadByte(&ts.port, &b) == 0) continue;
    if (!ts.receiving) continue;
    // One lock for all that has arrived. Checked again under it: once a
    // command has stopped reception and taken the lock, nothing more goes
    // to the file.
    std::lock_guard<std::mutex> hold(ts.fileLock);
    while (ts.receiving) {
      receiveByte(b);
      if (!midiInputPending(&ts.port)) break;
      midiReadByte(&ts.port, &b);
    }
  }
}

void stopReception() {
  ts.receiving = false;
  std::lock_guard<std::mutex> hold(ts.fileLock);
}
