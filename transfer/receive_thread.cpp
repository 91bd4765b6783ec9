#include "transfer/receive_thread.h"

#include "transfer/transfer_events.h"
#include "transfer/transfer_state.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

bool isRealTime(uint8_t b) { return b >= FIRST_REAL_TIME; }

// The first byte from p on that is not a data byte (a status byte, 0x80 and
// up), or end. Data bytes are nearly all of a dump: they are looked at 16
// at a time where the processor can, by their top bits.
const uint8_t* skipDataBytes(const uint8_t* p, const uint8_t* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const int statusBits = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (statusBits != 0) return p + __builtin_ctz(static_cast<unsigned>(statusBits));
    p += 16;
  }
#endif
  while (p < end && *p < 0x80) ++p;
  return p;
}

void report(const TransferState& ts, TransferEventKind kind) { reportTransferEvent(ts.events, {kind}); }

void reportWriteFailure(TransferState& ts) {
  reportTransferEvent(ts.events, {EVENT_FILE_WRITE_FAILED, SEND_FAILURE_NONE, ts.dumpFile.written});
  ts.status = STATUS_TRANSFER_FAILED;
  ts.receiving = false;
}

// An acknowledgement that did not leave: the instrument will not go on, so
// the dump is over. Reported once, since reception stops here.
void reportAnswerFailure(TransferState& ts, int err) {
  if (err == 0 || !ts.receiving) return;  // ECANCELED: the user ended the dump meanwhile
  report(ts, EVENT_ANSWER_NOT_SENT);
  ts.status = STATUS_TRANSFER_FAILED;
  ts.receiving = false;
}

// Replies are looked at while a send runs, and after a send that the user
// stopped during a reply wait, until the reply it waited for has come.
bool replyMode(const TransferState& ts) { return ts.sending || (!ts.receiving && ts.lateReplyWatch); }

bool sampleDumpCheck(const TransferState& ts) { return ts.handshakeOn && ts.protocol.load()->checksPackets; }

void writeToFile(TransferState& ts, const uint8_t* bytes, size_t n) {
  // Only this thread counts during a dump, and the command reads the count
  // after taking the file lock: no ordering is needed on this hot path.
  uint64_t count = ts.byteCount.load(std::memory_order_relaxed);
  if (!ts.dumpAnnounced) {
    report(ts, EVENT_DUMP_BEGAN);
    ts.dumpAnnounced = true;
  }
  // A failure is reported once, when it first comes: the file keeps
  // refusing the bytes that follow it.
  const bool failedBefore = ts.dumpFile.error != 0;
  size_t taken;
  int err = dumpWrite(&ts.dumpFile, bytes, n, &taken);
  if (err == ECANCELED) {
    // The user ended the dump while the file stalled: what it did not take
    // is not counted.
    ts.byteCount.store(count + taken, std::memory_order_relaxed);
    return;
  }
  if (err != 0 && !failedBefore) reportWriteFailure(ts);
  ts.byteCount.store(count + n, std::memory_order_relaxed);
}

void storeReplyByte(TransferState& ts, uint8_t b) {
  uint64_t count = ts.byteCount;
  if (count >= REPLY_BUFFER_SIZE) {
    // Too long for a reply.
    ts.inPacket = false;
    ts.byteCount = 0;
    return;
  }
  ts.replyBuffer[count] = b;
  ts.byteCount = count + 1;
}

// Bytes of the current message: data bytes, or its F0 or F7.
void store(TransferState& ts, const uint8_t* bytes, size_t n, bool replies) {
  if (replies) {
    // A reply that grows too long stops being one, and so does the rest of
    // the run.
    for (size_t i = 0; i < n && ts.inPacket; ++i) storeReplyByte(ts, bytes[i]);
    return;
  }
  if (ts.handshakeOn) {
    // The first bytes are kept under either handshake: the Roland EOD and
    // the Sample Dump header and packets are told by them.
    SdsReceiveCheck& check = ts.sdsCheck;
    if (check.length < SDS_PACKET_LENGTH)
      memcpy(check.message + check.length, bytes, std::min(n, SDS_PACKET_LENGTH - check.length));
    check.length += n;
  }
  writeToFile(ts, bytes, n);
}

