// A sampler speaking the Sample Dump Standard: dumps a sample when the
// computer asks for one and acknowledges a sample the computer sends it,
// with faults to order on both sides.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "emulator/role.h"
#include "emulator/sds_format.h"

namespace emu {

struct SdsConfig {
  uint8_t channel = 0x00;
  // How long a dump waits for ACK/NAK/CANCEL before it stops.
  Duration replyTimeout = std::chrono::seconds(2);
  // Before each ACK/NAK/CANCEL the sampler sends.
  Duration ackDelay{};
};

// Receiving: what happens at data packet `atPacket`, counting the data
// packets since the last header (0-based; a resent packet counts again).
struct SdsReceiveFault {
  enum Kind {
    NakOnce,      // NAK this packet although its checksum is right
    Cancel,       // CANCEL at this packet
    SilentAfter,  // no answer to this packet or any later one
  };
  size_t atPacket;
  Kind kind;
};

class SdsSampler final : public Role {
 public:
  explicit SdsSampler(SdsConfig config = {});

  std::string name() const override { return "sds"; }
  void onMessage(const Message& message, Link& link) override;

  SdsConfig config() const;
  void setConfig(const SdsConfig& config);
  void setReplyTimeout(Duration timeout);
  void setAckDelay(Duration delay);
  // What a dump request is answered with; the wave number is taken from the
  // request. Until set, a 16-bit sample of 1000 words.
  void setSample(sds::Sample sample);
  void setSampleLength(size_t words, uint8_t bits = 16);
  void setReceiveFaults(std::vector<SdsReceiveFault> faults);

  // Dumps the sample unasked, on the worker thread.
  std::future<DumpResult> dump(uint16_t wave);

  // Wave numbers of the dump requests received, in order.
  std::vector<uint16_t> dumpRequests() const;
  // Results of the dumps that answered those requests.
  std::vector<DumpResult> dumps() const;
  bool waitForDumps(size_t count, Duration timeout) const;
  // Every ACK/NAK/CANCEL sent while receiving, in order.
  std::vector<Bytes> answersSent() const;

 private:
  void answer(uint8_t command, uint8_t packet, const SdsConfig& config, Link& link);

  mutable std::mutex mutex_;
  mutable std::condition_variable dumpsChanged_;
  SdsConfig config_;
  sds::Sample sample_;
  std::vector<SdsReceiveFault> faults_;
  size_t packetsSinceHeader_ = 0;
  std::vector<uint16_t> requests_;
  std::vector<DumpResult> dumps_;
  std::vector<Bytes> answers_;
};

// The closed-loop dump itself, for worker-thread callers.
DumpResult runSdsDump(Link& link, const sds::Sample& sample, uint8_t channel, Duration timeout);

// Wave number of a dump request F0 7E cc 03 ll hh F7, if it is one.
std::optional<uint16_t> sdsRequestedWave(std::span<const uint8_t> message, uint8_t channel);

}  // namespace emu
