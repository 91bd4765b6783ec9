#include "transfer/receive_thread.h"

#include "transfer/send_thread.h"
#include "transfer/sysex_classify.h"
#include "transfer/sysex_framer.h"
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

// The sum of n bytes, 16 at a time where the processor can; only its low
// bits are used.
uint32_t sumBytes(const uint8_t* p, size_t n) {
  const uint8_t* const end = p + n;
  uint32_t sum = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  __m128i sums = zero;
  while (end - p >= 16) {
    sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), zero));
    p += 16;
  }
  sum = static_cast<uint32_t>(_mm_cvtsi128_si32(sums)) + static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
#endif
  while (p < end) sum += *p++;
  return sum;
}

void report(const TransferState& ts, TransferEventKind kind) { reportTransferEvent(ts.events, {kind}); }

// The receive thread ends the receive as failed; what happened was
// reported before.
void failReceive(TransferState& ts, ReceiveFailure why) {
  ts.receiveFailure = why;
  ts.status = STATUS_TRANSFER_FAILED;
  ts.receiving = false;
}

void reportWriteFailure(TransferState& ts) {
  reportTransferEvent(ts.events, {EVENT_FILE_WRITE_FAILED, SEND_FAILURE_NONE, ts.dumpFile.written});
  failReceive(ts, RECEIVE_FAILURE_WRITE);
}

// An acknowledgement that did not leave: the instrument will not go on, so
// the dump is over. Reported once, since reception stops here.
void reportAnswerFailure(TransferState& ts, int err) {
  if (err == 0 || !ts.receiving) return;  // ECANCELED: the user ended the dump meanwhile
  report(ts, EVENT_ANSWER_NOT_SENT);
  failReceive(ts, RECEIVE_FAILURE_ANSWER);
}

// Replies are looked at while a send runs, and after a send that the user
// stopped during a reply wait, until the reply it waited for has come.
bool replyMode(const TransferState& ts) { return ts.sending || (!ts.receiving && ts.reply.lateReplyWatch); }

// Reads are looked at while a transfer runs, and for a stopped send's late
// reply.
bool listening(const TransferState& ts) { return ts.receiving || ts.reply.lateReplyWatch; }

void announceDump(TransferState& ts) {
  if (ts.framing.dumpAnnounced) return;
  report(ts, EVENT_DUMP_BEGAN);
  ts.framing.dumpAnnounced = true;
}

