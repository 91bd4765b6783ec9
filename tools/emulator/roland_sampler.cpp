/*
 * Plays both directions of the Roland exclusive handshake over a Link: it sends dumps one message
 * at a time, waiting for the reply before the next, and answers what the computer sends. dump()
 * and a received RQD both lead to runRolandDump(), which works on copies of the settings, so a
 * setter does not affect a dump already ordered. onMessage() deals with replies and requests
 * first; what remains is counted, matched with the fault plan and answered, and after an ACK
 * take() stores it. mutex_ guards the members and is released before anything is sent;
 * acceptMutex_ comes before it where both are held.
 */
#include "emulator/roland_sampler.h"

#include <algorithm>

namespace emu {

namespace {

// Waits for a Roland reply (ACK/ERR/RJC) until `deadline`. Whatever else the
// computer sends meanwhile is kept in the result but does not count.
std::optional<uint8_t> awaitReply(Link& link, Clock::time_point deadline, DumpResult& result) {
  // The deadline is absolute and the remaining time is worked out anew on each pass, so unrelated
  // messages cannot stretch the wait.
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    auto message = link.nextMessage(deadline - now);
    if (!message) {
      if (link.stopping()) return std::nullopt;
      continue;  // woken early; the deadline decides
    }
    result.replies.push_back(message->bytes);
    const auto header = roland::parse(message->bytes);
    if (header && roland::isReply(header->command)) return header->command;
  }
}

}  // namespace

DumpResult runRolandDump(Link& link, const RolandConfig& config, std::span<const uint8_t> data,
                         uint32_t address, std::vector<DumpFault> faults, bool withWsd) {
  DumpResult result;
  auto messages = roland::dumpMessages(config.model, data, address, config.packetSize,
                                       config.device);
  // Message numbers in the fault plan count from whatever is first in this list, so without the
  // WSD they all move down by one.
  if (!withWsd) messages.erase(messages.begin());
  const Bytes err = roland::handshake(roland::kERR, config.model, config.device);
  const Bytes rjc = roland::handshake(roland::kRJC, config.model, config.device);

  // Counts only what the link took. ERR, RJC and resends go through here as well, so they are part
  // of both totals.
  auto send = [&](const Bytes& m) {
    if (!link.send(m)) return false;
    ++result.messagesSent;
    result.bytesSent += m.size();
    return true;
  };

  // Sends `first` (the message, or a damaged copy of it) and sees it
  // through: `message` resent on ERR, until ACK. Returns false when the dump
  // must end, with result.outcome set.
  auto exchange = [&](const Bytes& first, const Bytes& message, bool final) {
    if (!send(first)) {
      result.outcome = DumpOutcome::HungUp;
      return false;
    }
    for (;;) {
      // Each wait gets a fresh replyTimeout, so a resent message has as long to be answered as the
      // first one.
      const auto reply = awaitReply(link, Clock::now() + config.replyTimeout, result);
      if (!reply) {
        // An empty reply means either a stop or a timeout. The stop is tested first, so that
        // shutting down is not reported as a timeout and sends no RJC.
        if (link.stopping()) {
          result.outcome = DumpOutcome::HungUp;
        } else if (final) {
          // Nothing follows the EOD, so there is nothing to refuse either.
          result.outcome = DumpOutcome::Done;
        } else {
          link.log("roland: no answer in time, sending RJC");
          send(rjc);
          result.outcome = DumpOutcome::TimedOut;
        }
        return false;
      }
      if (*reply == roland::kACK) {
        // Done without this flag means that the EOD got no answer, or got an ERR while resending
        // was off.
        if (final) result.lastAcknowledged = true;
        return true;
      }
      if (*reply == roland::kRJC) {
        link.log("roland: computer rejected the dump");
        result.outcome = DumpOutcome::Rejected;
        return false;
      }
      if (!config.resendOnErr) {
        link.log("roland: computer sent ERR, going on without resending");
        return true;
      }
      link.log("roland: computer sent ERR, resending");
      ++result.resends;
      if (!send(message)) {
        result.outcome = DumpOutcome::HungUp;
        return false;
      }
    }
  };

  // For example, 600 bytes in packets of 256 make a WSD, three DATs and an EOD: five messages,
  // with i = 4 the final one.
  for (size_t i = 0; i < messages.size(); ++i) {
    // A copy, so that a damaged checksum stays out of messages[i], which is what an ERR brings.
    Bytes first = messages[i];
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->atMessage != i) continue;
      // Copied because erase() invalidates the iterator. Every path below leaves this loop, so one
      // message uses up at most one entry.
      const DumpFault fault = *it;
      faults.erase(it);
      if (fault.kind == DumpFault::Rjc) {
        link.log("roland: fault plan, sending RJC");
        send(rjc);
        result.outcome = DumpOutcome::Aborted;
        return result;
      }
      if (fault.kind == DumpFault::BadChecksum) {
        link.log("roland: fault plan, message " + std::to_string(i) + " with a wrong checksum");
        // The checksum sits just before the F7. Flipping its lowest bit makes the sum wrong yet
        // keeps it a valid 7-bit data byte: 0x35 becomes 0x34.
        if (first.size() >= 3) first[first.size() - 2] ^= 0x01;
        break;
      }
      link.log("roland: fault plan, sending ERR");
      // Passed as not final even before the EOD, so silence after the ERR ends in RJC and
      // TimedOut. If the computer answers with ERR, it is the ERR that is resent, not the message.
      if (!exchange(err, err, false)) return result;
      break;
    }
    if (!exchange(first, messages[i], i + 1 == messages.size())) return result;
  }
  result.outcome = DumpOutcome::Done;
  return result;
}

