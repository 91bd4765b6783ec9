// The reply slot of a handshaked send: which message's reply is awaited,
// the reply the receive thread credited to it, a stopped send's late
// reply, and the next messages handed over to the receive thread, with
// the lock that guards them and the event that wakes the send thread. The
// send thread arms it, waits on it and reads it; the receive thread
// credits replies to it; every rule of which reply counts for which
// message is here, in its methods. The send thread's part of the
// hand-over, the writing, is in transfer/send_thread.cpp ("Handing the
// next messages over").
#pragma once

#include "platform/event.h"
#include "transfer/protocols/protocol.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

// How long the send thread waits for a reply after each message.
constexpr int REPLY_TIMEOUT_MS = 15000;

// After a send stopped during a reply wait, the next send waits at most
// this long after the stopped message went out (or after the instrument's
// last WAIT for it) for that message's reply, so that a late reply
// (samplers writing to disk answer 1 to 1.5 s late) is never taken for the
// reply of the new send's first message. The wait ends as soon as the reply
// comes, so a quick instrument is not delayed.
constexpr int LATE_REPLY_SETTLE_MS = 2500;

// The next messages of a handshaked send, read while the reply to the one
// before is awaited, for the receive thread to write each the moment it
// credits the ACK to the one before it: a message then leaves on the
// thread the reply woke, with no second wake-up in between, and the send
// thread is needed again only when the run is over
// (transfer/send_thread.cpp, "Handing the next messages over"). The rest
// is guarded by the slot's lock; the bytes are the send thread's while
// NONE, and the receive thread's while TAKEN.
constexpr size_t HANDOFF_BYTES = 4096;
constexpr size_t HANDOFF_MESSAGES = 256;
enum HandOffState : uint8_t {
  HANDOFF_NONE,   // nothing offered
  HANDOFF_READY,  // offered: the next untaken one goes out on the ACK to the one before
  HANDOFF_TAKEN,  // that ACK came; the receive thread is writing message taken - 1
  HANDOFF_DONE,   // the run is over: all went, or the last write did not go whole
};
struct HandOff {
  HandOffState state = HANDOFF_NONE;
  uint32_t transfer = 0;     // the transfer they belong to
  uint64_t after = 0;        // the message whose ACK sends the first
  uint64_t firstSerial = 0;  // message i's serial number is firstSerial + i
  size_t count = 0;          // messages offered
  size_t taken = 0;          // of them, taken by the receive thread
  size_t written = 0;        // what the last write took
  int err = 0;               // and what it said (midiWriteOnce)
  uint16_t ends[HANDOFF_MESSAGES];  // where each message ends in bytes
  uint8_t bytes[HANDOFF_BYTES];
};

// What the receive thread did with an offer, once it is over.
struct HandedRun {
  size_t taken = 0;         // messages it took
  uint64_t lastSerial = 0;  // the last of them
  size_t lastBegin = 0;     // where its bytes are in the offer
  size_t length = 0;
  size_t written = 0;       // what its write took
  int err = 0;
};

// What a look at the slot found for the message awaited (ReplySlot::look).
struct ReplyLook {
  bool handedDone = false;  // a run of messages handed over is over
  bool busy = false;        // the receive thread is writing a message handed over
  ReplyKind kind = REPLY_NONE;  // the reply come for it; a WAIT is taken out again
  int number = -1;          // the packet number that reply carried
  std::chrono::steady_clock::time_point armedAt;  // when the slot was armed last
};

// What crediting a reply did (ReplySlot::credit).
struct ReplyCredit {
  bool wake = false;        // the send thread is to be woken
  bool handedOver = false;  // the next message handed over is the caller's to write
};

// Lock order: the slot's lock is TransferState's lock 4
// (transfer/transfer_state.h); its methods take no other lock, and the
// event takes none, so it may be posted under any lock.
struct ReplySlot {
  std::mutex lock;
  // Wakes the send thread: a reply, the end of a run handed over, the
  // start of a send, a stop, a lost port, the program's end.
  Event event;
  // Mirrors lateReplyDue, read without the lock by the receive thread's
  // hot loop.
  std::atomic<bool> lateReplyWatch{false};

