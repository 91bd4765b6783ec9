// A Roland sampler on the far end of the cable: dumps to the computer under
// the exclusive handshake and acknowledges what the computer sends it, with
// faults to order for testing the program's error paths.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "emulator/role.h"
#include "emulator/roland_format.h"

namespace emu {

struct RolandConfig {
  uint8_t model = 0x10;
  uint8_t device = 0x00;
  // How long to wait for the computer's answer before giving up with RJC.
  Duration replyTimeout = std::chrono::seconds(2);
  // From a message's arrival to the ACK/ERR/RJC it gets, like a slow
  // sampler writing to memory. Messages that come meanwhile are queued and
  // answered in order, each this long after its own arrival (or at once
  // after the answer before it, if that was later).
  Duration ackDelay{};
  // Answer a DAT or DT1 whose checksum is wrong with ERR.
  bool checkChecksums = true;
  // Dumping: send a message again when the computer answers it with ERR, as
  // the handshake asks; false goes on with the next message instead, like
  // an instrument that does not know ERR.
  bool resendOnErr = true;
  size_t packetSize = roland::kPacketSize;
};

// Dumping: instead of sending message `atMessage` (0 is the WSD, the last
// the EOD) send ERR or RJC. After the ERR and the computer's next ACK the
// dump goes on with that message; RJC ends it. BadChecksum sends the
// message once with a wrong checksum; an ERR then brings the right one (or,
// without resendOnErr, the next message). Each entry is used once.
struct DumpFault {
  enum Kind { Err, Rjc, BadChecksum };
  size_t atMessage;
  Kind kind;
};

// Receiving: what happens to message `atMessage`, counting every complete
// message the role answers (0-based; stray ACK/ERR/RJC are not counted and
// a resend counts as a new message).
struct ReceiveFault {
  enum Kind {
    ErrOnce,      // ERR to this message only
    ErrAlways,    // ERR to this one and every later message
    Reject,       // RJC to this message
    Silent,       // no answer to this message
    SilentAfter,  // no answer to this one or any later message
  };
  size_t atMessage;
  Kind kind;
};

class RolandSampler final : public Role {
 public:
  explicit RolandSampler(RolandConfig config = {});

  std::string name() const override { return "roland"; }
  void onMessage(const Message& message, Link& link) override;

  RolandConfig config() const;
  void setConfig(const RolandConfig& config);
  void setModel(uint8_t model);
  void setReplyTimeout(Duration timeout);
  void setAckDelay(Duration delay);
  void setChecksumCheck(bool on);
  void setDumpFaults(std::vector<DumpFault> faults);
  void setReceiveFaults(std::vector<ReceiveFault> faults);
  // What an RQD from the computer gets: these bytes as DAT packets and EOD.
  // With none set an RQD is refused with RJC. An RQ1 gets the bytes it asks
  // for (address and size into them) as one DT1, without handshake; one
  // outside them gets nothing. An Identity Request gets an Identity Reply
  // naming Roland, with the model as its family.
  void setRequestData(Bytes data);

  // Starts a handshake dump of `data` to `address` on the worker thread.
  // Needs the role to be playing on an instrument (std::logic_error if not).
  std::future<DumpResult> dump(Bytes data, uint32_t address = 0);

  // Complete messages answered so far (the k of ReceiveFault).
  size_t messagesReceived() const;
  // Every ACK/ERR/RJC sent while receiving, in order.
  std::vector<Bytes> answersSent() const;
  void resetCounters();

  // What the instrument now holds. accepted(): every message it ACKed, in
  // order (one answered ERR or RJC, or not at all, was not taken). The
  // memory image is built from the DT1 and DAT messages among them, each
  // writing its data from its own address on, later ones over earlier ones.
  std::vector<Bytes> accepted() const;
  // `n` bytes of memory from `from`; bytes never written read as 00.
  Bytes memory(uint32_t from, size_t n) const;
  // The stretches of memory written, lowest address first, each as its
  // first address and its bytes: a test can say the instrument holds
  // exactly {{0x100, data}} and nothing besides.
  std::vector<std::pair<uint32_t, Bytes>> memoryWritten() const;
  // Forgets what was accepted and the memory image.
  void clearMemory();

 private:
  std::optional<ReceiveFault::Kind> faultFor(size_t index) const;
  void take(const Bytes& message, std::optional<roland::Header> header);

  // Held from before an ACK goes out until what it accepts is recorded, so
  // whoever has seen the ACK sees the message held. Taken before mutex_.
  mutable std::mutex acceptMutex_;
  mutable std::mutex mutex_;
  RolandConfig config_;
  std::vector<DumpFault> dumpFaults_;
  std::vector<ReceiveFault> receiveFaults_;
  Bytes requestData_;
  size_t received_ = 0;
  std::vector<Bytes> answers_;
  std::vector<Bytes> accepted_;
  // Indexed by address, up to the highest byte written; addresses are 21
  // bits, so at most 2 MiB.
  Bytes memory_;
  std::vector<bool> written_;
};

// The handshake dump itself, for worker-thread callers. `withWsd` false is
// the answer to an RQD, which starts straight with the DAT packets.
DumpResult runRolandDump(Link& link, const RolandConfig& config, std::span<const uint8_t> data,
                         uint32_t address, std::vector<DumpFault> faults, bool withWsd = true);

}  // namespace emu
