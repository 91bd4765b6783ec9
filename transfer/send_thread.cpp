#include "transfer/send_thread.h"

#include "platform/thread.h"
#include "transfer/transfer_events.h"
#include "transfer/transfer_state.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <sys/stat.h>

namespace {

using Clock = std::chrono::steady_clock;

// Without handshake the file goes out in blocks this large: the bytes on
// the wire are the same, with far fewer system calls.
constexpr size_t SEND_BLOCK_BYTES = 4096;
// Time allowed for the port's output to leave after a paced message.
constexpr int PACE_DRAIN_MS = 5000;
// How often a pause between messages looks whether the send was stopped.
constexpr int STOP_CHECK_MS = 20;
// A reply wait looks for the reply this long before it sleeps: an
// instrument close by (a USB one, a program) answers within it, and is
// then answered without the scheduler's delay in waking the thread.
constexpr int REPLY_SPIN_US = 100;

enum SendEnd { SEND_DONE, SEND_FAILED, SEND_SUPERSEDED };
// WAIT_HANDED: a run of messages handed over to the receive thread is over
// (see "Handing the next messages over"); its last message awaits its reply.
enum WaitEnd { WAIT_ACK, WAIT_RETRY, WAIT_ABORT, WAIT_TIMEOUT, WAIT_SUPERSEDED, WAIT_PORT_LOST, WAIT_HANDED };

bool stillCurrent(const TransferState& ts, uint32_t id) { return ts.transferId == id; }

void failSend(TransferState& ts, SendFailure why) {
  reportTransferEvent(ts.events, {EVENT_SEND_FAILED, why});
  ts.status = STATUS_TRANSFER_FAILED;
}

// Reads the next block under the file lock; 0 at the end or when the send
// was stopped, -1 on a read error. A FIFO whose writer is slow is waited
// for only while the send runs, so stopping it never waits on the writer.
int readBlock(TransferState& ts, uint32_t id, uint8_t* block, size_t room, bool stopAtF7, bool* stopped) {
  std::lock_guard<std::mutex> hold(ts.fileLock);
  *stopped = !ts.sending || !stillCurrent(ts, id);
  if (*stopped) return 0;
  int n = dumpReadWhile(&ts.dumpFile, block, room, stopAtF7 ? SYSEX_END : -1, &ts.sending);
  if (n == DUMP_CANCELLED) {
    *stopped = true;
    return 0;
  }
  return n < 0 ? -1 : n;
}

// Returns false when the file cannot go back (a pipe past its buffer).
bool rewindTo(TransferState& ts, uint32_t id, uint64_t packetStart) {
  std::lock_guard<std::mutex> hold(ts.fileLock);
  if (!ts.sending || !stillCurrent(ts, id)) return true;
  if (dumpSeek(&ts.dumpFile, packetStart) != 0) return false;
  ts.bytesSent = packetStart;
  return true;
}

// The size of a regular file when the send begins, or -1. Looked at only
// while the send runs: once stopped, the command closes the file.
int64_t regularFileSize(TransferState& ts, uint32_t id) {
  std::lock_guard<std::mutex> hold(ts.fileLock);
  struct stat st;
  if (!ts.sending || !stillCurrent(ts, id)) return -1;
  if (fstat(ts.dumpFile.fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Which replies repeat the answer to the message before. Sample Dump
// replies carry the packet number, and an instrument may answer a packet
// twice: the second ACK, coming once the next packet has gone, must not
// be taken for that packet's answer, or a NAK to it then brings the wrong
// packet again and it never arrives. Instruments that number their replies
// wrongly must still be answered, so the rule is narrow: a reply is passed
// over only when it carries the number of the message answered just
// before, that number is not the current message's, and the instrument
// has shown that it numbers its replies (the last two packets answered,
// with different numbers, were each answered with their own number; one
// answer with another number withdraws that). Any other reply counts: one
// numbered as the message just sent, as the next, or anyhow else. Messages
// without a number (a Sample Dump header, any Roland message) end the
// chain: the reply after one is never passed over.
struct ReplyNumbering {
  int previous = -1;            // number of the message answered just before
  bool previousOwnNumber = false;  // its answer carried that number
  bool numbersReplies = false;  // the instrument numbers its replies by packet
};

// The number a reply to a message numbered `number` must not carry.
int duplicateNumberFor(const ReplyNumbering& numbering, int number) {
  if (!numbering.numbersReplies || numbering.previous < 0 || numbering.previous == number) return -1;
  return numbering.previous;
}

// Message `number` (-1: none) was settled by a reply carrying `replied`.
void noteAnswer(ReplyNumbering* numbering, int number, int replied) {
  if (number < 0) {
    numbering->previous = -1;
    numbering->previousOwnNumber = false;
    return;
  }
  const bool own = replied == number;
  if (!own) {
    numbering->numbersReplies = false;
  } else if (numbering->previousOwnNumber && numbering->previous != number) {
    numbering->numbersReplies = true;
  }
  numbering->previous = number;
  numbering->previousOwnNumber = own;
}

// The number of a message whose first block is block[0..n), under the
// protocol; -1 when it has none.
int messageNumberOf(const HandshakeProtocol* protocol, const uint8_t* block, size_t n) {
  return protocol->messageNumber == nullptr ? -1 : protocol->messageNumber(block, n);
}

// The reply of message `serial` counts from here on; one carrying
// `duplicate` (-1: none) is passed over.
void armReply(TransferState& ts, uint64_t serial, int duplicate) { ts.reply.arm(serial, duplicate, ts.readsTaken); }

int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the reply credited to message `serial`; *number gets the
// packet number it carried. Wake-ups that carry no reply for it (the start
// of a send, a stop, a reply to nothing) do not count. After a WAIT the
// instrument is busy with the message and will answer it when done: the
// wait has no time-out any more, and lasts until that answer, a new
// transfer, the program's end or a lost port. The user's key ends the
// send at once all the same (the command does not wait for this thread);
// this wait goes on only to catch the late answer.
//
// With the next message offered (see "Handing the next message over") the
// wait does not spin: the next message leaves without this thread, which
// only has to be back before the reply after it, and a spin would take a
// processor that the round trip may need.
WaitEnd awaitReply(TransferState& ts, uint32_t id, uint64_t serial, int* number, bool offered) {
  const Clock::time_point begin = Clock::now();
  bool held = false;
  for (;;) {
    eventReset(&ts.reply.event);
    const ReplyLook found = ts.reply.look(serial, offered);
    if (found.handedDone) return WAIT_HANDED;
    const ReplyKind kind = found.kind;
    const bool busy = found.busy;
    if (kind == REPLY_WAIT) held = true;
    if (kind != REPLY_NONE && kind != REPLY_WAIT) *number = found.number;
    // Each message handed over has the whole reply time from its own write.
    const Clock::time_point deadline = std::max(begin, found.armedAt) + std::chrono::milliseconds(REPLY_TIMEOUT_MS);
    if (kind == REPLY_ACK) return WAIT_ACK;
    if (kind == REPLY_RETRY) return WAIT_RETRY;
    if (kind == REPLY_ABORT) return WAIT_ABORT;
    if (busy) {
      // One write call that does not block; looked at again soon after.
      eventWaitSpinning(&ts.reply.event, REPLY_SPIN_US, 1);
      continue;
    }
    // A new transfer, or the program's end, makes this wait pointless.
    if (!stillCurrent(ts, id) || !ts.running) return WAIT_SUPERSEDED;
    // So does a port that is gone: the reply cannot come.
    if (midiLost(&ts.port)) {
      ts.reply.forgetAwaited();
      return WAIT_PORT_LOST;
    }
    const int left = held ? EVENT_WAIT_FOREVER : msUntil(deadline);
    if (left == 0) {
      if (!ts.reply.timeOut(offered, begin)) continue;
      return WAIT_TIMEOUT;
    }
    eventWaitSpinning(&ts.reply.event, offered ? 0 : REPLY_SPIN_US, left);
  }
}

// A send stopped during a reply wait may still get that reply: the new
// send begins once it came, or once the settle time has passed. False when
// this send was stopped meanwhile.
bool letLateReplySettle(TransferState& ts, uint32_t id) {
  for (;;) {
    eventReset(&ts.reply.event);
    const int left = ts.reply.lateReplyLeftMs();
    if (left == 0) return true;
    if (!ts.sending || !stillCurrent(ts, id) || !ts.running) return false;
    eventWait(&ts.reply.event, left);
  }
}

// The pause after a paced message; a stop ends it at once.
void pauseWhileSending(const TransferState& ts, int ms) {
  Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
  for (int left = ms; left > 0 && ts.sending; left = msUntil(until)) sleepMs(std::min(left, STOP_CHECK_MS));
}

// Writes one message that awaits a reply. The reply slot is armed just
// before the call that hands the device the message's last byte, so a
// reply that came before can never count for it. Usually the device takes
// the whole message in that one call, and the instrument gets it in one
// piece; when it takes only part, the slot is armed again before the call
// that carries the last byte. Each call looks at `sending` after the slot
// was armed: a stop that came before the arming finds no reply awaited
// (stopSending), so the message must then not go out.
// The rest of such a message, once the first call took `written` bytes
// and said `err`.
int finishAwaitingReply(TransferState& ts, const uint8_t* block, size_t n, uint64_t serial, int duplicate,
                        size_t written, int err) {
  if (written == n) return err;
  const size_t head = n - 1;
  if (err == 0 && written < head) {
    size_t more = 0;
    err = midiWriteWhile(&ts.port, block + written, head - written, &ts.sending, &more);
    ts.bytesSent = ts.bytesSent + more;
  }
  if (err == 0) {
    armReply(ts, serial, duplicate);
    err = midiWriteWhile(&ts.port, block + head, 1, &ts.sending, &written);
    ts.bytesSent = ts.bytesSent + written;
    if (written == 1) return err;
  }
  ts.reply.disarmUnsent(serial);
  return err;
}

int writeAwaitingReply(TransferState& ts, const uint8_t* block, size_t n, uint64_t serial, int duplicate) {
  armReply(ts, serial, duplicate);
  size_t written = 0;
  int err = midiWriteOnce(&ts.port, block, n, &ts.sending, &written);
  ts.bytesSent = ts.bytesSent + written;
  return finishAwaitingReply(ts, block, n, serial, duplicate, written, err);
}

// What a write's result means for the send.
SendEnd writeEnd(TransferState& ts, int err) {
  // The user stopped the send while the device was not taking bytes.
  if (err == ECANCELED && !ts.sending) return SEND_DONE;
  if (err != 0) {
    failSend(ts, SEND_FAILURE_OUTPUT);
    return SEND_FAILED;
  }
  return SEND_DONE;
}

// Writes one block and counts what went out. Under a handshake the block
// is one message, which awaits its reply (one carrying `duplicate` is
// passed over).
SendEnd writeBlock(TransferState& ts, uint32_t id, const uint8_t* block, size_t n, bool awaitsReply, uint64_t serial,
                   int duplicate) {
  std::lock_guard<std::mutex> hold(ts.blockInFlightLock);
  // Stopped since the block was read: it stays unsent, so the count the
  // command reports is the count on the wire.
  if (!ts.sending || !stillCurrent(ts, id)) return SEND_DONE;
  if (ts.bytesSent == 0) reportTransferEvent(ts.events, {EVENT_SEND_BEGAN});
  int err;
  if (awaitsReply) {
    err = writeAwaitingReply(ts, block, n, serial, duplicate);
  } else {
    size_t written = 0;
    err = midiWriteWhile(&ts.port, block, n, &ts.sending, &written);
    ts.bytesSent = ts.bytesSent + written;
  }
  return writeEnd(ts, err);
}

// --- Handing the next messages over
//
// Under a handshake each message waits for the reply to the one before.
// That reply wakes the receive thread; were the send thread then to write
// the next message, each message would wait for a second wake-up, and on
// a busy machine a second turn on a processor. So, while a reply is
// awaited, the send thread reads the next messages ahead (up to
// HANDOFF_BYTES) and offers them in the reply slot; the receive thread,
// crediting an ACK to the message before, takes the next one and writes
// it there and then (armed, checked and counted as writeBlock does), and
// so on through the run, as a one-thread sender would: the send thread
// is woken only when the run is over, or when a reply other than an ACK
// came, and carries on from there. Every reply rule stays: the slot is
// armed for each message just before its bytes go out, on the thread
// that read the reply, so nothing read before can count for it. Only an
// ACK sends the next one; any other end of the wait withdraws the rest
// of the offer, the file goes back to where the wire is, and the send
// goes on as without one. Offered only where nothing about the next
// messages depends on the replies: whole messages from a regular file (a
// read ahead that never waits, and a file that can go back), under a
// protocol whose messages carry no number (whose replies are never passed
// over by number).

bool canHandOver(const TransferState& ts, int64_t startSize) {
  const HandshakeProtocol* protocol = ts.protocol;
  return ts.handshakeOn && startSize >= 0 && protocol->messageNumber == nullptr;
}

// A block read ahead, for the next turn of the send loop.
struct ReadAhead {
  bool have = false;
  int n = 0;
  bool stopped = false;
};

// Reads the messages after `after` and offers them; the number offered. A
// piece that is no whole message (the end of the file, a message longer
// than the room left, a stop) is kept in `block` as the loop's next one.
size_t offerAhead(TransferState& ts, uint32_t id, uint64_t after, uint64_t* serial, uint8_t* block,
                  ReadAhead* ahead) {
  HandOff& next = ts.reply.next;  // NONE: the bytes are this thread's
  size_t count = 0, filled = 0;
  while (count < HANDOFF_MESSAGES && filled < HANDOFF_BYTES) {
    bool stopped = false;
    const int n = readBlock(ts, id, next.bytes + filled, HANDOFF_BYTES - filled, true, &stopped);
    if (stopped || n <= 0 || next.bytes[filled + static_cast<size_t>(n) - 1] != SYSEX_END) {
      if (!stopped && n > 0) std::copy(next.bytes + filled, next.bytes + filled + n, block);
      *ahead = {true, n, stopped};
      break;
    }
    filled += static_cast<size_t>(n);
    next.ends[count++] = static_cast<uint16_t>(filled);
  }
  if (count == 0) return 0;
  ts.reply.offer(id, after, *serial + 1, count);
  *serial += count;
  return count;
}

// Ends the offer once the reply wait is over: the rest is withdrawn, and a
// write under way is waited for (one call that does not block).
HandedRun endOffer(TransferState& ts) {
  HandedRun run;
  for (;;) {
    eventReset(&ts.reply.event);
    if (ts.reply.endOffer(&run)) return run;
    eventWaitSpinning(&ts.reply.event, REPLY_SPIN_US, 1);
  }
}

// The message the receive thread wrote last, finished as writeBlock would:
// the rest of it when the device took only part.
SendEnd finishHandedOver(TransferState& ts, uint32_t id, const uint8_t* block, size_t n, uint64_t serial,
                         size_t written, int err) {
  std::lock_guard<std::mutex> hold(ts.blockInFlightLock);
  if (!stillCurrent(ts, id)) {
    ts.reply.disarmUnsent(serial);
    return SEND_SUPERSEDED;
  }
  return writeEnd(ts, finishAwaitingReply(ts, block, n, serial, -1, written, err));
}

}  // namespace

bool writeHandedOver(TransferState& ts) {
  HandOff& next = ts.reply.next;  // TAKEN: only this thread touches it
  const size_t i = next.taken - 1;
  const size_t begin = i > 0 ? next.ends[i - 1] : 0;
  const size_t length = next.ends[i] - begin;
  size_t written = 0;
  int err = ECANCELED;
  {
    std::lock_guard<std::mutex> hold(ts.blockInFlightLock);
    // Stopped since the ACK was credited: the message stays unsent.
    if (ts.sending && stillCurrent(ts, next.transfer)) {
      armReply(ts, next.firstSerial + i, -1);
      err = midiWriteOnce(&ts.port, next.bytes + begin, length, &ts.sending, &written);
      ts.bytesSent = ts.bytesSent + written;
      if (written == length && err == 0) ts.messageCount = ts.messageCount + 1;
    }
  }
  return ts.reply.handedWritten(written, length, err);
}

namespace {

// Sends the open dump file for transfer id; `serial` numbers the messages
// of every send, so that no two are ever taken for each other.
SendEnd sendFile(TransferState& ts, uint32_t id, uint64_t* serial) {
  if (ts.handshakeOn && !letLateReplySettle(ts, id)) return SEND_DONE;
  const int64_t startSize = regularFileSize(ts, id);
  const HandshakeProtocol* protocol = ts.protocol;
  uint64_t packetStart = 0;
  ReplyNumbering numbering;
  int number = -1;  // the number of the message under way
  bool atMessageStart = true;
  const bool handOver = canHandOver(ts, startSize);
  ReadAhead ahead;
  static_assert(SEND_BLOCK_BYTES >= HANDOFF_BYTES, "a piece read ahead fits the block");
  uint8_t block[SEND_BLOCK_BYTES];
  while (ts.sending) {
    bool handshake = ts.handshakeOn;
    int pause = handshake ? 0 : ts.run->messagePauseMs;
    bool stopped = false;
    int n;
    if (ahead.have) {
      n = ahead.n;
      stopped = ahead.stopped;
      ahead.have = false;
    } else {
      n = readBlock(ts, id, block, sizeof block, handshake || pause > 0, &stopped);
    }
    if (stopped) return SEND_DONE;
    if (n < 0) {
      failSend(ts, SEND_FAILURE_READ);
      return SEND_FAILED;
    }
    if (n == 0) {
      if (startSize >= 0 && ts.bytesSent < static_cast<uint64_t>(startSize)) {
        failSend(ts, SEND_FAILURE_FILE_SHRANK);
        return SEND_FAILED;
      }
      ts.sendReachedEnd = true;
      return SEND_DONE;
    }
    bool endsMessage = block[n - 1] == SYSEX_END;
    bool awaitsReply = handshake && endsMessage;
    if (handshake && atMessageStart) number = messageNumberOf(protocol, block, static_cast<size_t>(n));
    atMessageStart = endsMessage;
    uint64_t message = awaitsReply ? ++*serial : 0;
    SendEnd written = writeBlock(ts, id, block, static_cast<size_t>(n), awaitsReply, message,
                                 duplicateNumberFor(numbering, number));
    if (written != SEND_DONE || !ts.sending) return written;
    if (!endsMessage) continue;
    ts.messageCount = ts.messageCount + 1;
    if (!handshake) {
      if (pause > 0) {
        midiDrainWhile(&ts.port, PACE_DRAIN_MS, &ts.sending);
        pauseWhileSending(ts, pause);
      }
      continue;
    }
    int replied = -1;
    WaitEnd reply;
    for (;;) {
      // The messages after this one, read ahead and offered while its
      // reply is awaited.
      const size_t offered = handOver && !ahead.have ? offerAhead(ts, id, message, serial, block, &ahead) : 0;
      reply = awaitReply(ts, id, message, &replied, offered > 0);
      if (offered == 0) break;
      const HandedRun run = endOffer(ts);
      if (run.taken == 0) {
        // None went: what was read ahead is read again.
        ahead.have = false;
        if (reply == WAIT_ACK && !rewindTo(ts, id, ts.bytesSent)) {
          failSend(ts, SEND_FAILURE_NO_REWIND);
          return SEND_FAILED;
        }
        break;
      }
      // This message and every one taken but the last were answered with
      // ACK; the last went out on the ACK before it, and is the one under
      // way now.
      noteAnswer(&numbering, number, -1);
      message = run.lastSerial;
      if (run.written < run.length) {
        const uint8_t* bytes = ts.reply.next.bytes + run.lastBegin;  // NONE again: this thread's
        written = finishHandedOver(ts, id, bytes, run.length, message, run.written, run.err);
        if (written != SEND_DONE || !ts.sending) return written;
        ts.messageCount = ts.messageCount + 1;
      }
      packetStart = ts.bytesSent - run.length;
      // What was read ahead and did not go goes back to the file.
      if (run.taken < offered) {
        ahead.have = false;
        if (!rewindTo(ts, id, ts.bytesSent)) {
          failSend(ts, SEND_FAILURE_NO_REWIND);
          return SEND_FAILED;
        }
      }
      if (reply != WAIT_HANDED) break;
    }
    // Sent again, or not at all: what was read ahead is read again then.
    if (reply != WAIT_ACK) ahead.have = false;
    {
      std::lock_guard<std::mutex> hold(ts.transferLock);
      // A new transfer began while we waited: this one is long over.
      if (reply == WAIT_SUPERSEDED || !stillCurrent(ts, id)) return SEND_SUPERSEDED;
      if (reply == WAIT_TIMEOUT) {
        failSend(ts, SEND_FAILURE_REPLY_TIMEOUT);
        return SEND_FAILED;
      }
      if (reply == WAIT_PORT_LOST) {
        failSend(ts, SEND_FAILURE_PORT_LOST);
        return SEND_FAILED;
      }
    }
    if (reply == WAIT_ABORT) return SEND_DONE;  // the receive thread has said so
    noteAnswer(&numbering, number, replied);
    if (reply == WAIT_ACK) {
      packetStart = ts.bytesSent;
    } else if (!rewindTo(ts, id, packetStart)) {
      failSend(ts, SEND_FAILURE_NO_REWIND);
      return SEND_FAILED;
    }
  }
  return SEND_DONE;
}

}  // namespace

void sendThreadMain(TransferState& ts) {
  if (!ts.running) return;
  uint32_t id = 0;
  uint64_t serial = 0;
  for (;;) {
    // The idle point. Its effects belong to transfer id only: when a new
    // transfer has begun meanwhile, they would end that one.
    {
      std::lock_guard<std::mutex> hold(ts.transferLock);
      if (stillCurrent(ts, id)) {
        ts.receiving = false;
        ts.sending = false;
        reportTransferEvent(ts.events, {EVENT_SEND_IDLE});
      }
    }
    eventReset(&ts.reply.event);
    for (;;) {
      if (!ts.running) return;
      // The send command sets sending and the new id before posting.
      if (ts.sending && !stillCurrent(ts, id)) break;
      eventWait(&ts.reply.event, EVENT_WAIT_FOREVER);
      eventReset(&ts.reply.event);
    }
    id = ts.transferId;
    // The send command waits for the last bytes to leave before it calls
    // the send complete, and says so when they do not.
    sendFile(ts, id, &serial);
  }
}

void stopSending(TransferState& ts) {
  ts.reply.stopSend(ts.sending, ts.receiving);
  // Waits that look at `sending` (the start of a send, the settle wait)
  // end now; a reply wait goes on to its time-out, as it always did.
  eventPost(&ts.reply.event);
  std::lock_guard<std::mutex> file(ts.fileLock);
  std::lock_guard<std::mutex> block(ts.blockInFlightLock);
}

