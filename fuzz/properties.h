// What must hold for any input to the receive framing, the option parser,
// the key decoder and the line helpers. The fuzz targets check it on every
// input they make up; tests/fuzz_corpus_test.cpp checks it again on the
// committed corpus under the ordinary build, so that an input that once
// broke something keeps being tried. Every check returns an empty string
// when the input passes, otherwise what broke and where.
//
// The references below are written from what the MIDI stream, the command
// line and the terminal mean, not from the program's code, so that the
// two can disagree.
#pragma once

#include "app/line_input.h"
#include "app/options.h"
#include "platform/key_decoder.h"
#include "transfer/receive_thread.h"
#include "transfer/transfer_events.h"
#include "transfer/transfer_state.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fuzzprops {

using Bytes = std::vector<uint8_t>;

inline std::string hex(const uint8_t* p, size_t n) {
  constexpr size_t SHOWN = 48;
  std::string s;
  char two[4];
  for (size_t i = 0; i < n && i < SHOWN; ++i) {
    snprintf(two, sizeof two, "%02X", p[i]);
    if (!s.empty()) s += ' ';
    s += two;
  }
  if (n > SHOWN) s += " ... (" + std::to_string(n) + " bytes)";
  return "[" + s + "]";
}

inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

inline std::string atByte(size_t i, uint8_t b) {
  char s[64];
  snprintf(s, sizeof s, "after stream byte %zu (%02X): ", i, b);
  return s;
}

// For the fuzz targets: a broken property is a finding just like a crash.
inline void abortOnFailure(const std::string& failure) {
  if (failure.empty()) return;
  fprintf(stderr, "\nPROPERTY FAILED: %s\n", failure.c_str());
  abort();
}

// ---------------------------------------------------------------------------
// The receive stream

// The instrument's end of the MIDI port and an in-memory dump file, made
// once and used for every input: a pseudo-terminal per input would make
// the receive targets crawl.
class ReceiveRig {
 public:
  ReceiveRig() {
    char name[256];
    if (openpty(&far_, &near_, name, nullptr, nullptr) != 0) {
      problem_ = std::string("openpty: ") + strerror(errno);
      return;
    }
    char why[256];
    if (midiOpen(&state_.port, name, why, sizeof why) != 0) {
      problem_ = why;
      return;
    }
    portOpen_ = true;
    memfd_ = memfd_create("pellorin-fuzz-dump", MFD_CLOEXEC);
    if (memfd_ < 0) {
      problem_ = std::string("memfd_create: ") + strerror(errno);
      return;
    }
    dumpPath_ = "/proc/self/fd/" + std::to_string(memfd_);
  }
  ~ReceiveRig() {
    if (portOpen_) midiClose(&state_.port);
    if (memfd_ >= 0) close(memfd_);
    if (far_ >= 0) close(far_);
    if (near_ >= 0) close(near_);
  }
  ReceiveRig(const ReceiveRig&) = delete;
  ReceiveRig& operator=(const ReceiveRig&) = delete;

  const std::string& problem() const { return problem_; }
  const char* dumpPath() const { return dumpPath_.c_str(); }
  // The transfer state whose port is this rig's, kept for every input.
  TransferState& state() { return state_; }

  void emptyDump() {
    if (ftruncate(memfd_, 0) != 0) problem_ = std::string("ftruncate: ") + strerror(errno);
  }