RolandSampler::RolandSampler(RolandConfig config) : config_(config) {}

RolandConfig RolandSampler::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

void RolandSampler::setConfig(const RolandConfig& config) {
  std::lock_guard lock(mutex_);
  config_ = config;
}

void RolandSampler::setModel(uint8_t model) {
  std::lock_guard lock(mutex_);
  config_.model = model;
}

void RolandSampler::setReplyTimeout(Duration timeout) {
  std::lock_guard lock(mutex_);
  config_.replyTimeout = timeout;
}

void RolandSampler::setAckDelay(Duration delay) {
  std::lock_guard lock(mutex_);
  config_.ackDelay = delay;
}

void RolandSampler::setChecksumCheck(bool on) {
  std::lock_guard lock(mutex_);
  config_.checkChecksums = on;
}

void RolandSampler::setDumpFaults(std::vector<DumpFault> faults) {
  std::lock_guard lock(mutex_);
  dumpFaults_ = std::move(faults);
}

void RolandSampler::setReceiveFaults(std::vector<ReceiveFault> faults) {
  std::lock_guard lock(mutex_);
  receiveFaults_ = std::move(faults);
}

void RolandSampler::setRequestData(Bytes data) {
  std::lock_guard lock(mutex_);
  requestData_ = std::move(data);
}

std::future<DumpResult> RolandSampler::dump(Bytes data, uint32_t address) {
  RolandConfig config;
  std::vector<DumpFault> faults;
  {
    std::lock_guard lock(mutex_);
    config = config_;
    faults = dumpFaults_;
  }
  // The job owns its data, settings and faults, because dump() can return long before the worker
  // is finished with them.
  return attached().post([=, data = std::move(data)](Link& link) {
    return runRolandDump(link, config, data, address, faults);
  });
}

size_t RolandSampler::messagesReceived() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<Bytes> RolandSampler::answersSent() const {
  std::lock_guard lock(mutex_);
  return answers_;
}

void RolandSampler::resetCounters() {
  std::lock_guard lock(mutex_);
  received_ = 0;
  answers_.clear();
}

std::vector<Bytes> RolandSampler::accepted() const {
  std::lock_guard accepting(acceptMutex_);
  std::lock_guard lock(mutex_);
  return accepted_;
}