void store(TransferState& ts, uint8_t b, bool replies) { store(ts, &b, 1, replies); }

// The start of a message: its first byte, and a fresh reply buffer.
void startMessage(TransferState& ts, bool replies) {
  ts.inPacket = true;
  ts.sdsCheck.length = 0;
  ts.sdsCheck.messageStart = ts.byteCount;
  if (replies) ts.byteCount = 0;
  store(ts, SYSEX_START, replies);
}

// Takes the current message out of the file again.
void takeBackMessage(TransferState& ts) {
  uint64_t start = ts.sdsCheck.messageStart;
  if (dumpTruncate(&ts.dumpFile, start) != 0) {
    reportWriteFailure(ts);
    return;
  }
  ts.byteCount = start;
}

// The F7 of a message under the Sample Dump handshake. A data packet with
// a wrong checksum is answered NAK, naming its own number, and taken out
// again; the same packet sent again replaces the one kept last.
void endSampleDumpMessage(TransferState& ts) {
  SdsReceiveCheck& check = ts.sdsCheck;
  const HandshakeProtocol* protocol = ts.protocol;
  bool packet = check.length + 1 == SDS_PACKET_LENGTH && sdsIsPacket(check.message, check.length);
  if (packet) check.message[SDS_PACKET_LENGTH - 1] = SYSEX_END;
  uint8_t number = check.message[SDS_PACKET_NUMBER_BYTE];
  if (packet && !sdsPacketChecksumOk(check.message)) {
    reportAnswerFailure(ts, sendNumberedPattern(ts, protocol->retry, number, &ts.receiving));
    takeBackMessage(ts);
    return;
  }
  // The acknowledgement goes out before the F7 reaches the file. The message
  // came whole, so it is kept even when the acknowledgement did not leave.
  reportAnswerFailure(ts, sendPattern(ts, protocol->ack, &ts.receiving));
  ts.packetNumber = static_cast<uint8_t>(ts.packetNumber + 1);
  if (packet && check.lastPacket == number) {
    takeBackMessage(ts);
    // The same bytes again (the usual resend) leave the file as it is, so a
    // FIFO that has taken the packet already is no obstacle.
    bool same = memcmp(check.lastMessage, check.message, SDS_PACKET_LENGTH) == 0;
    if (!same && ts.status == STATUS_OK &&
        dumpOverwrite(&ts.dumpFile, check.lastOffset, check.message, SDS_PACKET_LENGTH) != 0)
      reportWriteFailure(ts);
    if (!same) memcpy(check.lastMessage, check.message, SDS_PACKET_LENGTH);
    return;
  }
  store(ts, SYSEX_END, false);
  dumpEndNote(&ts.dumpEnd, check.message, check.length, packet);
  check.lastPacket = packet ? number : -1;
  check.lastOffset = check.messageStart;
  if (packet) memcpy(check.lastMessage, check.message, SDS_PACKET_LENGTH);
  ts.messageCount = ts.messageCount + 1;
}