void writeToFile(TransferState& ts, const uint8_t* bytes, size_t n) {
  // Only this thread counts during a dump, and the command reads the count
  // after taking the file lock: no ordering is needed on this hot path.
  uint64_t count = ts.byteCount.load(std::memory_order_relaxed);
  // Under a handshake a message as short as a reply may be one, which is
  // no dump: the dump begins with the first byte past the longest reply
  // (F7 left out), or when a shorter message is kept.
  if (!ts.framing.dumpAnnounced && (!ts.handshakeOn || ts.framing.check.length + 1 > longestReplyOfAny())) announceDump(ts);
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

// `room`: the longest reply of the protocol, which no reply outgrows.
void storeReplyByte(TransferState& ts, uint8_t b, size_t room) {
  ReceiveFraming& framing = ts.framing;
  if (framing.replyLength >= room) {
    // Too long for a reply.
    framing.inPacket = false;
    framing.replyLength = 0;
    return;
  }
  framing.replyBuffer[framing.replyLength++] = b;
}

// Bytes of the current message: data bytes, or its F0 or F7.
void store(TransferState& ts, const uint8_t* bytes, size_t n, bool replies) {
  if (replies) {
    // A reply that grows too long stops being one, and so does the rest of
    // the run.
    const size_t room = longestReply(*ts.protocol.load());
    for (size_t i = 0; i < n && ts.framing.inPacket; ++i) storeReplyByte(ts, bytes[i], room);
    return;
  }
  if (ts.handshakeOn) {
    // The first bytes are kept under either handshake: the message is
    // judged by them at its F7.
    SdsReceiveCheck& check = ts.framing.check;
    if (check.length < SDS_PACKET_LENGTH)
      memcpy(check.message + check.length, bytes, std::min(n, SDS_PACKET_LENGTH - check.length));
    check.length += n;
    if (check.sums) {
      check.sum += sumBytes(bytes, n);
      check.lastByte = bytes[n - 1];
    }
  }
  writeToFile(ts, bytes, n);
}

void store(TransferState& ts, uint8_t b, bool replies) { store(ts, &b, 1, replies); }

// The start of a message: its first byte, and a fresh reply buffer.
void startMessage(TransferState& ts, bool replies) {
  ts.framing.inPacket = true;
  SdsReceiveCheck& check = ts.framing.check;
  check.length = 0;
  check.messageStart = ts.byteCount;
  // Roland checksums are known from the sum of the whole message.
  check.sums = !replies && ts.handshakeOn && !ts.protocol.load()->checksPackets;
  check.sum = 0;
  if (replies) ts.framing.replyLength = 0;
  store(ts, SYSEX_START, replies);
}

// Takes the current message out of the file again.
void takeBackMessage(TransferState& ts) {
  uint64_t start = ts.framing.check.messageStart;
  if (dumpTruncate(&ts.dumpFile, start) != 0) {
    reportWriteFailure(ts);
    return;
  }
  ts.byteCount = start;
}

// The Sample Dump packet number that follows the packet kept last.
int expectedPacket(const SdsReceiveCheck& check) { return check.lastPacket < 0 ? 0 : (check.lastPacket + 1) & 0x7F; }

// The packet number of the current message, a Sample Dump data packet:
// its own when it came that far, else the one expected.
int packetNumberOf(const SdsReceiveCheck& check) {
  return check.length > SDS_PACKET_NUMBER_BYTE ? check.message[SDS_PACKET_NUMBER_BYTE] : expectedPacket(check);
}

// The first bytes of the current message that are kept for the check.
size_t headBytes(const SdsReceiveCheck& check) { return std::min(check.length, SDS_PACKET_LENGTH); }

// A whole Roland message that carries a checksum must have it right; its
// sum (F0 taken off) and last data byte are there at the F7.
MessageDamage rolandDamage(const SdsReceiveCheck& check) {
  SysexClass c = sysexClassify(check.message, headBytes(check));
  if (!c.hasChecksum) return DAMAGE_NONE;
  const SysexChecksum verdict =
      sysexRolandChecksum(&c, check.message, headBytes(check), check.length + 1, check.sum, check.lastByte);
  return verdict == SYSEX_CHECKSUM_RIGHT ? DAMAGE_NONE : DAMAGE_CHECKSUM;
}

// How many first bytes tell a Roland message sent again from another: up
// to the end of a three-byte address, or its command when it has none.
size_t rolandResendHead(const SdsReceiveCheck& check) {
  const SysexClass c = sysexClassify(check.message, headBytes(check));
  const size_t head = c.hasChecksum ? c.sumFrom + 3 : c.commandAt != 0 ? c.commandAt + 1 : ROLAND_ADDRESS_AT + 3;
  return std::min({headBytes(check), head, ROLAND_RESEND_HEAD_BYTES});
}

// What the check makes of the current message when it is whole.
MessageDamage damageOf(SdsReceiveCheck& check, bool sampleDump) {
  if (!sampleDump) return rolandDamage(check);
  if (!sdsIsPacket(check.message, check.length)) return DAMAGE_NONE;
  if (check.length + 1 != SDS_PACKET_LENGTH) return DAMAGE_SHAPE;
  check.message[SDS_PACKET_LENGTH - 1] = SYSEX_END;
  return sdsPacketChecksumOk(check.message) ? DAMAGE_NONE : DAMAGE_CHECKSUM;
}

// Whether the current message is the one refused last, sent again: under
// the Sample Dump handshake a data packet with its number (or, should that
// number have been the damaged byte, the number expected next); under the
// Roland one a message with the same first bytes, and the same length
// when both came whole.
bool isResend(const SdsReceiveCheck& check, bool sampleDump, bool whole) {
  if (sampleDump) {
    if (!sdsIsPacket(check.message, check.length)) return false;
    const int number = packetNumberOf(check);
    return number == check.retryPacket || number == expectedPacket(check);
  }
  if (whole && check.retryLength != 0 && check.length != check.retryLength) return false;
  return memcmp(check.message, check.retryHead, std::min(check.length, check.retryHeadLength)) == 0;
}

// The message refused last did not come again: the dump cannot be whole.
// The instrument is told it is off, as Esc would.
void endNotResent(TransferState& ts) {
  SdsReceiveCheck& check = ts.framing.check;
  reportTransferEvent(ts.events, {EVENT_MESSAGE_NOT_RESENT, SEND_FAILURE_NONE, 0, check.retryDamage});
  // The receive fails whether the instrument hears this or not: there is
  // nothing more to do when it does not leave.
  const ReplyPattern* abort = ts.protocol.load()->abort;
  const int unheard = abort == nullptr ? 0 : sendPattern(ts, abort, &ts.receiving);
  (void)unheard;
  failReceive(ts, RECEIVE_FAILURE_NOT_RESENT);
}

// A message that failed the check is answered with the retry reply (a
// Sample Dump packet by its own number) and taken out of the file again;
// the next message must be the same one again.
void refuseMessage(TransferState& ts, MessageDamage damage, bool whole) {
  SdsReceiveCheck& check = ts.framing.check;
  const HandshakeProtocol* protocol = ts.protocol;
  const int number = protocol->checksPackets ? packetNumberOf(check) : -1;
  check.retryDamage = damage;
  ts.awaitingResend = true;
  check.retryPacket = number;
  check.retryLength = whole ? check.length : 0;
  check.retryHeadLength = rolandResendHead(check);
  memcpy(check.retryHead, check.message, check.retryHeadLength);
  const uint8_t named = number < 0 ? ts.packetNumber.load() : static_cast<uint8_t>(number);
  reportAnswerFailure(ts, sendNumberedPattern(ts, protocol->retry, named, &ts.receiving));
  takeBackMessage(ts);
}

// A message cut short under a handshake is no part of the dump: it is
// taken out of the file, and one the instrument's protocol can name (a
// Sample Dump data packet, a Roland message) is asked for again.
void cutHandshakedMessage(TransferState& ts) {
  SdsReceiveCheck& check = ts.framing.check;
  const bool sampleDump = ts.protocol.load()->checksPackets;
  const bool named = sampleDump ? sdsIsPacket(check.message, check.length)
                                : check.length > 1 && check.message[1] == ROLAND_ID;
  if (!named) {
    takeBackMessage(ts);
    return;
  }
  if (check.retryDamage != DAMAGE_NONE && !isResend(check, sampleDump, false)) {
    endNotResent(ts);
    return;
  }
  refuseMessage(ts, DAMAGE_SHAPE, false);
}

// A whole message kept under the Roland handshake (or any other protocol
// that checks no packets): acknowledged before its F7 reaches the file. It
// came whole and checked, so it is kept even when the acknowledgement did
// not leave.
void keepRolandMessage(TransferState& ts) {
  SdsReceiveCheck& check = ts.framing.check;
  announceDump(ts);
  reportAnswerFailure(ts, sendPattern(ts, ts.protocol.load()->ack, &ts.receiving));
  ts.packetNumber = static_cast<uint8_t>(ts.packetNumber + 1);
  const size_t kept = check.length < SDS_PACKET_LENGTH ? check.length : SDS_PACKET_LENGTH;
  dumpEndNote(&ts.dumpEnd, *ts.protocol.load(), check.message, kept, false);
  store(ts, SYSEX_END, false);
  ts.messageCount = ts.messageCount + 1;
}

// A whole message kept under the Sample Dump handshake: acknowledged before
// its F7 reaches the file, and the same packet sent again replaces the one
// kept last.
void keepSampleDumpMessage(TransferState& ts) {
  SdsReceiveCheck& check = ts.framing.check;
  const HandshakeProtocol* protocol = ts.protocol;
  const bool packet = sdsIsPacket(check.message, check.length);
  const uint8_t number = check.message[SDS_PACKET_NUMBER_BYTE];
  announceDump(ts);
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
  dumpEndNote(&ts.dumpEnd, *protocol, check.message, check.length, packet);
  check.lastPacket = packet ? number : -1;
  check.lastOffset = check.messageStart;
  if (packet) memcpy(check.lastMessage, check.message, SDS_PACKET_LENGTH);
  ts.messageCount = ts.messageCount + 1;
}

// A reply of any protocol, known by its shape alone.
const ReplyPattern* replyShape(const SdsReceiveCheck& check) {
  return check.length < SDS_PACKET_LENGTH ? anyReplyShape(check.message, check.length) : nullptr;
}

// The F7 of a message in a handshaked receive. A reply is never data and
// never answered, and the instrument's abort ends the receive as failed; a
// message that fails the check is refused; the rest is acknowledged and
// kept, once the message refused last (if any) has come again.
void endHandshakedMessage(TransferState& ts) {
  SdsReceiveCheck& check = ts.framing.check;
  const HandshakeProtocol* protocol = ts.protocol;
  const bool sampleDump = protocol->checksPackets;
  if (const ReplyPattern* reply = replyShape(check)) {
    takeBackMessage(ts);
    if (reply == protocol->abort) {
      report(ts, EVENT_DUMP_ABORTED);
      failReceive(ts, RECEIVE_FAILURE_ABORTED);
    }
    return;
  }
  if (check.sums) check.sum -= SYSEX_START;
  const MessageDamage damage = damageOf(check, sampleDump);
  if (check.retryDamage != DAMAGE_NONE && !isResend(check, sampleDump, true)) {
    endNotResent(ts);
    return;
  }
  if (damage != DAMAGE_NONE) {
    refuseMessage(ts, damage, true);
    return;
  }
  if (check.retryDamage != DAMAGE_NONE) {
    check.retryDamage = DAMAGE_NONE;
    ts.awaitingResend = false;
  }
  if (sampleDump) {
    keepSampleDumpMessage(ts);
  } else {
    keepRolandMessage(ts);
  }
}

// The instrument refuses the whole transfer: the send ends, and the status
// says so before the send thread wakes, so the send command never sees the
// aborted send as a success. Runs under the reply slot's lock.
void abortSend(void* state) {
  TransferState& ts = *static_cast<TransferState*>(state);
  ts.sending = false;
  report(ts, EVENT_UNIT_ABORTED);
  ts.status = STATUS_TRANSFER_FAILED;
  ts.receiving = false;
}

void creditReply(TransferState& ts, ReplyKind kind, int number) {
  const ReplyCredit credited = ts.reply.credit(kind, number, ts.readsTaken, ts.sending, abortSend, &ts);
  bool wake = credited.wake;
  // An ACK sends the next message at once, from this thread, when the send
  // thread has offered it (transfer/send_thread.cpp, "Handing the next
  // messages over"); the send thread sleeps on through a run of them.
  if (credited.handedOver) wake = writeHandedOver(ts);
  // Posted once the lock is let go: the send thread, spinning on the event
  // a few cores away, sees the post at once and takes the lock next, and
  // would otherwise find it still held and go to sleep on it. A post that
  // lands after the send thread has read the slot only sends it round its
  // loop once more.
  if (wake) eventPost(&ts.reply.event);
}

// The reply collected in replyBuffer, as the protocol tells it.
void evaluateReply(TransferState& ts) {
  const HandshakeProtocol* protocol = ts.protocol;
  ReceiveFraming& framing = ts.framing;
  int number = -1;
  const ReplyKind kind = classifyReply(*protocol, framing.replyBuffer, framing.replyLength, ts.modelId, &number);
  if (kind != REPLY_NONE) creditReply(ts, kind, number);
  framing.replyLength = 0;
}

// A dump this thread has ended takes nothing more from the read.
bool dumpEnded(const TransferState& ts, bool replies) {
  return !replies && ts.receiveFailure.load(std::memory_order_relaxed) != RECEIVE_FAILURE_NONE;
}

// The F7 of a message, which the framing has just closed.
void endMessage(TransferState& ts, bool replies) {
  if (replies) {
    evaluateReply(ts);
    return;
  }
  if (ts.handshakeOn) {
    endHandshakedMessage(ts);
    return;
  }
  store(ts, SYSEX_END, replies);
  ts.messageCount = ts.messageCount + 1;
}

// The product's framing walk (transfer/sysex_framer.h) with the receive's
// answers to it: outside a message only an F0 matters, a run of data bytes
// inside one goes on in one piece, and clock and Active Sensing may come
// anywhere, even inside a message. After each status byte a dump this
// thread has ended stops the walk.
struct ReceiveWalk {
  TransferState& ts;
  bool replies;

  bool start(const uint8_t*) {
    startMessage(ts, replies);
    return !dumpEnded(ts, replies);
  }
  bool data(const uint8_t* run, size_t n) {
    store(ts, run, n, replies);
    return true;
  }
  bool end(const uint8_t*) {
    endMessage(ts, replies);
    return !dumpEnded(ts, replies);
  }
  bool realTime(const uint8_t*) { return !dumpEnded(ts, replies); }
  bool cut(const uint8_t* at) {
    report(ts, EVENT_MESSAGE_CUT);
    if (!replies && ts.handshakeOn) cutHandshakedMessage(ts);
    // The F0 that cut the message starts the next one before the look.
    return *at == SYSEX_START || !dumpEnded(ts, replies);
  }
  bool outside(const uint8_t*, size_t) { return true; }
};

}  // namespace