Bytes RolandSampler::memory(uint32_t from, size_t n) const {
  std::lock_guard accepting(acceptMutex_);
  std::lock_guard lock(mutex_);
  Bytes out(n, 0x00);
  // Reading past the end leaves the zeros in place: with 10 bytes held, memory(8, 4) gives bytes 8
  // and 9 and then 00 00.
  for (size_t i = 0; i < n && from + i < memory_.size(); ++i) out[i] = memory_[from + i];
  return out;
}

std::vector<std::pair<uint32_t, Bytes>> RolandSampler::memoryWritten() const {
  std::lock_guard accepting(acceptMutex_);
  std::lock_guard lock(mutex_);
  std::vector<std::pair<uint32_t, Bytes>> runs;
  for (size_t a = 0; a < written_.size(); ++a) {
    if (!written_[a]) continue;
    // A run ends at its first address plus its length. With addresses 2, 3 and 7 written, the run
    // from 2 ends at 4, so 7 starts a new one.
    if (runs.empty() || runs.back().first + runs.back().second.size() != a)
      runs.emplace_back(static_cast<uint32_t>(a), Bytes{});
    runs.back().second.push_back(memory_[a]);
  }
  return runs;
}

void RolandSampler::clearMemory() {
  std::lock_guard accepting(acceptMutex_);
  std::lock_guard lock(mutex_);
  accepted_.clear();
  memory_.clear();
  written_.clear();
}

// Every accepted message is listed, but only DT1 and DAT change the memory image. Takes mutex_
// itself, so the caller must not hold it; onMessage() calls it with acceptMutex_ held.
void RolandSampler::take(const Bytes& message, std::optional<roland::Header> header) {
  std::lock_guard lock(mutex_);
  accepted_.push_back(message);
  // F0 41 dev mdl cmd aa aa aa data... sum F7
  constexpr size_t kDataAt = 8;
  if (!header || (header->command != roland::kDT1 && header->command != roland::kDAT) ||
      message.size() < kDataAt + 2)
    return;
  // Seven bits per byte: 00 02 10 is 2 * 128 + 16 = 272.
  const uint32_t address = roland::decode21(std::span<const uint8_t, 3>(&message[5], 3));
  // Takes off the eight bytes before the data and the checksum and F7 after it, so a 12-byte
  // message holds 2 data bytes. The size test above keeps this from going below zero.
  const size_t n = message.size() - kDataAt - 2;
  // Both vectors grow together, since memoryWritten() uses one index for the two.
  if (memory_.size() < address + n) {
    memory_.resize(address + n, 0x00);
    written_.resize(address + n, false);
  }
  for (size_t i = 0; i < n; ++i) {
    memory_[address + i] = message[kDataAt + i];
    written_[address + i] = true;
  }
}

// Call with mutex_ held. The first matching entry in list order wins: with ErrAlways at 2 listed
// before Reject at 5, message 5 gets ERR; the other way round it gets RJC. Entries are not used
// up, so they apply again after resetCounters().
std::optional<ReceiveFault::Kind> RolandSampler::faultFor(size_t index) const {
  for (const auto& f : receiveFaults_) {
    const bool fromThen = f.kind == ReceiveFault::ErrAlways || f.kind == ReceiveFault::SilentAfter;
    if (f.atMessage == index || (fromThen && f.atMessage < index)) return f.kind;
  }
  return std::nullopt;
}