// Credits a recognised reply, carrying packet number `number` (-1: none),
// to the message it answers, if any.
void creditReply(TransferState& ts, ReplyKind kind, int number) {
  std::lock_guard<std::mutex> hold(ts.replyLock);
  ReplySlot& slot = ts.reply;
  // The answer to the message before, said again, or any reply read before
  // this message's last byte went out: it must not settle this one. An
  // abort is never passed over, whatever its number or time.
  if (kind != REPLY_ABORT &&
      ((number >= 0 && number == slot.duplicateNumber) || ts.readsTaken <= slot.armedAfterRead))
    return;
  if (slot.lateReplyDue && kind == REPLY_WAIT) {
    // The instrument is still busy with the stopped send's message: its
    // answer is still to come, so the next send waits on from here.
    auto busy = std::chrono::steady_clock::now() + std::chrono::milliseconds(LATE_REPLY_SETTLE_MS);
    if (busy > slot.settleUntil) slot.settleUntil = busy;
    eventPost(&ts.replyEvent);
    return;
  }
  if (slot.lateReplyDue) {
    // The late reply of a stopped send has come: it answers the message
    // that send waited for, and the next send may go.
    slot.lateReplyDue = false;
    ts.lateReplyWatch = false;
    if (slot.awaited != 0 && slot.kind == REPLY_NONE) {
      slot.kind = kind;
      slot.number = number;
    }
    eventPost(&ts.replyEvent);
    return;
  }
  if (!ts.sending) return;
  if (kind == REPLY_ABORT) {
    // The instrument refuses the whole transfer, whatever it was waiting for.
    ts.sending = false;
    report(ts, EVENT_UNIT_ABORTED);
    // The status is set before the send thread wakes, so the send command
    // never sees the aborted send as a success.
    ts.status = STATUS_TRANSFER_FAILED;
    ts.receiving = false;
    slot.kind = REPLY_ABORT;
    eventPost(&ts.replyEvent);
    return;
  }
  // A reply with no message awaiting it, or a second one, answers nothing.
  if (slot.awaited == 0 || (slot.kind != REPLY_NONE && slot.kind != REPLY_WAIT)) return;
  slot.kind = kind;
  slot.number = number;
  if (kind == REPLY_ACK) ts.ackReceived = true;
  eventPost(&ts.replyEvent);
}

// The packet number a reply of the pattern's shape carries, or -1.
int replyNumber(const TransferState& ts, const ReplyPattern* pattern) {
  const int at = replyNumberAt(pattern);
  return at < 0 ? -1 : static_cast<int>(ts.replyBuffer[at].load());
}

void credit(TransferState& ts, ReplyKind kind, const ReplyPattern* pattern) {
  creditReply(ts, kind, replyNumber(ts, pattern));
}

void evaluateReply(TransferState& ts) {
  const HandshakeProtocol* protocol = ts.protocol;
  if (matchReply(ts, protocol->ack)) {
    credit(ts, REPLY_ACK, protocol->ack);
  } else if (matchReply(ts, protocol->retry)) {
    credit(ts, REPLY_RETRY, protocol->retry);
  } else if (protocol->abort != nullptr && matchReply(ts, protocol->abort)) {
    credit(ts, REPLY_ABORT, protocol->abort);
  } else if (protocol->wait != nullptr && matchReply(ts, protocol->wait)) {
    credit(ts, REPLY_WAIT, protocol->wait);
  }
  ts.byteCount = 0;
}

// A status byte (0x80 and up), which may start, end or cut a message.
void frameStatus(TransferState& ts, uint8_t b, bool replies) {
  if (b == SYSEX_START) {
    if (ts.inPacket) {
      // The message is cut, and the F0 that cut it starts the next one.
      report(ts, EVENT_MESSAGE_CUT);
    }
    startMessage(ts, replies);
  } else if (b == SYSEX_END && ts.inPacket) {
    ts.inPacket = false;
    if (replies) {
      evaluateReply(ts);
      return;
    }
    if (sampleDumpCheck(ts)) {
      endSampleDumpMessage(ts);
      return;
    }
    if (ts.handshakeOn) {
      // The acknowledgement goes out before the F7 reaches the file. The
      // message came whole, so it is kept even when that did not leave.
      reportAnswerFailure(ts, sendPattern(ts, ts.protocol.load()->ack, &ts.receiving));
      ts.packetNumber = static_cast<uint8_t>(ts.packetNumber + 1);
      const size_t kept = ts.sdsCheck.length < SDS_PACKET_LENGTH ? ts.sdsCheck.length : SDS_PACKET_LENGTH;
      dumpEndNote(&ts.dumpEnd, ts.sdsCheck.message, kept, false);
    }
    store(ts, b, replies);
    ts.messageCount = ts.messageCount + 1;
  } else if (isRealTime(b)) {
    // Clock and Active Sensing may come anywhere, even inside a message.
  } else if (ts.inPacket) {
    report(ts, EVENT_MESSAGE_CUT);
    ts.inPacket = false;
  }
}

}  // namespace

