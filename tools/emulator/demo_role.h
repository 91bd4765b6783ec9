// An instrument for trying the program by hand: it dumps a small patch bank
// every few seconds as if someone kept pressing its dump button (but not
// for a while after a sample dump), answers SDS dump requests, and
// acknowledges whatever is sent to it.
#pragma once

#include <atomic>
#include <chrono>

#include "emulator/role.h"
#include "emulator/sds_format.h"

namespace emu {

struct DemoConfig {
  Duration interval = std::chrono::seconds(5);
  // A dump waits until the computer has been silent this long, so it never
  // lands in the middle of the computer's own transfer.
  Duration quiet = std::chrono::seconds(1);
  // After answering a Sample Dump request, no timed dump for this long: the
  // computer is still receiving until its user presses the key that ends
  // the dump, and a patch bank then would land in the sample's file.
  Duration sampleHold = std::chrono::seconds(30);
  uint8_t model = 0x10;
  size_t patches = 4;
  size_t sampleWords = 400;
  Duration replyTimeout = std::chrono::seconds(2);
  // Before each acknowledgement.
  Duration ackDelay{};
};

class DemoRole final : public Role {
 public:
  explicit DemoRole(DemoConfig config = {});

  std::string name() const override { return "demo"; }
  void onMessage(const Message& message, Link& link) override;
  void onTick(Link& link) override;
  Duration tickInterval() const override;

  // The bank each timed dump sends: Roland DT1 messages, one per patch.
  const Bytes& bank() const { return bank_; }
  size_t dumpsSent() const { return dumpsSent_.load(); }

 private:
  const DemoConfig config_;
  const Bytes bank_;
  const sds::Sample sample_;
  Clock::time_point nextDump_;
  std::atomic<size_t> dumpsSent_{0};
};

}  // namespace emu
