// The receive thread in reply mode against a collector of the replies the
// protocols define: the reply slot, the wake-up and the warnings.
#include "properties.h"

#include "platform/event.h"
#include "properties/recorded_events.h"
#include "properties/report.h"
#include "transfer/receive_thread.h"
#include "transfer/transfer_state.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

namespace fuzzprops {
namespace {

// The replies the send thread waits for, collected as the protocols define
// them: at most six bytes (a reply is five and its F7, which is not kept);
// a longer message is no reply and is dropped when it grows past six.
// Every F0 starts a reply afresh, also one that cuts the message before it;
// any other status byte that cuts a reply leaves its bytes counted until
// the next F0.
// The longest reply of either protocol, F7 included.
constexpr size_t LONGEST_REPLY = 6;

struct ReplyCollector {
  bool sampleDump = false;
  uint8_t model = DEFAULT_MODEL_ID;
  bool inside = false;
  size_t count = 0;
  uint8_t bytes[REPLY_BUFFER_SIZE] = {};
  size_t cuts = 0;  // messages cut short, each worth one warning

  void collect(uint8_t b) {
    if (count >= LONGEST_REPLY) {
      inside = false;
      count = 0;
      return;
    }
    bytes[count++] = b;
  }

  // What the bytes collected so far are, if an F7 came now.
  ReplyKind kind() const {
    if (count != 5 || bytes[0] != 0xF0 || bytes[2] != 0x00) return REPLY_NONE;
    if (sampleDump) {
      if (bytes[1] != 0x7E) return REPLY_NONE;
      switch (bytes[3]) {
        case 0x7F: return REPLY_ACK;
        case 0x7E: return REPLY_RETRY;
        case 0x7D: return REPLY_ABORT;
        case 0x7C: return REPLY_WAIT;
        default: return REPLY_NONE;
      }
    }
    if (bytes[1] != 0x41 || bytes[3] != model) return REPLY_NONE;
    return bytes[4] == 0x43 ? REPLY_ACK : bytes[4] == 0x4E ? REPLY_RETRY : bytes[4] == 0x4F ? REPLY_ABORT : REPLY_NONE;
  }

  ReplyKind feed(uint8_t b) {
    if (b >= 0xF8) return REPLY_NONE;
    if (b == 0xF0) {
      if (inside) ++cuts;
      inside = true;
      count = 0;
      collect(b);
      return REPLY_NONE;
    }
    if (b < 0x80) {
      if (inside) collect(b);
      return REPLY_NONE;
    }
    if (!inside) return REPLY_NONE;
    inside = false;
    if (b != 0xF7) {
      ++cuts;
      return REPLY_NONE;
    }
    ReplyKind k = kind();
    count = 0;
    return k;
  }
};

const char* replyName(ReplyKind k) {
  switch (k) {
    case REPLY_ACK: return "an acknowledgement";
    case REPLY_RETRY: return "a retry request";
    case REPLY_WAIT: return "a wait request";
    case REPLY_ABORT: return "an abort";
    default: return "no reply";
  }
}

// The reply buffer sits inside TransferState, where AddressSanitizer sees
// no boundary: the bytes past the longest reply of the protocols here, to
// the end of the receive thread's framing, are filled with a pattern that
// a write past the reply's room would change.
class ReplyBufferGuard {
 public:
  explicit ReplyBufferGuard(TransferState& ts)
      : ts_(ts),
        begin_(reinterpret_cast<unsigned char*>(ts.framing.replyBuffer + LONGEST_REPLY)),
        end_(reinterpret_cast<unsigned char*>(&ts.framing) + sizeof ts.framing),
        fd_(ts.dumpFile.fd) {
    for (unsigned char* p = begin_; p < end_; ++p) *p = PATTERN;
  }
  bool intact() const {
    for (const unsigned char* p = begin_; p < end_; ++p)
      if (*p != PATTERN) return false;
    return ts_.dumpFile.fd == fd_;
  }

