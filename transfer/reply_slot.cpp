#include "transfer/reply_slot.h"

#include <algorithm>

namespace {

using Clock = std::chrono::steady_clock;

int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

void ReplySlot::arm(uint64_t serial, int duplicate, const std::atomic<uint64_t>& readsTaken) {
  std::lock_guard<std::mutex> hold(lock);
  awaited = serial;
  kind = REPLY_NONE;
  number = -1;
  duplicateNumber = duplicate;
  armedAfterRead = readsTaken;
  armedAt = Clock::now();
}

void ReplySlot::disarmUnsent(uint64_t serial) {
  std::lock_guard<std::mutex> hold(lock);
  if (awaited != serial || kind != REPLY_NONE) return;
  awaited = 0;
  lateReplyDue = false;
  lateReplyWatch = false;
}

ReplyLook ReplySlot::look(uint64_t serial, bool offered) {
  std::lock_guard<std::mutex> hold(lock);
  ReplyLook found;
  found.armedAt = armedAt;
  if (offered && next.state == HANDOFF_DONE) {
    found.handedDone = true;
    return found;
  }
  found.busy = offered && next.state == HANDOFF_TAKEN;
  // Once messages were handed over, the reply awaited is the last one's:
  // this message and the rest were answered with ACK.
  const uint64_t current = offered && next.taken > 0 ? next.firstSerial + next.taken - 1 : serial;
  found.kind = !found.busy && awaited == current ? kind : REPLY_NONE;
  if (found.kind == REPLY_WAIT) {
    kind = REPLY_NONE;
  } else if (found.kind != REPLY_NONE) {
    awaited = 0;
    found.number = number;
  }
  return found;
}

void ReplySlot::forgetAwaited() {
  std::lock_guard<std::mutex> hold(lock);
  awaited = 0;
}

bool ReplySlot::timeOut(bool offered, Clock::time_point begin) {
  std::lock_guard<std::mutex> hold(lock);
  // A message handed over just now is awaited from its own write on.
  if (offered && (next.state == HANDOFF_TAKEN || next.state == HANDOFF_DONE ||
                  std::max(begin, armedAt) + std::chrono::milliseconds(REPLY_TIMEOUT_MS) > Clock::now()))
    return false;
  awaited = 0;
  // The reply a stopped send waited for will not come any more.
  lateReplyDue = false;
  lateReplyWatch = false;
  return true;
}

int ReplySlot::lateReplyLeftMs() {
  std::lock_guard<std::mutex> hold(lock);
  if (!lateReplyDue) return 0;
  const int left = msUntil(settleUntil);
  if (left == 0) {
    lateReplyDue = false;
    lateReplyWatch = false;
  }
  return left;
}

void ReplySlot::offer(uint32_t transfer, uint64_t after, uint64_t firstSerial, size_t count) {
  std::lock_guard<std::mutex> hold(lock);
  next.transfer = transfer;
  next.after = after;
  next.firstSerial = firstSerial;
  next.count = count;
  next.taken = 0;
  next.state = HANDOFF_READY;
}

bool ReplySlot::endOffer(HandedRun* run) {
  std::lock_guard<std::mutex> hold(lock);
  if (next.state == HANDOFF_TAKEN) return false;
  *run = HandedRun();
  run->taken = next.taken;
  if (run->taken > 0) {
    run->lastSerial = next.firstSerial + run->taken - 1;
    run->lastBegin = run->taken > 1 ? next.ends[run->taken - 2] : 0;
    run->length = next.ends[run->taken - 1] - run->lastBegin;
    run->written = next.written;
    run->err = next.err;
  }
  next.state = HANDOFF_NONE;
  return true;
}

void ReplySlot::stopSend(std::atomic<bool>& sending, std::atomic<bool>& receiving) {
  std::lock_guard<std::mutex> hold(lock);
  if (awaited != 0 && kind == REPLY_NONE) {
    // The instrument may still answer the message it was sent last.
    lateReplyDue = true;
    settleUntil = armedAt + std::chrono::milliseconds(LATE_REPLY_SETTLE_MS);
    lateReplyWatch = true;
  }
  // A message offered for the next ACK stays unsent.
  if (next.state == HANDOFF_READY) next.state = HANDOFF_NONE;
  receiving = false;
  sending = false;
}

namespace {

// On an ACK just credited: the next message offered goes out on it when
// it follows the message that ACK answered.
bool takeHandedOver(ReplySlot& slot) {
  HandOff& next = slot.next;
  if (next.state != HANDOFF_READY || next.taken >= next.count || slot.kind != REPLY_ACK) return false;
  const uint64_t answered = next.taken == 0 ? next.after : next.firstSerial + next.taken - 1;
  if (answered != slot.awaited) return false;
  next.state = HANDOFF_TAKEN;
  next.taken += 1;
  return true;
}

}  // namespace

ReplyCredit ReplySlot::credit(ReplyKind replied, int carried, uint64_t readsTaken, const std::atomic<bool>& sending,
                              void (*abortSend)(void* context), void* context) {
  std::lock_guard<std::mutex> hold(lock);
  ReplyCredit done;
  // The answer to the message before, said again, or any reply read before
  // this message's last byte went out: it must not settle this one. An
  // abort is never passed over, whatever its number or time.
  if (replied != REPLY_ABORT &&
      ((carried >= 0 && carried == duplicateNumber) || readsTaken <= armedAfterRead))
    return done;
  done.wake = true;
  if (lateReplyDue && replied == REPLY_WAIT) {
    // The instrument is still busy with the stopped send's message: its
    // answer is still to come, so the next send waits on from here.
    auto busy = Clock::now() + std::chrono::milliseconds(LATE_REPLY_SETTLE_MS);
    if (busy > settleUntil) settleUntil = busy;
    return done;
  }
  if (lateReplyDue) {
    // The late reply of a stopped send has come: it answers the message
    // that send waited for, and the next send may go.
    lateReplyDue = false;
    lateReplyWatch = false;
    if (awaited != 0 && kind == REPLY_NONE) {
      kind = replied;
      number = carried;
    }
  } else if (!sending) {
    done.wake = false;
    return done;
  } else if (replied == REPLY_ABORT) {
    // The instrument refuses the whole transfer, whatever it was waiting
    // for; the send is ended before the send thread wakes.
    abortSend(context);
    kind = REPLY_ABORT;
    return done;
  } else if (awaited == 0 || (kind != REPLY_NONE && kind != REPLY_WAIT)) {
    // A reply with no message awaiting it, or a second one, answers nothing.
    done.wake = false;
    return done;
  } else {
    kind = replied;
    number = carried;
  }
  // An ACK sends the next message at once, from the crediting thread, when
  // the send thread has offered it.
  if (replied == REPLY_ACK) done.handedOver = takeHandedOver(*this);
  return done;
}

bool ReplySlot::handedWritten(size_t written, size_t length, int err) {
  std::lock_guard<std::mutex> hold(lock);
  next.written = written;
  next.err = err;
  const bool goesOn = written == length && err == 0 && next.taken < next.count;
  next.state = goesOn ? HANDOFF_READY : HANDOFF_DONE;
  return !goesOn;
}

void ReplySlot::forgetLateReply() {
  std::lock_guard<std::mutex> hold(lock);
  lateReplyDue = false;
  lateReplyWatch = false;
}