void receiveBytes(TransferState& ts, const uint8_t* bytes, size_t n, bool replies) {
  ReceiveWalk walk{ts, replies};
  sysexFrame(ts.framing.inPacket, bytes, n, walk);
}

void takeRead(TransferState& ts, const uint8_t* bytes, size_t n) {
  // Counted before any of it is looked at: a reply slot armed after this
  // knows these bytes came before its message's last byte left.
  ts.readsTaken.fetch_add(1);
  // A read that came while nobody listens is dropped whole.
  if (!listening(ts)) return;
  // One lock for all that has arrived. Checked again under it: once a
  // command has stopped reception and taken the lock, nothing more goes
  // to the file.
  std::lock_guard<std::mutex> hold(ts.fileLock);
  if (!listening(ts)) return;
  // The mode is the one the transfer had when the lock was taken, and the
  // whole read goes the same way: its bytes had arrived before a key that
  // comes meanwhile, and they belong to the dump (or are replies) as they
  // would have a moment earlier. Nothing in it waits once reception is
  // stopped, so the command that stopped it waits only for this read.
  receiveBytes(ts, bytes, n, replyMode(ts));
}

namespace {

// A receive that writes a file: only then is there anything to flush.
bool writesFile(const TransferState& ts) { return ts.receiving && !ts.sending; }

// The file is written out whenever the input falls quiet, so it keeps up
// with a slow dump, while a fast one is written in large blocks.
void flushWhileQuiet(TransferState& ts) {
  std::lock_guard<std::mutex> hold(ts.fileLock);
  if (!writesFile(ts)) return;
  // What a FIFO has taken cannot be taken back: under a handshake a message
  // goes to it only once it has been judged at its F7.
  if (ts.dumpFile.waits && ts.framing.inPacket && ts.handshakeOn) return;
  if (dumpFlushWhile(&ts.dumpFile, &ts.receiving) != 0 && ts.receiving) reportWriteFailure(ts);
}

// A port lost during a receive ends it as a failure (EVENT_PORT_LOST then
// says so on the screen): the command then leaves no new file and an old
// file as it was, as after any failed receive. A send in a reply wait is
// woken: no reply can come. Runs under the port's lock, so it takes no
// lock of ours: the status is set before reception stops, as the command
// reads them in the other order.
void endTransferOnLostPort(TransferState& ts) {
  if (ts.receiving && !ts.sending) failReceive(ts, RECEIVE_FAILURE_PORT_LOST);
  eventPost(&ts.reply.event);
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
    takeRead(ts, bytes, n);
  }
}

void settleReception(TransferState& ts) {
  const MessageDamage damage = ts.framing.check.retryDamage;
  if (ts.status != STATUS_OK || !ts.handshakeOn || damage == DAMAGE_NONE) return;
  reportTransferEvent(ts.events, {EVENT_MESSAGE_NOT_RESENT, SEND_FAILURE_NONE, 0, damage});
  ts.receiveFailure = RECEIVE_FAILURE_NOT_RESENT;
  ts.status = STATUS_TRANSFER_FAILED;
}

void stopReception(TransferState& ts) {
  ts.receiving = false;
  std::lock_guard<std::mutex> hold(ts.fileLock);
  // From here on the command writes the file and may wait for it.
  ts.dumpFile.wanted = nullptr;
}
