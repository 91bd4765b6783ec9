#include "emulator/sds_sampler.h"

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
  return static_cast<uint16_t>(message[4] | (message[5] << 7));
}

DumpResult runSdsDump(Link& link, const sds::Sample& sample, uint8_t channel, Duration timeout) {
  DumpResult result;
  const auto messages = sds::dumpMessages(sample, channel);
  for (size_t i = 0; i < messages.size(); ++i) {
    bool answered = false;
    bool resend = true;
    while (!answered) {
      if (resend) {
        if (!link.send(messages[i])) {
          result.outcome = DumpOutcome::HungUp;
          return result;
        }
        ++result.messagesSent;
        result.bytesSent += messages[i].size();
        resend = false;
      }
      auto reply = link.nextMessage(timeout);
      if (!reply) {
        result.outcome = link.stopping() ? DumpOutcome::HungUp : DumpOutcome::TimedOut;
        if (result.outcome == DumpOutcome::TimedOut) link.log("sds: no answer in time, stopping");
        return result;
      }
      result.replies.push_back(reply->bytes);
      const auto header = sds::parse(reply->bytes);
      if (!header || !forChannel(*header, channel) || !sds::isReply(header->command)) continue;
      switch (header->command) {
        case sds::kAck:
          result.ackedPackets.push_back(sds::packetNumber(reply->bytes));
          answered = true;
          break;
        case sds::kNak:
          ++result.resends;
          resend = true;
          break;
        case sds::kCancel:
          link.log("sds: computer cancelled the dump");
          result.outcome = DumpOutcome::Rejected;
          return result;
        case sds::kWait:
          // WAIT holds the dump until the computer says more; the next
          // reply gets a fresh time-out.
          break;
      }
    }
  }
  result.outcome = DumpOutcome::Done;
  result.lastAcknowledged = true;
  return result;
}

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

std::future<DumpResult> SdsSampler::dump(uint16_t wave) {
  sds::Sample sample;
  SdsConfig config;
  {
    std::lock_guard lock(mutex_);
    sample = sample_;
    config = config_;
  }
  sample.wave = wave;
  return attached().post([sample, config](Link& link) {
    return runSdsDump(link, sample, config.channel, config.replyTimeout);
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
  return dumpsChanged_.wait_for(lock, timeout, [&] { return dumps_.size() >= count; });
}

std::vector<Bytes> SdsSampler::answersSent() const {
  std::lock_guard lock(mutex_);
  return answers_;
}

void SdsSampler::answer(uint8_t command, uint8_t packet, const SdsConfig& config, Link& link) {
  if (config.ackDelay > Duration::zero() && !link.pause(config.ackDelay)) return;
  const Bytes reply = sds::handshake(command, packet, config.channel);
  {
    std::lock_guard lock(mutex_);
    answers_.push_back(reply);
  }
  link.send(reply);
}

void SdsSampler::onMessage(const Message& message, Link& link) {
  const auto header = sds::parse(message.bytes);
  std::unique_lock lock(mutex_);
  const SdsConfig config = config_;
  if (!header || !forChannel(*header, config.channel)) return;

  if (const auto wave = sdsRequestedWave(message.bytes, config.channel)) {
    requests_.push_back(*wave);
    sds::Sample sample = sample_;
    lock.unlock();
    sample.wave = *wave;
    link.log("sds: dump request for wave " + std::to_string(*wave));
    DumpResult result = runSdsDump(link, sample, config.channel, config.replyTimeout);
    link.log(std::string("sds: dump ") + toString(result.outcome));
    lock.lock();
    dumps_.push_back(std::move(result));
    lock.unlock();
    dumpsChanged_.notify_all();
    return;
  }

  if (header->command == sds::kHeader && message.bytes.size() == sds::kHeaderSize) {
    packetsSinceHeader_ = 0;
    lock.unlock();
    answer(sds::kAck, 0, config, link);
    return;
  }
  if (header->command != sds::kPacket) return;

  const size_t index = packetsSinceHeader_++;
  std::optional<SdsReceiveFault::Kind> fault;
  for (const auto& f : faults_) {
    if (f.atPacket == index || (f.kind == SdsReceiveFault::SilentAfter && f.atPacket < index))
      fault = f.kind;
  }
  lock.unlock();

  const uint8_t number = sds::packetNumber(message.bytes);
  if (fault == SdsReceiveFault::SilentAfter) {
    link.log("sds: fault plan, not answering packet " + std::to_string(index));
    return;
  }
  if (fault == SdsReceiveFault::Cancel) {
    answer(sds::kCancel, number, config, link);
  } else if (!sds::packetChecksumOk(message.bytes) || fault == SdsReceiveFault::NakOnce) {
    answer(sds::kNak, number, config, link);
  } else {
    answer(sds::kAck, number, config, link);
  }
}

}  // namespace emu