  Bytes dumpContent() const {
    struct stat st;
    if (fstat(memfd_, &st) != 0) return {};
    Bytes content(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < content.size()) {
      ssize_t n = pread(memfd_, content.data() + done, content.size() - done, static_cast<off_t>(done));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    content.resize(done);
    return content;
  }

  // What the program sent to the instrument, up to n bytes. It gives up
  // only after two seconds without a byte, which only a byte that was never
  // sent causes, so a loaded machine does not change the outcome.
  Bytes receive(size_t n) {
    Bytes got;
    while (got.size() < n && readSome(&got, n - got.size())) {
    }
    return got;
  }

  // Everything sent and not yet received. A byte that no acknowledgement
  // contains is written behind it through the same port; the pseudo-terminal
  // keeps the order, so once that byte is back nothing else is on its way.
  Bytes rest() {
    uint8_t marker = MARKER;
    midiWrite(&state_.port, &marker, 1);
    Bytes got;
    for (;;) {
      size_t before = got.size();
      if (!readSome(&got, 4096)) return got;
      for (size_t i = before; i < got.size(); ++i) {
        if (got[i] == MARKER) {
          got.resize(i);
          return got;
        }
      }
    }
  }

 private:
  static constexpr uint8_t MARKER = 0xFD;  // undefined real-time: never in an acknowledgement
  static constexpr int MISSING_AFTER_MS = 2000;

  bool readSome(Bytes* got, size_t most) {
    pollfd p = {far_, POLLIN, 0};
    int r = poll(&p, 1, MISSING_AFTER_MS);
    if (r < 0 && errno == EINTR) return true;
    if (r <= 0) return false;
    uint8_t buf[4096];
    ssize_t n = read(far_, buf, most < sizeof buf ? most : sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    got->insert(got->end(), buf, buf + n);
    return true;
  }

  int far_ = -1;
  int near_ = -1;  // kept open so that the port never sees a hang-up
  int memfd_ = -1;
  bool portOpen_ = false;
  std::string dumpPath_;
  std::string problem_;
  TransferState state_;
};

// What the transfer layer reports while a check runs, counted by kind; no
// word of it is printed. Each cut message is worth exactly one report.
class RecordedEvents {
 public:
  explicit RecordedEvents(TransferState& ts) : ts_(ts), saved_(ts.events) { ts.events = {record, this}; }
  ~RecordedEvents() { ts_.events = saved_; }
  RecordedEvents(const RecordedEvents&) = delete;
  RecordedEvents& operator=(const RecordedEvents&) = delete;

  size_t count(TransferEventKind kind) const { return counts_[kind]; }

 private:
  static void record(void* self, const TransferEvent& event) {
    RecordedEvents& events = *static_cast<RecordedEvents*>(self);
    if (event.kind < KINDS) ++events.counts_[event.kind];
  }

  static constexpr size_t KINDS = EVENT_TRANSFER_BEGAN + 1;
  TransferState& ts_;
  TransferEventSink saved_;
  size_t counts_[KINDS] = {};
};

// Every answer to the instrument is one six-byte message.
constexpr size_t ANSWER_BYTES = 6;
// A Sample Dump data packet: F0 7E, any channel, 02, its number, 120 data
// bytes, the checksum over everything from 7E to the last data byte, F7.
constexpr size_t DATA_PACKET_BYTES = 127;
constexpr size_t CHECKSUM_AT = DATA_PACKET_BYTES - 2;

// SysEx framing as MIDI defines it, which is what the dump file should
// hold: real-time bytes may come anywhere and are not part of a message;
// any other status byte ends the message it interrupts, which then stays
// cut short in the file; an F0 that interrupts starts the next message.
// Under a handshake every whole message is answered. Under the Sample
// Dump one a data packet is judged at its F7: with a wrong checksum it is
// answered NAK and leaves the file again, as if it had never come; the same
// packet as the one kept last (whose ACK went astray, so it came again)
// takes that one's place. Any other whole message in between makes the
// next packet a new one.
struct DumpFramer {
  bool handshake = false;
  bool sampleDump = false;
  uint8_t model = DEFAULT_MODEL_ID;
  uint8_t packetNumber = 0;  // Sample Dump: what the next ACK carries, in 8 bits
  bool inside = false;
  Bytes file;
  size_t messageStart = 0;  // where the current message begins in file
  size_t messages = 0;      // whole messages in the file
  size_t cuts = 0;          // messages cut short, each worth one warning
  int keptNumber = -1;      // the data packet kept last, while no other whole message followed it
  size_t keptAt = 0;
  Bytes answers;  // all the program should have sent, in order

  void feed(uint8_t b) {
    if (b >= 0xF8) return;
    if (b == 0xF0) {
      if (inside) ++cuts;
      inside = true;
      messageStart = file.size();
      file.push_back(b);
      return;
    }
    if (!inside) return;
    if (b < 0x80) {
      file.push_back(b);
      return;
    }
    inside = false;
    if (b != 0xF7) {
      ++cuts;
      return;
    }
    if (handshake && sampleDump) {
      endSampleDumpMessage();
      return;
    }
    if (handshake) answer({0xF0, 0x41, 0x00, static_cast<uint8_t>(model & 0x7F), 0x43, 0xF7});
    file.push_back(b);
    ++messages;
  }

 private:
  static constexpr uint8_t SDS_ACK = 0x7F, SDS_NAK = 0x7E;

  void answer(const Bytes& message) { answers.insert(answers.end(), message.begin(), message.end()); }
  void sampleDumpAnswer(uint8_t command, uint8_t number) {
    answer({0xF0, 0x7E, 0x00, command, static_cast<uint8_t>(number & 0x7F), 0xF7});
  }

  void endSampleDumpMessage() {
    Bytes message(file.begin() + static_cast<std::ptrdiff_t>(messageStart), file.end());
    message.push_back(0xF7);
    const bool packet = message.size() == DATA_PACKET_BYTES && message[1] == 0x7E && message[3] == 0x02;
    const uint8_t number = packet ? message[4] : 0;
    if (packet) {
      uint8_t sum = 0;
      for (size_t i = 1; i < CHECKSUM_AT; ++i) sum ^= message[i];
      if ((sum & 0x7F) != message[CHECKSUM_AT]) {
        sampleDumpAnswer(SDS_NAK, number);
        file.resize(messageStart);
        return;
      }
    }
    sampleDumpAnswer(SDS_ACK, packetNumber);
    ++packetNumber;
    if (packet && keptNumber == number) {
      file.resize(messageStart);
      std::copy(message.begin(), message.end(), file.begin() + static_cast<std::ptrdiff_t>(keptAt));
      return;
    }
    file.push_back(0xF7);
    ++messages;
    keptNumber = packet ? number : -1;
    keptAt = messageStart;
  }
};

// Dump mode (no send running). Input: a byte of settings (bit 0 handshake,
// bit 1 Sample Dump instead of Roland, bits 2-7 a count k: the stream comes
// in reads of k bytes, after each of which the input falls quiet and the
// file is written out, as the receive thread then does; 0 for reads of one
// byte that never fall quiet), the model ID (Roland) or the first packet
// number (Sample Dump), then the MIDI stream.
inline std::string checkReceiveDump(ReceiveRig& rig, const uint8_t* data, size_t size) {
  if (!rig.problem().empty()) return "rig: " + rig.problem();
  if (size < 2) return "";
  TransferState& ts = rig.state();
  DumpFramer framer;
  framer.handshake = (data[0] & 1) != 0;
  framer.sampleDump = (data[0] & 2) != 0;
  framer.model = data[1] & 0x7F;
  framer.packetNumber = data[1];
  const size_t quietEvery = data[0] >> 2;
  const uint8_t* stream = data + 2;
  const size_t n = size - 2;

  {
    std::lock_guard<std::mutex> hold(ts.transferLock);
    beginTransfer(ts);
  }
  ts.sending = false;
  ts.handshakeOn = framer.handshake;
  ts.protocol = framer.sampleDump ? &sampleDumpProtocol : &rolandProtocol;
  setModelId(ts, framer.model);
  ts.packetNumber = framer.packetNumber;
  rig.emptyDump();
  if (int err = dumpCreate(&ts.dumpFile, rig.dumpPath()); err != 0)
    return std::string("cannot create the dump file: ") + strerror(err);
  RecordedEvents events(ts);
  ts.receiving = true;

  // The answers are compared in batches, one round trip through the
  // pseudo-terminal per batch rather than per message; a batch stays far
  // below what the pseudo-terminal buffers, so no write ever waits.
  constexpr size_t ANSWER_BATCH = 2048;
  size_t compared = 0;            // framer.answers before this are done
  std::vector<size_t> answerFor;  // the stream byte that ended each pending one
  auto compareAnswers = [&](const Bytes& got) -> std::string {
    const Bytes due(framer.answers.begin() + static_cast<std::ptrdiff_t>(compared), framer.answers.end());
    compared = framer.answers.size();
    std::vector<size_t> ends;
    ends.swap(answerFor);
    for (size_t k = 0; k < ends.size(); ++k) {
      size_t from = k * ANSWER_BYTES;
      Bytes want(due.begin() + static_cast<std::ptrdiff_t>(from),
                 due.begin() + static_cast<std::ptrdiff_t>(from + ANSWER_BYTES));
      Bytes have(got.begin() + static_cast<std::ptrdiff_t>(std::min(from, got.size())),
                 got.begin() + static_cast<std::ptrdiff_t>(std::min(from + ANSWER_BYTES, got.size())));
      if (have != want) return atByte(ends[k], stream[ends[k]]) + "answered with " + hex(have) + ", not " + hex(want);
    }
    if (got.size() > due.size())
      return "sent " + hex(got.data() + due.size(), got.size() - due.size()) +
             (framer.handshake ? " beyond the answers" : " without handshaking");
    return "";
  };

  // The receive thread frames each read whole, and writes the file out
  // when a read finds nothing more: with a count k the stream comes as
  // reads of k bytes, each followed by a quiet time; without one, as reads
  // of one byte each. The state is checked after every read.
  const size_t readBytes = quietEvery != 0 ? quietEvery : 1;
  std::string failure;
  for (size_t i = 0; i < n && failure.empty(); i += readBytes) {
    const size_t length = std::min(readBytes, n - i);
    const size_t last = i + length - 1;
    const size_t answeredBefore = framer.answers.size();
    for (size_t k = i; k <= last; ++k) {
      const size_t before = framer.answers.size();
      framer.feed(stream[k]);
      if (framer.answers.size() != before) answerFor.push_back(k);
    }
    receiveBytes(ts, stream + i, length, false);
    auto where = [&] { return atByte(last, stream[last]); };
    if (quietEvery != 0 && length == quietEvery && dumpFlushWhile(&ts.dumpFile, &ts.receiving) != 0) {
      failure = where() + "writing the file out: " + strerror(ts.dumpFile.error);
      break;
    }
    const uint64_t fileSize = ts.dumpFile.written + ts.dumpFile.used;
    if (!ts.receiving || ts.status != STATUS_OK) {
      failure = where() + "reception stopped (status " + std::to_string(ts.status.load()) + ")";
    } else if (ts.inPacket != framer.inside) {
      failure = where() + (framer.inside ? "not inside a message, but the stream is" : "still inside a message");
    } else if (ts.byteCount != framer.file.size()) {
      failure = where() + "byteCount " + std::to_string(ts.byteCount.load()) + ", the stream framed " +
                std::to_string(framer.file.size()) + " bytes";
    } else if (fileSize != ts.byteCount) {
      failure = where() + "byteCount " + std::to_string(ts.byteCount.load()) + " for a file of " +
                std::to_string(fileSize) + " bytes";
    } else if (ts.messageCount != framer.messages) {
      failure = where() + "messageCount " + std::to_string(ts.messageCount.load()) + ", the file holds " +
                std::to_string(framer.messages) + " whole messages";
    } else if (framer.handshake && framer.sampleDump && ts.packetNumber != framer.packetNumber) {
      failure = where() + "packetNumber " + std::to_string(ts.packetNumber.load()) + ", " +
                std::to_string(framer.packetNumber) + " packets acknowledged";
    } else if (framer.answers.size() != answeredBefore) {
      if (framer.answers.size() - compared >= ANSWER_BATCH)
        failure = compareAnswers(rig.receive(framer.answers.size() - compared));
    }
  }
  ts.receiving = false;
  int finishError = dumpFinish(&ts.dumpFile, false);

  if (failure.empty() && finishError != 0) failure = std::string("closing the dump: ") + strerror(finishError);
  if (failure.empty()) {
    Bytes file = rig.dumpContent();
    if (file != framer.file) {
      failure = "the file holds " + hex(file) + ", the stream framed " + hex(framer.file);
    } else if (file.size() != ts.byteCount) {
      failure = "byteCount " + std::to_string(ts.byteCount.load()) + " for a file of " + std::to_string(file.size());
    } else {
      for (uint8_t b : file)
        if (b >= 0xF8) failure = "real-time byte stored: " + hex(&b, 1);
    }
  }
  if (failure.empty() && events.count(EVENT_MESSAGE_CUT) != framer.cuts)
    failure = "reported " + std::to_string(events.count(EVENT_MESSAGE_CUT)) +
              " cut messages, the stream cut " + std::to_string(framer.cuts);
  // The dump is announced once, by the first byte that reaches the file
  // (a packet taken out again may leave it empty).
  const size_t began = events.count(EVENT_DUMP_BEGAN);
  if (failure.empty() && (began > 1 || (began == 0 && !framer.file.empty())))
    failure = "reported " + std::to_string(events.count(EVENT_DUMP_BEGAN)) + " dump beginnings for a file of " +
              std::to_string(framer.file.size()) + " bytes";
  Bytes sent = rig.rest();
  if (failure.empty()) failure = compareAnswers(sent);

  ts.handshakeOn = false;
  ts.protocol = &rolandProtocol;
  ts.packetNumber = 0;
  ts.inPacket = false;
  ts.byteCount = 0;
  setModelId(ts, DEFAULT_MODEL_ID);
  return failure;
}

// The replies the send thread waits for, collected as the protocols define
// them: at most six bytes (a reply is five and its F7, which is not kept);
// a longer message is no reply and is dropped when it grows past six.
// Every F0 starts a reply afresh, also one that cuts the message before it;
// any other status byte that cuts a reply leaves its bytes counted until
// the next F0.
struct ReplyCollector {
  bool sampleDump = false;
  uint8_t model = DEFAULT_MODEL_ID;
  bool inside = false;
  size_t count = 0;
  uint8_t bytes[REPLY_BUFFER_SIZE] = {};
  size_t cuts = 0;  // messages cut short, each worth one warning

  void collect(uint8_t b) {
    if (count >= REPLY_BUFFER_SIZE) {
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

inline const char* replyName(ReplyKind k) {
  switch (k) {
    case REPLY_ACK: return "an acknowledgement";
    case REPLY_RETRY: return "a retry request";
    case REPLY_WAIT: return "a wait request";
    case REPLY_ABORT: return "an abort";
    default: return "no reply";
  }
}

// The reply buffer sits inside TransferState, where AddressSanitizer sees
// no boundary: the bytes between its end and the next member are filled
// with a pattern that a write past the end would change.
class ReplyBufferGuard {
 public:
  explicit ReplyBufferGuard(TransferState& ts)
      : ts_(ts),
        begin_(reinterpret_cast<unsigned char*>(ts.replyBuffer + REPLY_BUFFER_SIZE)),
        end_(reinterpret_cast<unsigned char*>(&ts.dumpFile)),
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

// Looked at directly: even a zero time-out makes eventWait sleep in the
// kernel for a timer's slack, which made this target crawl.
inline bool isPosted(Event* event) {
  std::lock_guard<std::mutex> hold(event->lock);
  return event->posted;
}

// The reply slot as the send thread sets it: armed for a message just
// before that message's last byte goes out, cleared when its wait ends.
inline void setReplySlot(TransferState& ts, uint64_t awaited, ReplyKind kind) {
  std::lock_guard<std::mutex> hold(ts.replyLock);
  ts.reply.awaited = awaited;
  ts.reply.kind = kind;
  ts.reply.lateReplyDue = false;
  ts.lateReplyWatch = false;
}

// Two undefined real-time bytes in a reply-mode input also stand for what
// the send thread does meanwhile; the receive thread gets them as well.
constexpr uint8_t ARM_NEXT_MESSAGE = 0xF9;  // the slot armed for the next message
constexpr uint8_t END_REPLY_WAIT = 0xFD;    // the wait over: no message awaits a reply

inline std::string slotText(uint64_t awaited, ReplyKind kind) {
  return "message " + std::to_string(awaited) + " with " + replyName(kind);
}

// Reply mode (a send is running). Input: a byte of settings (bit 0 Sample
// Dump instead of Roland, bit 1 no message awaiting a reply at the start),
// the model ID, then the MIDI stream.
inline std::string checkReceiveReply(const uint8_t* data, size_t size) {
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
  setModelId(ts, ref.model);
  ts.handshakeOn = true;
  ts.ackReceived = false;
  eventReset(&ts.replyEvent);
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
    const bool ackBefore = ts.ackReceived;
    const ReplyKind reply = ref.feed(b);
    receiveByte(ts, b);
    const bool posted = isPosted(&ts.replyEvent);

    if (ts.byteCount > REPLY_BUFFER_SIZE) {
      failure = where() + "byteCount " + std::to_string(ts.byteCount.load()) + " in reply mode";
    } else if (!guard.intact()) {
      failure = where() + "written past the end of replyBuffer";
    } else if (ts.dumpFile.used != bufferedBefore || ts.dumpFile.written != writtenBefore) {
      failure = where() + "a reply byte went to the dump file";
    } else if (ts.inPacket != ref.inside || ts.byteCount != ref.count) {
      failure = where() + "inPacket " + std::to_string(ts.inPacket.load()) + " byteCount " +
                std::to_string(ts.byteCount.load()) + ", expected " + std::to_string(ref.inside) + " " +
                std::to_string(ref.count);
    } else {
      for (size_t k = 0; k < ref.count; ++k)
        if (ts.replyBuffer[k] != ref.bytes[k]) {
          uint8_t got[REPLY_BUFFER_SIZE];
          for (size_t j = 0; j < ref.count; ++j) got[j] = ts.replyBuffer[j];
          failure = where() + "replyBuffer " + hex(got, ref.count) + ", expected " + hex(ref.bytes, ref.count);
          break;
        }
    }
    if (!failure.empty()) break;

    // An abort ends the send whatever it waits for; any other reply counts
    // only as the first real answer to the message awaited.
    bool wantPosted = false, wantAck = ackBefore;
    const uint64_t awaitedBefore = awaited;
    const ReplyKind creditedBefore = credited;
    if (reply == REPLY_ABORT) {
      aborted = true;
      credited = REPLY_ABORT;
      wantPosted = true;
    } else if (reply != REPLY_NONE && awaited != 0 && (credited == REPLY_NONE || credited == REPLY_WAIT)) {
      credited = reply;
      wantPosted = true;
      if (reply == REPLY_ACK) wantAck = true;
    }
    uint64_t slotAwaited;
    ReplyKind slotKind;
    {
      std::lock_guard<std::mutex> hold(ts.replyLock);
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
    } else if (ts.ackReceived != wantAck) {
      failure = where() + context + (wantAck ? " did not set ackReceived" : " changed ackReceived");
    }
    if (!failure.empty() || aborted) break;
    if (posted) eventReset(&ts.replyEvent);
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

// ---------------------------------------------------------------------------
// The command line

// A whole decimal number from low to high, as the option table in the
// README has it; leading zeros are fine.
inline bool optionNumber(const std::string& text, int low, int high, int* value) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  size_t first = text.find_first_not_of('0');
  std::string digits = first == std::string::npos ? "0" : text.substr(first);
  if (digits.size() > 9) return false;
  int v = std::stoi(digits);
  if (v < low || v > high) return false;
  *value = v;
  return true;
}

inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Input: the arguments, separated by NUL bytes.
inline std::string checkOptions(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      args.emplace_back();
    else
      args.back() += static_cast<char>(data[i]);
  }
  std::vector<char*> argv = {const_cast<char*>("pellorin")};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  TransferState ts;
  StartupSettings got;
  parseOptions(ts, static_cast<int>(argv.size() - 1), argv.data(), &got);
  const bool handshakeOn = ts.handshakeOn;
  const HandshakeProtocol* protocol = ts.protocol;
  const unsigned model = modelId(ts);

  StartupSettings want;
  bool wantHandshake = false;
  const HandshakeProtocol* wantProtocol = &rolandProtocol;
  int wantModel = DEFAULT_MODEL_ID;
  std::string firstBad;
  for (const std::string& a : args) {
    if (a.size() < 2 || a[0] != '/') continue;
    std::string value = a.substr(2);
    int number;
    switch (a[1]) {
      case 'D': want.driverName = value; break;
      case 'N': want.resetDriver = false; break;
      case 'L': want.listPorts = true; break;
      case 'P': want.progress = true; break;
      case 'H':
        if (value.size() >= 1 && value[0] == '1') {
          if (value.size() >= 3) {
            int high = hexDigit(value[1]), low = hexDigit(value[2]);
            // Not two hexadecimal digits: an error, and nothing changes.
            if (high < 0 || low < 0) {
              if (firstBad.empty()) firstBad = a.substr(0, 2);
              break;
            }
            wantModel = (high * 16 + low) & 0x7F;
          }
          wantHandshake = true;
          wantProtocol = &rolandProtocol;
        } else if (value.size() >= 1 && value[0] == '2') {
          wantHandshake = true;
          wantProtocol = &sampleDumpProtocol;
        }
        break;
      case 'W':
        if (optionNumber(value, 0, MAX_MESSAGE_PAUSE_MS, &number))
          want.messagePauseMs = number;
        else if (firstBad.empty())
          firstBad = a.substr(0, 2);
        break;
      case 'T':
        if (optionNumber(value, 1, MAX_QUIET_END_SECONDS, &number))
          want.quietEndSeconds = number;
        else if (firstBad.empty())
          firstBad = a.substr(0, 2);
        break;
      case 'I':
      case 'X':
      case 'O': {
        std::string& file = a[1] == 'I' ? want.inspectFile : a[1] == 'X' ? want.convertFrom : want.convertTo;
        file = value;
        if (value.empty() && firstBad.empty()) firstBad = a.substr(0, 2);
        break;
      }
      default: break;
    }
  }
  const bool unpaired = want.convertFrom.empty() != want.convertTo.empty();

  auto differs = [](const char* what, const std::string& g, const std::string& w) {
    return std::string(what) + " \"" + g + "\", expected \"" + w + "\"";
  };
  if (got.driverName != want.driverName) return differs("driver", got.driverName, want.driverName);
  if (model > 0x7F) return "model ID " + std::to_string(model) + " is not a 7-bit byte";
  if (model != static_cast<unsigned>(wantModel))
    return "model ID " + std::to_string(model) + ", expected " + std::to_string(wantModel);
  if (handshakeOn != wantHandshake || protocol != wantProtocol) return "handshake setting differs";
  if (got.resetDriver != want.resetDriver || got.listPorts != want.listPorts || got.progress != want.progress)
    return "/N, /L or /P setting differs";
  if (got.messagePauseMs != want.messagePauseMs || got.quietEndSeconds != want.quietEndSeconds)
    return "/W " + std::to_string(got.messagePauseMs) + " /T " + std::to_string(got.quietEndSeconds) +
           ", expected " + std::to_string(want.messagePauseMs) + " " + std::to_string(want.quietEndSeconds);
  if (got.inspectFile != want.inspectFile) return differs("/I", got.inspectFile, want.inspectFile);
  if (got.convertFrom != want.convertFrom) return differs("/X", got.convertFrom, want.convertFrom);
  if (got.convertTo != want.convertTo) return differs("/O", got.convertTo, want.convertTo);
  if (!firstBad.empty()) {
    if (got.error.rfind("ERROR: " + firstBad, 0) != 0) return "error \"" + got.error + "\" is not about " + firstBad;
  } else if (got.error.empty() == unpaired) {
    return "error \"" + got.error + "\"" + (unpaired ? ", expected one about /X and /O" : ", expected none");
  }
  return "";
}

// ---------------------------------------------------------------------------
// The key decoder

// Keys as a flat list: the number of codes, then the codes, per key.
using KeyList = std::vector<int>;

inline std::string checkOneKey(const DecodedKey& key, const uint8_t* bytes, size_t used) {
  auto where = [&] { return "key from " + hex(bytes, used) + ": "; };
  if (key.count < 0 || key.count > 2) return where() + "count " + std::to_string(key.count);
  for (int i = 0; i < key.count; ++i)
    if (key.codes[i] < 0 || key.codes[i] > 255) return where() + "code " + std::to_string(key.codes[i]);
  if (key.count == 2 && key.codes[0] != KEY_FUNCTION && key.codes[0] != KEY_EXTENDED)
    return where() + "two codes starting with " + std::to_string(key.codes[0]);
  // A key of one code is always a byte just as it came.
  if (key.count == 1 && (used != 1 || key.codes[0] != bytes[0])) return where() + "one code from a sequence";
  if (key.count == 0 && bytes[0] != KEY_ESC) return where() + "no key from a byte that starts no sequence";
  return "";
}

inline void appendKey(const DecodedKey& key, KeyList* keys) {
  keys->push_back(key.count);
  for (int i = 0; i < key.count && i < 2; ++i) keys->push_back(key.codes[i]);
}

// Input: bytes as the terminal sends them.
inline std::string checkKeyDecoder(const uint8_t* data, size_t size) {
  // All of it at once, nothing more to come.
  KeyList whole;
  bool anyEsc = false;
  for (size_t at = 0; at < size;) {
    DecodedKey key;
    size_t used = decodeKey(data + at, size - at, false, &key);
    if (used == 0 || used > size - at)
      return "at " + std::to_string(at) + ": used " + std::to_string(used) + " of " + std::to_string(size - at) +
             " bytes with nothing more to come";
    if (std::string f = checkOneKey(key, data + at, used); !f.empty()) return f;
    appendKey(key, &whole);
    at += used;
  }
  for (size_t i = 0; i < size; ++i) anyEsc = anyEsc || data[i] == KEY_ESC;
  if (!anyEsc) {
    KeyList plain;
    for (size_t i = 0; i < size; ++i) plain.insert(plain.end(), {1, data[i]});
    if (whole != plain) return "bytes without Esc did not decode to themselves";
  }

  // The same bytes arriving one at a time, the decoder waiting whenever a
  // sequence may go on: a terminal splits its output anywhere, and where it
  // split must not change the keys.
  KeyList streamed;
  size_t at = 0;
  for (size_t arrived = 1; arrived <= size; ++arrived) {
    while (at < arrived) {
      DecodedKey key;
      size_t used = decodeKey(data + at, arrived - at, true, &key);
      if (used > arrived - at) return "at " + std::to_string(at) + ": used more bytes than had arrived";
      if (used == 0) {
        if (data[at] != KEY_ESC) return "at " + std::to_string(at) + ": waited for more after a plain byte";
        // What waits for more is one unfinished sequence: if nothing more
        // comes, all of it goes, leaving no stray characters behind.
        DecodedKey last;
        size_t usedAtEnd = decodeKey(data + at, arrived - at, false, &last);
        if (usedAtEnd != arrived - at)
          return "unfinished sequence " + hex(data + at, arrived - at) + " used " + std::to_string(usedAtEnd) +
                 " bytes when nothing more came";
        break;
      }
      if (std::string f = checkOneKey(key, data + at, used); !f.empty()) return f;
      appendKey(key, &streamed);
      at += used;
    }
  }
  while (at < size) {
    DecodedKey key;
    size_t used = decodeKey(data + at, size - at, false, &key);
    if (used == 0 || used > size - at) return "at the end: used " + std::to_string(used);
    appendKey(key, &streamed);
    at += used;
  }
  if (streamed != whole) return "keys differ when the bytes arrive one at a time";
  return "";
}

// ---------------------------------------------------------------------------
// The lines the commands read

inline bool isWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The wave number atoi would read, at any length, reduced modulo 16384:
// the digits go into an unbounded binary number, whose low 14 bits are the
// magnitude's remainder, since 16384 is a power of two.
inline unsigned referenceWaveNumber(const std::string& line, bool* fitsInt) {
  size_t i = 0;
  while (i < line.size() && isWhiteSpace(line[i])) ++i;
  bool negative = false;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
  std::vector<uint32_t> limbs;  // least significant first
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    uint64_t carry = static_cast<uint64_t>(line[i] - '0');
    for (uint32_t& limb : limbs) {
      uint64_t v = static_cast<uint64_t>(limb) * 10 + carry;
      limb = static_cast<uint32_t>(v);
      carry = v >> 32;
    }
    if (carry != 0) limbs.push_back(static_cast<uint32_t>(carry));
  }
  uint32_t low = limbs.empty() ? 0 : limbs[0];
  *fitsInt = limbs.size() <= 1 && low <= static_cast<uint32_t>(INT_MAX);
  unsigned magnitude = low & 0x3FFF;
  return negative ? (16384 - magnitude) & 0x3FFF : magnitude;
}

// Input: one line as typed.
inline std::string checkLineInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);

  unsigned bits = waveNumberBits(line);
  bool fitsInt = false;
  unsigned want = referenceWaveNumber(line, &fitsInt);
  if (bits >= 16384) return "wave number " + std::to_string(bits) + " has more than 14 bits";
  if (bits != want) return "wave number " + std::to_string(bits) + ", expected " + std::to_string(want);
  if (fitsInt) {
    unsigned fromAtoi = static_cast<unsigned>(atoi(line.c_str())) & 0x3FFF;
    if (bits != fromAtoi) return "wave number " + std::to_string(bits) + ", atoi gives " + std::to_string(fromAtoi);
  }

  std::string t = trimmed(line);
  if (!t.empty() && (isWhiteSpace(t.front()) || isWhiteSpace(t.back()))) return "white space left at an end";
  size_t lead = 0;
  while (lead < line.size() && isWhiteSpace(line[lead])) ++lead;
  if (t.empty()) {
    if (lead != line.size()) return "a line with more than white space trimmed to nothing";
    return "";
  }
  if (line.compare(lead, t.size(), t) != 0) return "trimmed line is not the line from its first non-space";
  for (size_t k = lead + t.size(); k < line.size(); ++k)
    if (!isWhiteSpace(line[k])) return "trimmed line stops before the last non-space";
  return "";
}

}  // namespace fuzzprops
