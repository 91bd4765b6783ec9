/*
 * Both ends of a Sample Dump Standard transfer, with planned faults. Outgoing, runSdsDump() sends
 * one message at a time and moves on only when an answer settles it; it takes those answers off
 * the queue itself, so they do not reach onMessage(). Incoming, onMessage() acknowledges the
 * header and data packets, and what a packet brought is stored only once its ACK has been sent.
 * Settings and records are shared under mutex_, which is released before anything is sent or
 * waited for. acceptMutex_ spans sending an answer and storing what it accepted, and is taken
 * first.
 */
#include "emulator/sds_sampler.h"

#include <algorithm>

namespace emu {

namespace {

// A message on our channel or on the "all channels" number 7F.
bool forChannel(const sds::Header& header, uint8_t channel) {
  return header.channel == channel || header.channel == 0x7F;
}

}  // namespace

std::optional<uint16_t> sdsRequestedWave(std::span<const uint8_t> message, uint8_t channel) {
  const auto header = sds::parse(message);
  if (!header || header->command != sds::kRequest || !forChannel(*header, channel) ||
      message.size() != 7)
    return std::nullopt;
  // The wave number travels as two 7-bit bytes, low one first: 05 02 gives 5 + 2 * 128 = 261.
  return static_cast<uint16_t>(message[4] | (message[5] << 7));
}

namespace {

// The packet with its checksum made wrong; still a valid 7-bit byte.
Bytes withWrongChecksum(Bytes packet) {
  // Index 125 is the checksum, just before the closing F7. Flipping its lowest bit always changes
  // it and leaves bit 7 clear, so the byte cannot be taken for a status byte.
  packet[sds::kPacketSize - 2] ^= 0x01;
  return packet;
}

// The packet one data byte short: its first data byte left out.
Bytes oneByteShort(const Bytes& packet) {
  // F0 7E cc 02 and the packet number come first, so the number survives and only the data
  // shrinks, from 127 bytes to 126 in all.
  constexpr size_t kFirstData = 5;
  Bytes out(packet.begin(), packet.begin() + kFirstData);
  out.insert(out.end(), packet.begin() + kFirstData + 1, packet.end());
  return out;
}

// The packet with a Note On inside, as when a merger cuts in.
Bytes cutByANote(const Bytes& packet) {
  Bytes out(packet.begin(), packet.begin() + SdsDumpFault::kCutAfter);
  // 90 is a status byte and not a real-time one, so a receiver following the SysexAssembler rules
  // drops the unfinished message there. The tail has no F0 of its own and does not start a new
  // one.
  out.insert(out.end(), {0x90, 0x40, 0x7F});
  out.insert(out.end(), packet.begin() + SdsDumpFault::kCutAfter, packet.end());
  return out;
}

// Whether the plan has (`packet`, `kind`). Each packet's turn comes once
// in a dump, a resend after NAK included, so an entry acts once.
bool planned(const std::vector<SdsDumpFault>& faults, size_t packet, SdsDumpFault::Kind kind) {
  return std::any_of(faults.begin(), faults.end(), [&](const SdsDumpFault& f) {
    return f.atPacket == packet && f.kind == kind;
  });
}

// Waits for the answer that settles the message just sent: ACK, NAK or
// CANCEL on our channel. A WAIT gives the next answer a fresh time-out;
// anything else is kept in the result and passed over. kNoReply on a
// time-out or a stop.
uint8_t awaitAnswer(Link& link, uint8_t channel, Duration timeout, DumpResult& result,
                    PacketReply& record) {
  // Every pass waits the full timeout again, so the limit applies to the gap between messages and
  // not to the whole wait.
  for (;;) {
    auto reply = link.nextMessage(timeout);
    if (!reply) return kNoReply;
    result.replies.push_back(reply->bytes);
    const auto header = sds::parse(reply->bytes);
    if (!header || !forChannel(*header, channel) || !sds::isReply(header->command)) continue;
    if (header->command == sds::kWait) {
      ++record.waits;
      continue;
    }
    record.reply = header->command;
    // The number is recorded but not compared with the packet sent, so a computer that numbers its
    // answers differently still moves the dump on.
    record.replyNumber = sds::packetNumber(reply->bytes);
    return header->command;
  }
}

}  // namespace

DumpResult runSdsDump(Link& link, const sds::Sample& sample, uint8_t channel, Duration timeout,
                      const std::vector<SdsDumpFault>& faults, bool resendOnNak) {
  DumpResult result;
  const auto messages = sds::dumpMessages(sample, channel);

  // Sends one message and waits for what settles it; false when the dump
  // must end, with result.outcome set.
  auto exchange = [&](size_t index, const Bytes& bytes, bool corrupted, bool repeat,
                      uint8_t& reply) {
    if (!link.send(bytes)) {
      result.outcome = DumpOutcome::HungUp;
      return false;
    }
    ++result.messagesSent;
    result.bytesSent += bytes.size();
    PacketReply record;
    record.message = index;
    record.number = index == 0 ? 0 : sds::packetNumber(bytes);
    record.corrupted = corrupted;
    record.repeat = repeat;
    reply = awaitAnswer(link, channel, timeout, result, record);
    // Recorded before the outcome is judged, so a message that got silence or a CANCEL is listed
    // too.
    result.packets.push_back(record);
    if (reply == kNoReply) {
      // nextMessage() gives nullopt for a time-out and for a stop alike; stopping() tells them
      // apart.
      result.outcome = link.stopping() ? DumpOutcome::HungUp : DumpOutcome::TimedOut;
      if (result.outcome == DumpOutcome::TimedOut) link.log("sds: no answer in time, stopping");
      return false;
    }
    if (reply == sds::kCancel) {
      link.log("sds: computer cancelled the dump");
      result.outcome = DumpOutcome::Rejected;
      return false;
    }
    // A repeated packet that is ACKed again adds its number a second time.
    if (reply == sds::kAck) result.ackedPackets.push_back(record.replyNumber);
    return true;
  };

  // Message 0 is the header, so data packet n is message n + 1 and the fault plan is asked about i
  // - 1.
  for (size_t i = 0; i < messages.size(); ++i) {
    const bool isPacket = i > 0;
    // Checked before the other faults, so a Cancel entry wins over any other for the same packet,
    // which is then not sent at all.
    if (isPacket && planned(faults, i - 1, SdsDumpFault::Cancel)) {
      link.log("sds: fault plan, CANCEL at packet " + std::to_string(i - 1));
      link.send(sds::handshake(sds::kCancel, sds::packetNumber(messages[i]), channel));
      result.outcome = DumpOutcome::Aborted;
      return result;
    }
    // The packet as it goes out first: damaged by the plan, or right.
    Bytes first = messages[i];
    if (isPacket && planned(faults, i - 1, SdsDumpFault::Corrupt)) {
      link.log("sds: fault plan, packet " + std::to_string(i - 1) + " with a wrong checksum");
      first = withWrongChecksum(first);
    } else if (isPacket && planned(faults, i - 1, SdsDumpFault::Short)) {
      link.log("sds: fault plan, packet " + std::to_string(i - 1) + " one byte short");
      first = oneByteShort(first);
    } else if (isPacket && planned(faults, i - 1, SdsDumpFault::Cut)) {
      link.log("sds: fault plan, packet " + std::to_string(i - 1) + " cut by a Note On");
      first = cutByANote(first);
    }
    // Comparing the bytes covers all three kinds of damage at once, and is false for the header
    // and for packets not in the plan.
    bool damaged = first != messages[i];
    // Runs until an ACK, or a NAK when resending is off; silence, CANCEL or a lost cable leaves
    // through exchange(). Resends are not limited in number, and a NAKed header is sent again as
    // well.
    for (;;) {
      uint8_t reply = kNoReply;
      if (!exchange(i, damaged ? first : messages[i], damaged, false, reply)) return result;
      if (reply == sds::kAck) break;
      if (!resendOnNak) {
        link.log("sds: NAK, going on without resending");
        break;
      }
      // NAK: the same packet again, and right this time.
      ++result.resends;
      damaged = false;
    }
    if (isPacket && planned(faults, i - 1, SdsDumpFault::Repeat)) {
      link.log("sds: fault plan, packet " + std::to_string(i - 1) + " once more");
      // Whatever the answer, the packet was delivered already: go on.
      uint8_t reply = kNoReply;
      if (!exchange(i, messages[i], false, true, reply)) return result;
    }
  }
  result.outcome = DumpOutcome::Done;
  result.lastAcknowledged = true;
  return result;
}

// The default has 16-bit words of three bytes each, so 1000 words make 3000 bytes, or 25 data
// packets after the header.
SdsSampler::SdsSampler(SdsConfig config) : config_(config), sample_(sds::makeSample(1000)) {}

SdsConfig SdsSampler::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

void SdsSampler::setConfig(const SdsConfig& config) {
  std::lock_guard lock(mutex_);
  config_ = config;
}

void SdsSampler::setReplyTimeout(Duration timeout) {
  std::lock_guard lock(mutex_);
  config_.replyTimeout = timeout;
}

void SdsSampler::setAckDelay(Duration delay) {
  std::lock_guard lock(mutex_);
  config_.ackDelay = delay;
}

void SdsSampler::setSample(sds::Sample sample) {
  std::lock_guard lock(mutex_);
  sample_ = std::move(sample);
}

void SdsSampler::setSampleLength(size_t words, uint8_t bits) {
  setSample(sds::makeSample(words, bits));
}

void SdsSampler::setReceiveFaults(std::vector<SdsReceiveFault> faults) {
  std::lock_guard lock(mutex_);
  faults_ = std::move(faults);
}

void SdsSampler::setDumpFaults(std::vector<SdsDumpFault> faults) {
  std::lock_guard lock(mutex_);
  dumpFaults_ = std::move(faults);
}

std::future<DumpResult> SdsSampler::dump(uint16_t wave) {
  sds::Sample sample;
  SdsConfig config;
  std::vector<SdsDumpFault> faults;
  {
    // The job runs later on the worker thread, so it gets copies: setters called after this point
    // do not change a dump already queued. Its result reaches the caller through the future and is
    // not added to dumps().
    std::lock_guard lock(mutex_);
    sample = sample_;
    config = config_;
    faults = dumpFaults_;
  }
  sample.wave = wave;
  return attached().post([sample, config, faults](Link& link) {
    return runSdsDump(link, sample, config.channel, config.replyTimeout, faults, config.resendOnNak);
  });
}

std::vector<uint16_t> SdsSampler::dumpRequests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<DumpResult> SdsSampler::dumps() const {
  std::lock_guard lock(mutex_);
  return dumps_;
}

bool SdsSampler::waitForDumps(size_t count, Duration timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before waiting, so dumps that finished earlier count too; false means
  // the time ran out first.
  return dumpsChanged_.wait_for(lock, timeout, [&] { return dumps_.size() >= count; });
}

std::vector<Bytes> SdsSampler::answersSent() const {
  std::lock_guard lock(mutex_);
  return answers_;
}

std::optional<sds::Sample> SdsSampler::heldSample() const {
  // Waits out an answer on its way, so a caller who has just seen the ACK also sees the packet it
  // accepted.
  std::lock_guard accepting(acceptMutex_);
  std::lock_guard lock(mutex_);
  if (!heldHeader_) return std::nullopt;
  sds::Sample sample = heldHeader_->format;
  Bytes data;
  for (const auto& [number, bytes] : heldPackets_) data.insert(data.end(), bytes.begin(), bytes.end());
  // Words of another width than the Sample Dump's 8 to 28 bits cannot be
  // decoded; the format still tells the test what came.
  if (sample.bits >= 8 && sample.bits <= 28)
    sample.words = sds::decodeWords(data, sample.bits, heldHeader_->length);
  return sample;
}

std::vector<uint8_t> SdsSampler::heldPackets() const {
  std::lock_guard accepting(acceptMutex_);
  std::lock_guard lock(mutex_);
  std::vector<uint8_t> numbers;
  for (const auto& [number, bytes] : heldPackets_) numbers.push_back(number);
  return numbers;
}

void SdsSampler::keep(std::span<const uint8_t> packet) {
  const uint8_t number = sds::packetNumber(packet);
  Bytes data(packet.begin() + 5, packet.begin() + 5 + sds::kPacketData);
  std::lock_guard lock(mutex_);
  // Only the packet kept last is compared. Numbers 00, 01, 01 leave two packets, the later 01
  // winning, while 00 after 7F is added as a new one when numbering wraps.
  if (!heldPackets_.empty() && heldPackets_.back().first == number) {
    heldPackets_.back().second = std::move(data);
  } else {
    heldPackets_.emplace_back(number, std::move(data));
  }
}

bool SdsSampler::sendAnswer(uint8_t command, uint8_t packet, uint8_t channel, Link& link,
                            const OnSent& onSent) {
  const Bytes reply = sds::handshake(command, packet, channel);
  std::lock_guard accepting(acceptMutex_);
  {
    std::lock_guard lock(mutex_);
    // Recorded ahead of the send, so whoever receives the answer already finds it in
    // answersSent(). An answer whose send fails stays listed.
    answers_.push_back(reply);
  }
  if (!link.send(reply)) return false;
  // Runs with acceptMutex_ held but mutex_ free, because the callbacks lock mutex_ themselves.
  if (onSent) onSent();
  return true;
}

bool SdsSampler::answer(uint8_t command, uint8_t packet, Clock::time_point arrived,
                        const SdsConfig& config, Link& link, const OnSent& onSent) {
  // Counted from arrival: with a 50 ms delay, a message the worker reaches after 30 ms waits only
  // 20 ms more.
  if (config.ackDelay > Duration::zero() && !pauseUntil(link, arrived + config.ackDelay))
    return false;
  return sendAnswer(command, packet, config.channel, link, onSent);
}

bool SdsSampler::holdThenAnswer(uint8_t command, uint8_t packet, const SdsReceiveFault& fault,
                                uint8_t channel, Link& link, const OnSent& onSent) {
  const auto until = Clock::now() + fault.hold;
  for (;;) {
    link.log("sds: fault plan, WAIT for packet " + std::to_string(packet));
    if (!sendAnswer(sds::kWait, packet, channel, link)) return false;
    const auto now = Clock::now();
    // With a hold of 1000 ms and waitEvery of 300 ms, WAIT goes out at about 0, 300, 600 and 900
    // ms. The next would fall past the end, so the last pause runs to 1000 ms and the answer
    // follows.
    const bool again = fault.waitEvery > Duration::zero() && now + fault.waitEvery < until;
    if (!pauseUntil(link, again ? now + fault.waitEvery : until)) return false;
    if (!again) break;
  }
  return sendAnswer(command, packet, channel, link, onSent);
}

void SdsSampler::onMessage(const Message& message, Link& link) {
  const auto header = sds::parse(message.bytes);
  std::unique_lock lock(mutex_);
  const SdsConfig config = config_;
  if (!header || !forChannel(*header, config.channel)) return;

  if (const auto wave = sdsRequestedWave(message.bytes, config.channel)) {
    requests_.push_back(*wave);
    sds::Sample sample = sample_;
    const std::vector<SdsDumpFault> faults = dumpFaults_;
    // A dump can take long and the test may call the getters meanwhile, so it works on copies with
    // the lock released.
    lock.unlock();
    sample.wave = *wave;
    link.log("sds: dump request for wave " + std::to_string(*wave));
    DumpResult result = runSdsDump(link, sample, config.channel, config.replyTimeout, faults, config.resendOnNak);
    link.log(std::string("sds: dump ") + toString(result.outcome));
    lock.lock();
    dumps_.push_back(std::move(result));
    lock.unlock();
    dumpsChanged_.notify_all();
    return;
  }

  if (const auto info = sds::parseHeader(message.bytes)) {
    // The count restarts when the header arrives, but the held sample is replaced only after the
    // ACK is sent; if that fails, the old sample stays.
    packetsSinceHeader_ = 0;
    lock.unlock();
    answer(sds::kAck, 0, message.last, config, link, [&] {
      // A new sample replaces the one held.
      std::lock_guard relock(mutex_);
      heldHeader_ = info;
      heldPackets_.clear();
    });
    return;
  }
  if (header->command != sds::kPacket) return;

  // Counted by arrival and not by packet number. With NakOnce at 3 the resent packet arrives as 4,
  // so it misses that entry and can be ACKed.
  const size_t index = packetsSinceHeader_++;
  std::optional<SdsReceiveFault> fault;
  for (const auto& f : faults_) {
    // The last matching entry in the plan wins. SilentAfter also matches every later index, which
    // keeps the sampler quiet until a new header restarts the count.
    if (f.atPacket == index || (f.kind == SdsReceiveFault::SilentAfter && f.atPacket < index))
      fault = f;
  }
  lock.unlock();

  const uint8_t own = sds::packetNumber(message.bytes);
  // The mask keeps Next within 7 bits: packet 7F is answered with 00.
  const uint8_t number = config.numbering == SdsConfig::Numbering::Own    ? own
                         : config.numbering == SdsConfig::Numbering::Next ? static_cast<uint8_t>((own + 1) & 0x7F)
                                                                          : 0;
  if (fault && fault->kind == SdsReceiveFault::SilentAfter) {
    link.log("sds: fault plan, not answering packet " + std::to_string(index));
    return;
  }
  if (fault && fault->kind == SdsReceiveFault::Cancel) {
    // No callback is passed, so a cancelled packet is not kept.
    answer(sds::kCancel, number, message.last, config, link);
    return;
  }
  const bool nak = !sds::packetChecksumOk(message.bytes) ||
                   (fault && fault->kind == SdsReceiveFault::NakOnce);
  const uint8_t command = nak ? sds::kNak : sds::kAck;
  // Holds the message by reference, which works because the answer functions call it before
  // onMessage() returns.
  const OnSent held = [&] {
    if (!nak) keep(message.bytes);
  };
  if (fault && fault->kind == SdsReceiveFault::WaitThenAck) {
    // The hold takes the place of ackDelay here; the two are not added.
    holdThenAnswer(command, number, *fault, config.channel, link, held);
  } else if (fault && fault->kind == SdsReceiveFault::AnswerTwice) {
    if (!answer(command, number, message.last, config, link, held)) return;
    link.log("sds: fault plan, answering packet " + std::to_string(index) + " twice");
    // The second answer skips ackDelay, already served by the first, and passes no callback since
    // the packet has been dealt with.
    if (pauseUntil(link, Clock::now() + fault->hold)) sendAnswer(command, number, config.channel, link);
  } else {
    answer(command, number, message.last, config, link, held);
  }
}

}  // namespace emu