 private:
  static constexpr unsigned char PATTERN = 0xA5;
  const TransferState& ts_;
  unsigned char* begin_;
  unsigned char* end_;
  int fd_;
};

// Looked at directly, as a spinning waiter looks.
bool isPosted(Event* event) { return event->posted.load() != 0; }

// The reply slot as the send thread sets it: armed for a message just
// before that message's last byte goes out, cleared when its wait ends.
void setReplySlot(TransferState& ts, uint64_t awaited, ReplyKind kind) {
  std::lock_guard<std::mutex> hold(ts.reply.lock);
  ts.reply.awaited = awaited;
  ts.reply.kind = kind;
  ts.reply.lateReplyDue = false;
  ts.reply.lateReplyWatch = false;
}

// Two undefined real-time bytes in a reply-mode input also stand for what
// the send thread does meanwhile; the receive thread gets them as well.
constexpr uint8_t ARM_NEXT_MESSAGE = 0xF9;  // the slot armed for the next message
constexpr uint8_t END_REPLY_WAIT = 0xFD;    // the wait over: no message awaits a reply

std::string slotText(uint64_t awaited, ReplyKind kind) {
  return "message " + std::to_string(awaited) + " with " + replyName(kind);
}

}  // namespace

std::string checkReceiveReply(const uint8_t* data, size_t size) {
  if (size < 2) return "";
  TransferState ts;  // a fresh one for each input, as a run starts with
  ReplyCollector ref;
  ref.sampleDump = (data[0] & 1) != 0;
  ref.model = data[1] & 0x7F;
  const HandshakeProtocol* protocol = ref.sampleDump ? &sampleDumpProtocol : &rolandProtocol;
  const uint8_t* stream = data + 2;
  const size_t n = size - 2;
  uint64_t serial = 1;                                    // the message sent last
  uint64_t awaited = (data[0] & 2) != 0 ? 0 : serial;     // what the slot should await
  ReplyKind credited = REPLY_NONE;                        // and what it should hold

  {
    std::lock_guard<std::mutex> hold(ts.transferLock);
    beginTransfer(ts);
  }
  ts.protocol = protocol;
  ts.modelId = ref.model;
  ts.handshakeOn = true;
  eventReset(&ts.reply.event);
  setReplySlot(ts, awaited, credited);
  const size_t bufferedBefore = ts.dumpFile.used;
  const uint64_t writtenBefore = ts.dumpFile.written;
  ReplyBufferGuard guard(ts);
  RecordedEvents events(ts);
  ts.sending = true;
  ts.receiving = true;

  bool aborted = false;
  std::string failure;
  for (size_t i = 0; i < n && failure.empty(); ++i) {
    uint8_t b = stream[i];
    auto where = [&] { return atByte(i, b); };
    if (b == ARM_NEXT_MESSAGE) {
      awaited = ++serial;
      credited = REPLY_NONE;
      setReplySlot(ts, awaited, credited);
    } else if (b == END_REPLY_WAIT) {
      awaited = 0;
      setReplySlot(ts, awaited, credited);
    }
    // matchReply looks at what has been collected so far.
    const ReplyKind now = ref.kind();
    const bool ackMatch = matchReply(ts, protocol->ack), retryMatch = matchReply(ts, protocol->retry),
               abortMatch = matchReply(ts, protocol->abort),
               waitMatch = protocol->wait != nullptr && matchReply(ts, protocol->wait);
    if (ackMatch != (now == REPLY_ACK) || retryMatch != (now == REPLY_RETRY) || abortMatch != (now == REPLY_ABORT) ||
        waitMatch != (now == REPLY_WAIT)) {
      failure = where() + "matchReply on " + hex(ref.bytes, ref.count) + " says ack " + std::to_string(ackMatch) +
                " retry " + std::to_string(retryMatch) + " abort " + std::to_string(abortMatch) + " wait " +
                std::to_string(waitMatch) + ", the bytes are " + replyName(now);
      break;
    }
    const ReplyKind reply = ref.feed(b);
    takeRead(ts, &b, 1);
    const bool posted = isPosted(&ts.reply.event);

    if (ts.framing.replyLength > LONGEST_REPLY) {
      failure = where() + "replyLength " + std::to_string(ts.framing.replyLength) + " in reply mode";
    } else if (!guard.intact()) {
      failure = where() + "written past the end of replyBuffer";
    } else if (ts.dumpFile.used != bufferedBefore || ts.dumpFile.written != writtenBefore) {
      failure = where() + "a reply byte went to the dump file";
    } else if (ts.framing.inPacket != ref.inside || ts.framing.replyLength != ref.count) {
      failure = where() + "inPacket " + std::to_string(ts.framing.inPacket) + " replyLength " +
                std::to_string(ts.framing.replyLength) + ", expected " + std::to_string(ref.inside) + " " +
                std::to_string(ref.count);
    } else {
      for (size_t k = 0; k < ref.count; ++k)
        if (ts.framing.replyBuffer[k] != ref.bytes[k]) {
          uint8_t got[REPLY_BUFFER_SIZE];
          for (size_t j = 0; j < ref.count; ++j) got[j] = ts.framing.replyBuffer[j];
          failure = where() + "replyBuffer " + hex(got, ref.count) + ", expected " + hex(ref.bytes, ref.count);
          break;
        }
    }
    if (!failure.empty()) break;

    // An abort ends the send whatever it waits for; any other reply counts
    // only as the first real answer to the message awaited.
    bool wantPosted = false;
    const uint64_t awaitedBefore = awaited;
    const ReplyKind creditedBefore = credited;
    if (reply == REPLY_ABORT) {
      aborted = true;
      credited = REPLY_ABORT;
      wantPosted = true;
    } else if (reply != REPLY_NONE && awaited != 0 && (credited == REPLY_NONE || credited == REPLY_WAIT)) {
      credited = reply;
      wantPosted = true;
    }
    uint64_t slotAwaited;
    ReplyKind slotKind;
    {
      std::lock_guard<std::mutex> hold(ts.reply.lock);
      slotAwaited = ts.reply.awaited;
      slotKind = ts.reply.kind;
    }
    const std::string context = std::string(replyName(reply)) + " for " + slotText(awaitedBefore, creditedBefore);
    if (aborted ? (ts.sending || ts.receiving || ts.status != STATUS_TRANSFER_FAILED)
                : (!ts.sending || !ts.receiving || ts.status != STATUS_OK)) {
      failure = where() + (aborted ? "an abort did not end the send with status 5"
                                   : context + " changed the send: sending " + std::to_string(ts.sending.load()) +
                                         " receiving " + std::to_string(ts.receiving.load()) + " status " +
                                         std::to_string(ts.status.load()));
    } else if (slotAwaited != awaited || slotKind != credited) {
      failure = where() + context + " left the slot at " + slotText(slotAwaited, slotKind) + ", expected " +
                slotText(awaited, credited);
    } else if (posted != wantPosted) {
      failure = where() + context + (wantPosted ? " was not posted" : " was posted");
    }
    if (!failure.empty() || aborted) break;
    if (posted) eventReset(&ts.reply.event);
  }
  if (failure.empty() && events.count(EVENT_MESSAGE_CUT) != ref.cuts)
    failure = "reported " + std::to_string(events.count(EVENT_MESSAGE_CUT)) +
              " cut messages, the stream cut " + std::to_string(ref.cuts);
  if (failure.empty() && events.count(EVENT_UNIT_ABORTED) != (aborted ? 1u : 0u))
    failure = "reported " + std::to_string(events.count(EVENT_UNIT_ABORTED)) + " aborts by the unit" +
              (aborted ? ", after one abort" : ", with no abort");
  // Replies never go to the file.
  if (failure.empty() && events.count(EVENT_DUMP_BEGAN) != 0) failure = "reported a dump beginning in reply mode";

  return failure;
}

}  // namespace fuzzprops
