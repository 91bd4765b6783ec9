/*
 * Plays an instrument that sends a patch bank on a timer and answers what it receives. onTick
 * sends bank_ once nextDump_ has passed and the line is quiet; onMessage tries a message as
 * Roland, then as a sample request, then as part of a sample transfer, and pushes nextDump_ back.
 * Instrument calls both from its worker thread, so nextDump_ has no lock, while dumpsSent_ is
 * atomic for readers on other threads.
 */
#include "emulator/demo_role.h"

#include <algorithm>

#include "emulator/generate.h"
#include "emulator/plain_dump.h"
#include "emulator/roland_format.h"
#include "emulator/sds_sampler.h"

namespace emu {

namespace {

constexpr size_t kPatchSize = 128;

Bytes makeBank(const DemoConfig& config) {
  const Bytes data = rolandPatchBank(config.patches, 1, kPatchSize);
  Bytes out;
  for (size_t p = 0; p < config.patches; ++p) {
    // 0x8000 is 02 moved up 14 bits and p sits 7 bits up, so patch 3 gets 0x8180, which is 02 03
    // 00 in 7-bit bytes.
    const auto patch = std::span<const uint8_t>(data).subspan(p * kPatchSize, kPatchSize);
    // Patch p at 02 pp 00, a plausible patch memory layout.
    const Bytes m = roland::dat(config.model, 0x8000u | static_cast<uint32_t>(p << 7), patch, 0,
                                roland::kDT1);
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

}  // namespace

DemoRole::DemoRole(DemoConfig config)
    : config_(config),
      bank_(makeBank(config)),
      sample_(sds::makeSample(config.sampleWords)),
      nextDump_(Clock::now() + config.interval) {}

Duration DemoRole::tickInterval() const {
  // The default 5 s interval gives 500 ms, cut to 250 ms.
  return std::clamp<Duration>(config_.interval / 10, std::chrono::milliseconds(10),
                              std::chrono::milliseconds(250));
}

void DemoRole::onTick(Link& link) {
  const auto now = Clock::now();
  if (now < nextDump_ || link.busyReceiving(config_.quiet)) return;
  link.log("demo: dump button pressed, sending " + std::to_string(bank_.size()) + " bytes");
  const auto result = runPlainDump(link, bank_, {});
  if (result.outcome == DumpOutcome::Done) dumpsSent_.fetch_add(1);
  // Counted from the end of the dump, whatever its outcome, so a failed one waits a full interval
  // too.
  nextDump_ = Clock::now() + config_.interval;
}

void DemoRole::onMessage(const Message& message, Link& link) {
  const Bytes& m = message.bytes;
  link.log("demo: received " + hex(m, 16));
  const auto answer = [&](const Bytes& reply) {
    // A pause cut short means the instrument is stopping, so no answer is sent.
    if (config_.ackDelay <= Duration::zero() || link.pause(config_.ackDelay)) link.send(reply);
  };
  if (const auto header = roland::parse(m)) {
    // Answering a reply could set off an endless exchange of acknowledgements.
    if (roland::isReply(header->command)) return;
    // Answer with the model the computer addressed, whatever it is.
    answer(roland::handshake(roland::kACK, header->model, header->device));
  } else if (const auto wave = sdsRequestedWave(m, 0)) {
    sds::Sample sample = sample_;
    sample.wave = *wave;
    const auto result = runSdsDump(link, sample, 0, config_.replyTimeout);
    link.log(std::string("demo: SDS dump ") + toString(result.outcome));
    // max keeps a later time that is already set.
    nextDump_ = std::max(nextDump_, Clock::now() + config_.sampleHold);
  } else if (const auto sdsHeader = sds::parse(m); sdsHeader && sdsHeader->channel == 0) {
    if (sdsHeader->command == sds::kHeader) {
      answer(sds::handshake(sds::kAck, 0));
    } else if (sdsHeader->command == sds::kPacket) {
      const bool ok = sds::packetChecksumOk(m);
      answer(sds::handshake(ok ? sds::kAck : sds::kNak, sds::packetNumber(m)));
    }
  }
  // Whatever it was, the computer just spoke; give it time before the next
  // timed dump.
  nextDump_ = std::max(nextDump_, Clock::now() + config_.quiet);
}

}  // namespace emu