  // Guarded by lock.
  // Serial number of the message whose reply is awaited; 0 for none. Set
  // just before the message's last byte goes out: whatever came before
  // cannot be its reply.
  uint64_t awaited = 0;
  ReplyKind kind = REPLY_NONE;  // the reply that came for `awaited`
  int number = -1;              // the packet number that reply carried; -1: none
  // A reply carrying this number repeats the answer to the message before
  // (an instrument that answered it twice): it answers nothing now and is
  // passed over. -1 when no number is taken so (the send thread decides,
  // transfer/send_thread.cpp, ReplyNumbering).
  int duplicateNumber = -1;
  std::chrono::steady_clock::time_point armedAt;
  // TransferState::readsTaken when the slot was armed: a reply from a read
  // counted up to this was read before the message's last byte went out,
  // so it cannot be its reply (a Roland reply has no number to tell).
  uint64_t armedAfterRead = 0;
  // A send was stopped while it waited for a reply, which may still come:
  // the next send starts only once it came or settleUntil has passed.
  bool lateReplyDue = false;
  std::chrono::steady_clock::time_point settleUntil;
  HandOff next;

  // --- The send thread's side
  // The reply of message `serial` counts from here on: a reply from a read
  // counted up to readsTaken does not, nor one carrying `duplicate` (-1:
  // none).
  void arm(uint64_t serial, int duplicate, const std::atomic<uint64_t>& readsTaken);
  // Message `serial` did not go out whole: no reply is due for it, so a
  // send stopped meanwhile leaves the next one nothing to wait for.
  void disarmUnsent(uint64_t serial);
  // The reply come for message `serial`, or for the last one handed over
  // when `offered`; a reply found is taken out (a WAIT leaves the message
  // awaited, any other reply ends the wait).
  ReplyLook look(uint64_t serial, bool offered);
  // The reply cannot come (the port is gone).
  void forgetAwaited();
  // The reply time ran out, counted from the later of `begin` and the
  // slot's arming: true when the wait is over (nothing more is awaited,
  // and a stopped send's late reply is not either), false when a message
  // handed over meanwhile is to be waited for from its own write on.
  bool timeOut(bool offered, std::chrono::steady_clock::time_point begin);
  // 0 once a stopped send's late reply has come or its settle time has
  // passed; else the milliseconds left to wait.
  int lateReplyLeftMs();
  // Offers `count` messages, whose bytes and ends the caller has put into
  // `next` (its own while NONE): the first goes on the ACK to `after`.
  void offer(uint32_t transfer, uint64_t after, uint64_t firstSerial, size_t count);
  // Withdraws what is left of an offer once the wait is over, and says
  // what was taken; false while a message handed over is being written
  // (one call that does not block: look again soon).
  bool endOffer(HandedRun* run);
  // The send is stopped (both flags cleared under the lock, so that no
  // reply is credited to it afterwards): the message awaited may still be
  // answered late, and a message offered stays unsent.
  void stopSend(std::atomic<bool>& sending, std::atomic<bool>& receiving);

  // --- The receive thread's side
  // Credits a reply, carrying packet number `number` (-1: none) and come
  // in the read counted readsTaken, to the message it answers, if any.
  // Passed over are the answer to the message before said again and any
  // reply read before the message's last byte went out; an abort never is.
  // A late reply settles the stopped send's message. While `sending`, an
  // abort ends the send: `abortSend(context)` runs under the lock, before
  // the send thread can see it. On an ACK, the next message handed over
  // becomes the caller's to write (writeHandedOver, send_thread.h).
  ReplyCredit credit(ReplyKind kind, int number, uint64_t readsTaken, const std::atomic<bool>& sending,
                     void (*abortSend)(void* context), void* context);
  // The message handed over has been written, `written` bytes taken of
  // `length`, the call saying `err`: true when the run is over and the
  // send thread is to be woken.
  bool handedWritten(size_t written, size_t length, int err);

  // --- The main thread's
  // A reply a stopped send still waited for is looked for no more.
  void forgetLateReply();
};