void RolandSampler::onMessage(const Message& message, Link& link) {
  const auto header = roland::parse(message.bytes);
  // A late ACK or ERR after a dump is over is not a message to answer, and
  // answering it would start an endless exchange.
  if (header && roland::isReply(header->command)) return;

  std::unique_lock lock(mutex_);
  // One copy serves the whole answer, so a setter running meanwhile cannot mix old and new
  // settings in it.
  const RolandConfig config = config_;
  const Bytes& m = message.bytes;
  // F0 7E dev 06 01 F7, to this device or to all (7F).
  if (m.size() == 6 && m[1] == 0x7E && (m[2] == config.device || m[2] == 0x7F) && m[3] == 0x06 && m[4] == 0x01) {
    lock.unlock();
    // The reply carries this device's own number even when the request was addressed to 7F.
    link.send(Bytes{0xF0, 0x7E, config.device, 0x06, 0x02, roland::kManufacturer, config.model, 0x00, 0x00, 0x00,
                    0x01, 0x00, 0x00, 0x00, 0xF7});
    return;
  }
  // F0 41 dev mdl 11 aaaaaa ssssss sum F7
  if (header && header->command == roland::kRQ1 && m.size() == 13) {
    const Bytes data = requestData_;
    lock.unlock();
    const uint32_t address = roland::decode21(std::span<const uint8_t, 3>(&m[5], 3));
    const uint32_t size = roland::decode21(std::span<const uint8_t, 3>(&m[8], 3));
    if (address >= data.size() || size == 0) {
      link.log("roland: RQ1 outside the data, not answering");
      return;
    }
    // The end is clipped to the data: with 100 bytes held, a request for 20 from address 90 gets
    // 10. The test above ensures that the subtraction cannot wrap.
    const size_t n = std::min<size_t>(size, data.size() - address);
    link.send(roland::dat(config.model, address, std::span<const uint8_t>(data).subspan(address, n), config.device,
                          roland::kDT1));
    return;
  }
  if (header && header->command == roland::kRQD) {
    const Bytes data = requestData_;
    lock.unlock();
    if (data.empty()) {
      link.log("roland: RQD but nothing to send, refusing");
      link.send(roland::handshake(roland::kRJC, config.model, config.device));
      return;
    }
    // Here the address is only where the packets say they belong; all of the data is sent, whereas
    // an RQ1 uses it as an offset into the data. A request too short to hold an address starts at
    // 0.
    const uint32_t address = message.bytes.size() >= 8
                                 ? roland::decode21(std::span<const uint8_t, 3>(&message.bytes[5], 3))
                                 : 0;
    // Runs to the end before returning, taking the computer's replies from the link itself. The
    // fault list is empty, so setDumpFaults() has no effect on requested dumps.
    const auto result = runRolandDump(link, config, data, address, {}, false);
    link.log(std::string("roland: requested dump ") + toString(result.outcome));
    return;
  }

  // Requests handled above have already returned, so they do not move the index that receive
  // faults refer to. A message left unanswered by the plan does count.
  const size_t index = received_++;
  const auto fault = faultFor(index);
  lock.unlock();

  if (fault == ReceiveFault::Silent || fault == ReceiveFault::SilentAfter) {
    link.log("roland: fault plan, not answering message " + std::to_string(index));
    return;
  }
  // A planned fault takes precedence over the checksum test. Without one, only a DAT or DT1 can
  // get ERR; a WSD or EOD gets ACK.
  uint8_t answer = roland::kACK;
  if (fault == ReceiveFault::Reject) {
    answer = roland::kRJC;
  } else if (fault == ReceiveFault::ErrOnce || fault == ReceiveFault::ErrAlways) {
    answer = roland::kERR;
  } else if (config.checkChecksums && header &&
             (header->command == roland::kDAT || header->command == roland::kDT1) &&
             !roland::checksumOk(message.bytes)) {
    link.log("roland: bad checksum in message " + std::to_string(index));
    answer = roland::kERR;
  }
  if (config.ackDelay > Duration::zero() && !pauseUntil(link, message.last + config.ackDelay))
    return;
  const Bytes reply = roland::handshake(answer, config.model, config.device);
  std::lock_guard accepting(acceptMutex_);
  {
    std::lock_guard relock(mutex_);
    // Listed before it is sent, so whoever has seen the reply also finds it in answersSent().
    // mutex_ is let go again before the send, since take() needs it afterwards.
    answers_.push_back(reply);
  }
  // A message whose ACK could not be sent is not stored, because the computer never learned that
  // it was accepted.
  if (link.send(reply) && answer == roland::kACK) take(message.bytes, header);
}

}  // namespace emu
