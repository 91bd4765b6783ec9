// The receive thread in dump mode against a framer written from what MIDI
// means: the file, the answers and the warnings for any stream.
#include "properties.h"

#include "platform/dump_file.h"
#include "properties/recorded_events.h"
#include "properties/report.h"
#include "transfer/receive_thread.h"
#include "transfer/transfer_state.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace fuzzprops {
namespace {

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
//
// Under a handshake a message is judged at its F7 and only what passes is
// kept and acknowledged. A handshake reply of either protocol (F0 41 dd mm
// 43/4E/4F F7, F0 7E cc 7C..7F pp F7) is no data: it leaves the file, gets
// no answer, and the instrument's own abort (RJC under Roland, CANCEL under
// Sample Dump) ends the dump. A message that fails the check is answered
// with the retry (ERR; NAK with the packet's number) and leaves the file:
// under Roland one whose command carries a checksum (RQ1, DT1, WSD, RQD,
// DAT, after a model ID of leading 00 bytes and one more) that does not
// make the bytes after the command add up to a multiple of 128; under
// Sample Dump a data packet (F0 7E cc 02) that is not 127 bytes long or
// whose checksum is wrong. A message cut short leaves the file too, and is
// asked for again when it shows what it is (F0 41; F0 7E cc 02). The next
// message must then be the refused one again (Sample Dump: a data packet
// with its number or the number expected next; Roland: the same first
// bytes up to the end of the address, the same length when both are
// whole); any other ends the dump with the protocol's abort sent. Under the
// Sample Dump one the same packet as the one kept last (whose ACK went
// astray, so it came again) takes that one's place; any other whole
// message in between makes the next packet a new one. The check reads a
// message's head from its first 127 bytes.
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
  bool announced = false;  // the dump has begun
  bool ended = false;      // the dump was called off, or the refused message did not come again

  void feed(uint8_t b) {
    if (ended || b >= 0xF8) return;
    if (b == 0xF0) {
      if (inside) {
        ++cuts;
        if (handshake) cutMessage();
      }
      inside = true;
      messageStart = file.size();
      store(b);
      return;
    }
    if (!inside) return;
    if (b < 0x80) {
      store(b);
      return;
    }
    inside = false;
    if (b != 0xF7) {
      ++cuts;
      if (handshake) cutMessage();
      return;
    }
    if (handshake) {
      endMessage();
      return;
    }
    file.push_back(b);
    ++messages;
  }

 private:
  static constexpr uint8_t SDS_ACK = 0x7F, SDS_NAK = 0x7E, SDS_CANCEL = 0x7D;
  static constexpr uint8_t ROLAND_ACK = 0x43, ROLAND_ERR = 0x4E, ROLAND_RJC = 0x4F;
  static constexpr size_t HEAD = 127;

  bool pending = false;  // a refused message must come again
  int pendingNumber = -1;
  size_t pendingLength = 0;  // 0: it came cut
  Bytes pendingHead;

  void store(uint8_t b) {
    file.push_back(b);
    if (!handshake || file.size() - messageStart > 5) announced = true;
  }
  Bytes current() const { return Bytes(file.begin() + static_cast<std::ptrdiff_t>(messageStart), file.end()); }

  void answer(const Bytes& message) { answers.insert(answers.end(), message.begin(), message.end()); }
  void rolandAnswer(uint8_t command) { answer({0xF0, 0x41, 0x00, static_cast<uint8_t>(model & 0x7F), command, 0xF7}); }
  void sampleDumpAnswer(uint8_t command, uint8_t number) {
    answer({0xF0, 0x7E, 0x00, command, static_cast<uint8_t>(number & 0x7F), 0xF7});
  }

  static bool isPacket(const Bytes& m) { return m.size() >= 4 && m[1] == 0x7E && m[3] == 0x02; }
  int expected() const { return keptNumber < 0 ? 0 : (keptNumber + 1) & 0x7F; }
  int numberOf(const Bytes& m) const { return m.size() > 4 ? m[4] : expected(); }

  // Roland, new format: where the command is (0: none), from the head.
  static size_t rolandCommandAt(const Bytes& m) {
    const size_t n = std::min(m.size(), HEAD);
    if (n < 3 || m[1] != 0x41 || (m[2] >= 0x30 && m[2] <= 0x3F)) return 0;
    size_t at = 3;
    while (at < n && m[at] == 0x00) ++at;
    return at + 1 < n ? at + 1 : 0;
  }
  static bool carriesChecksum(uint8_t command) {
    return command == 0x11 || command == 0x12 || command == 0x40 || command == 0x41 || command == 0x42;
  }
  static bool rolandDamaged(const Bytes& m) {
    const size_t commandAt = rolandCommandAt(m);
    if (commandAt == 0 || !carriesChecksum(m[commandAt])) return false;
    if (m.size() < commandAt + 2) return true;  // not even a checksum
    uint32_t sum = 0;
    for (size_t i = commandAt + 1; i < m.size(); ++i) sum += m[i];
    return (sum & 0x7F) != 0;
  }
  static size_t rolandHead(const Bytes& m) {
    const size_t commandAt = rolandCommandAt(m);
    const size_t head = commandAt == 0 ? 8 : carriesChecksum(m[commandAt]) ? commandAt + 4 : commandAt + 1;
    return std::min({m.size(), HEAD, head, size_t{16}});
  }