void receiveBytes(TransferState& ts, const uint8_t* bytes, size_t n, bool replies) {
  const uint8_t* p = bytes;
  const uint8_t* const end = bytes + n;
  while (p < end) {
    if (!ts.inPacket) {
      // Outside a message only an F0 matters.
      p = static_cast<const uint8_t*>(memchr(p, SYSEX_START, static_cast<size_t>(end - p)));
      if (p == nullptr) return;
    } else {
      // Inside one, a run of data bytes goes on in one piece.
      const uint8_t* run = p;
      p = skipDataBytes(p, end);
      if (p > run) store(ts, run, static_cast<size_t>(p - run), replies);
      if (p == end) return;
    }
    frameStatus(ts, *p++, replies);
  }
}

void receiveByte(TransferState& ts, uint8_t b) {
  ts.readsTaken = ts.readsTaken + 1;
  receiveBytes(ts, &b, 1, replyMode(ts));
}

namespace {

// A receive that writes a file: only then is there anything to flush.
bool writesFile(const TransferState& ts) { return ts.receiving && !ts.sending; }

// The file is written out whenever the input falls quiet, so it keeps up
// with a slow dump, while a fast one is written in large blocks.
void flushWhileQuiet(TransferState& ts) {
  std::lock_guard<std::mutex> hold(ts.fileLock);
  if (!writesFile(ts)) return;
  // What a FIFO has taken cannot be taken back: a Sample Dump packet goes
  // to it only once its checksum is known.
  if (ts.dumpFile.waits && ts.inPacket && sampleDumpCheck(ts)) return;
  if (dumpFlushWhile(&ts.dumpFile, &ts.receiving) != 0 && ts.receiving) reportWriteFailure(ts);
}

bool listening(const TransferState& ts) { return ts.receiving || ts.lateReplyWatch; }

// A port lost during a receive ends it as a failure (EVENT_PORT_LOST then
// says so on the screen): the user's key then ends the command, which keeps a new
// file's bytes and leaves an old file as it was. A send in a reply wait is
// woken: no reply can come. Runs under the port's lock, so it takes no
// lock of ours: the status is set before reception stops, as the command
// reads them in the other order.
void endTransferOnLostPort(TransferState& ts) {
  if (ts.receiving && !ts.sending) {
    ts.status = STATUS_TRANSFER_FAILED;
    ts.receiving = false;
  }
  eventPost(&ts.replyEvent);
}

void watchPort(void* state, MidiPortChange change) {
  TransferState& ts = *static_cast<TransferState*>(state);
  if (change == MIDI_PORT_LOST) endTransferOnLostPort(ts);
  report(ts, change == MIDI_PORT_LOST ? EVENT_PORT_LOST : EVENT_PORT_BACK);
}

}  // namespace

void receiveThreadMain(TransferState& ts) {
  midiWatch(&ts.port, watchPort, &ts);
  while (ts.running) {
    if (!midiInputPending(&ts.port) && writesFile(ts) && midiReadAhead(&ts.port) == 0) flushWhileQuiet(ts);
    if (midiWaitInput(&ts.port) == 0) continue;
    const uint8_t* bytes;
    const size_t n = midiTakeInput(&ts.port, &bytes);
    // Counted before any of it is looked at: a reply slot armed after this
    // knows these bytes came before its message's last byte left.
    ts.readsTaken.fetch_add(1);
    // A read that came while nobody listens is dropped whole.
    if (!listening(ts)) continue;
    // One lock for all that has arrived. Checked again under it: once a
    // command has stopped reception and taken the lock, nothing more goes
    // to the file.
    std::lock_guard<std::mutex> hold(ts.fileLock);
    if (!listening(ts)) continue;
    // The mode is the one the transfer had when the lock was taken, and the
    // whole read goes the same way: its bytes had arrived before a key that
    // comes meanwhile, and they belong to the dump (or are replies) as they
    // would have a moment earlier. Nothing in it waits once reception is
    // stopped, so the command that stopped it waits only for this read.
    receiveBytes(ts, bytes, n, replyMode(ts));
  }
}

void stopReception(TransferState& ts) {
  ts.receiving = false;
  std::lock_guard<std::mutex> hold(ts.fileLock);
  // From here on the command writes the file and may wait for it.
  ts.dumpFile.wanted = nullptr;
}
