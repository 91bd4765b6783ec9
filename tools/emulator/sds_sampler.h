// A sampler speaking the Sample Dump Standard: dumps a sample when the
// computer asks for one and acknowledges a sample the computer sends it,
// with faults to order on both sides.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "emulator/role.h"
#include "emulator/sds_format.h"

namespace emu {

struct SdsConfig {
  uint8_t channel = 0x00;
  // How long a dump waits for ACK/NAK/CANCEL before it stops.
  Duration replyTimeout = std::chrono::seconds(2);
  // From a message's arrival to the ACK/NAK/CANCEL it gets, like a sampler
  // writing to memory; messages that come meanwhile wait their turn.
  Duration ackDelay{};
  // The packet number the answers to a data packet carry: the packet's own,
  // as the standard has it, or that of the next packet, or always 0, as
  // some instruments do.
  enum class Numbering { Own, Next, Zero };
  Numbering numbering = Numbering::Own;
  // Dumping: send a packet again when the computer answers it with NAK, as
  // the standard asks; false goes on with the next packet instead.
  bool resendOnNak = true;
};

// Receiving: what happens at data packet `atPacket`, counting the data
// packets since the last header (0-based; a resent packet counts again).
struct SdsReceiveFault {
  enum Kind {
    NakOnce,      // NAK this packet although its checksum is right
    Cancel,       // CANCEL at this packet
    SilentAfter,  // no answer to this packet or any later one
    WaitThenAck,  // WAIT at once, the answer (ACK, or NAK to a wrong
                  // checksum) only after `hold`, like a sampler busy writing
    AnswerTwice,  // the answer, and the very same answer again `hold` later
  };
  size_t atPacket;
  Kind kind;
  // WaitThenAck: how long the packet is held, and how often WAIT is said
  // again meanwhile (zero: only once), so a computer that gives up on a
  // silent sampler can be kept waiting past its time-out. AnswerTwice: the
  // time between the two answers.
  Duration hold{};
  Duration waitEvery{};
};

// Dumping: what happens to data packet `atPacket` (0-based, the header not
// counted). Each dump gets the whole plan; each entry is used once in it.
struct SdsDumpFault {
  enum Kind {
    Corrupt,  // send it with a wrong checksum; a NAK brings the right one
    Repeat,   // after its ACK send the very same packet again, then go on
    Short,    // send it one data byte short (126 bytes); a NAK brings it whole
    Cut,      // send its first kCutAfter bytes, a Note On (90 40 7F), then
              // the rest; a NAK brings it whole
    Cancel,   // send CANCEL in its place and end the dump (Aborted)
  };
  // Where a Cut packet is cut.
  static constexpr size_t kCutAfter = 60;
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
  void setDumpFaults(std::vector<SdsDumpFault> faults);

  // Dumps the sample unasked, on the worker thread.
  std::future<DumpResult> dump(uint16_t wave);

  // Wave numbers of the dump requests received, in order.
  std::vector<uint16_t> dumpRequests() const;
  // Results of the dumps that answered those requests.
  std::vector<DumpResult> dumps() const;
  bool waitForDumps(size_t count, Duration timeout) const;
  // Every ACK/NAK/CANCEL/WAIT sent while receiving, in order.
  std::vector<Bytes> answersSent() const;

  // What the sampler now holds of a sample sent to it: the format of the
  // last header it ACKed and the words of the data packets it ACKed since,
  // each packet once and in order: a packet that carries the number of the
  // one kept last takes its place (it was sent again), any other is added.
  // Words beyond the header's length are left out. nullopt before a header.
  std::optional<sds::Sample> heldSample() const;
  // The packet numbers of the data packets kept, in order.
  std::vector<uint8_t> heldPackets() const;

 private:
  using OnSent = std::function<void()>;
  // Sends the answer once the configured delay from `arrived` has passed;
  // false if the instrument stopped first and nothing was sent.
  bool answer(uint8_t command, uint8_t packet, Clock::time_point arrived, const SdsConfig& config,
              Link& link, const OnSent& onSent = {});
  // At once, recorded in answersSent(); `onSent` records what the answer
  // accepted, before anyone asking heldSample() can have seen it.
  bool sendAnswer(uint8_t command, uint8_t packet, uint8_t channel, Link& link,
                  const OnSent& onSent = {});
  // The WaitThenAck fault: WAIT, the hold with WAITs repeated, the answer.
  bool holdThenAnswer(uint8_t command, uint8_t packet, const SdsReceiveFault& fault,
                      uint8_t channel, Link& link, const OnSent& onSent);
  void keep(std::span<const uint8_t> packet);

  // Held from before an ACK goes out until what it accepts is recorded.
  // Taken before mutex_.
  mutable std::mutex acceptMutex_;

  mutable std::mutex mutex_;
  mutable std::condition_variable dumpsChanged_;
  SdsConfig config_;
  sds::Sample sample_;
  std::vector<SdsReceiveFault> faults_;
  std::vector<SdsDumpFault> dumpFaults_;
  size_t packetsSinceHeader_ = 0;
  std::optional<sds::HeaderInfo> heldHeader_;
  std::vector<std::pair<uint8_t, Bytes>> heldPackets_;  // number, 120 data bytes
  std::vector<uint16_t> requests_;
  std::vector<DumpResult> dumps_;
  std::vector<Bytes> answers_;
};

// The closed-loop dump itself, for worker-thread callers.
// Without resendOnNak a NAKed packet is not sent again: the dump goes on
// with the next one.
DumpResult runSdsDump(Link& link, const sds::Sample& sample, uint8_t channel, Duration timeout,
                      const std::vector<SdsDumpFault>& faults = {}, bool resendOnNak = true);

// Wave number of a dump request F0 7E cc 03 ll hh F7, if it is one.
std::optional<uint16_t> sdsRequestedWave(std::span<const uint8_t> message, uint8_t channel);

}  // namespace emu