  bool damaged(Bytes m) const {
    if (!sampleDump) return rolandDamaged(m);
    if (!isPacket(m)) return false;
    if (m.size() + 1 != DATA_PACKET_BYTES) return true;
    uint8_t sum = 0;
    for (size_t i = 1; i < CHECKSUM_AT; ++i) sum ^= m[i];
    return (sum & 0x7F) != m[CHECKSUM_AT];
  }

  bool isResend(const Bytes& m, bool whole) const {
    if (sampleDump) {
      const int number = numberOf(m);
      return isPacket(m) && (number == pendingNumber || number == expected());
    }
    if (whole && pendingLength != 0 && m.size() != pendingLength) return false;
    const size_t n = std::min(m.size(), pendingHead.size());
    return std::equal(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(n), pendingHead.begin());
  }

  void notResent() {
    if (sampleDump) {
      sampleDumpAnswer(SDS_CANCEL, packetNumber);
    } else {
      rolandAnswer(ROLAND_RJC);
    }
    ended = true;
  }

  void refuse(const Bytes& m, bool whole) {
    pending = true;
    pendingNumber = sampleDump ? numberOf(m) : -1;
    pendingLength = whole ? m.size() : 0;
    pendingHead.assign(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(rolandHead(m)));
    if (sampleDump) {
      sampleDumpAnswer(SDS_NAK, static_cast<uint8_t>(pendingNumber));
    } else {
      rolandAnswer(ROLAND_ERR);
    }
    file.resize(messageStart);
  }

  void cutMessage() {
    const Bytes m = current();
    file.resize(messageStart);
    const bool named = sampleDump ? isPacket(m) : m.size() > 1 && m[1] == 0x41;
    if (!named) return;
    if (pending && !isResend(m, false)) {
      notResent();
      return;
    }
    refuse(m, false);
  }

  void endMessage() {
    const Bytes m = current();
    if (m.size() == 5) {
      const bool rolandReply = m[1] == 0x41 && (m[4] == ROLAND_ACK || m[4] == ROLAND_ERR || m[4] == ROLAND_RJC);
      const bool sampleDumpReply = m[1] == 0x7E && m[3] >= 0x7C && m[3] <= 0x7F;
      if (rolandReply || sampleDumpReply) {
        file.resize(messageStart);
        if (sampleDump ? sampleDumpReply && m[3] == SDS_CANCEL : rolandReply && m[4] == ROLAND_RJC) ended = true;
        return;
      }
    }
    const bool bad = damaged(m);
    if (pending && !isResend(m, true)) {
      notResent();
      return;
    }
    if (bad) {
      refuse(m, true);
      return;
    }
    pending = false;
    announced = true;
    if (sampleDump) {
      keepSampleDumpMessage(m);
      return;
    }
    rolandAnswer(ROLAND_ACK);
    file.push_back(0xF7);
    ++messages;
  }

  void keepSampleDumpMessage(Bytes message) {
    message.push_back(0xF7);
    const bool packet = isPacket(message);
    const uint8_t number = packet ? message[4] : 0;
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

 public:
  bool isPending() const { return pending; }
};

}  // namespace

std::string checkReceiveDump(ReceiveRig& rig, const uint8_t* data, size_t size) {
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
  ts.modelId = framer.model;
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
    if (framer.ended) {
      // The rest of the stream does not count; what was answered does.
      if (ts.receiving || ts.status != STATUS_TRANSFER_FAILED)
        failure = where() + "still receiving, but the dump was called off or a refused message did not come again";
      break;
    }
    if (!ts.receiving || ts.status != STATUS_OK) {
      failure = where() + "reception stopped (status " + std::to_string(ts.status.load()) + ")";
    } else if (ts.framing.inPacket != framer.inside) {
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
  if (failure.empty() && !framer.ended) {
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
  if (failure.empty() && !framer.ended && events.count(EVENT_MESSAGE_CUT) != framer.cuts)
    failure = "reported " + std::to_string(events.count(EVENT_MESSAGE_CUT)) +
              " cut messages, the stream cut " + std::to_string(framer.cuts);
  // The dump is announced once: by the first byte that reaches the file,
  // and under a handshake by the first message that is longer than a reply
  // or kept.
  const size_t began = events.count(EVENT_DUMP_BEGAN);
  if (failure.empty() && began != (framer.announced ? 1u : 0u))
    failure = "reported " + std::to_string(began) + " dump beginnings, the stream began " +
              std::to_string(framer.announced ? 1 : 0);
  Bytes sent = rig.rest();
  if (failure.empty()) failure = compareAnswers(sent);

  ts.handshakeOn = false;
  ts.protocol = &rolandProtocol;
  ts.packetNumber = 0;
  ts.status = STATUS_OK;
  ts.framing.inPacket = false;
  ts.byteCount = 0;
  ts.modelId = DEFAULT_MODEL_ID;
  return failure;
}

}  // namespace fuzzprops
