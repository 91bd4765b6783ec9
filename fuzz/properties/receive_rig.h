// The receive checks' rig: the instrument's end of a pseudo-terminal MIDI
// port and an in-memory dump file, made once for all inputs.
#pragma once

#include "properties/report.h"
#include "transfer/transfer_state.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzprops {

// The instrument's end of the MIDI port and an in-memory dump file, made
// once and used for every input: a pseudo-terminal per input would make
// the receive targets crawl.
class ReceiveRig {
 public:
  ReceiveRig();
  ~ReceiveRig();
  ReceiveRig(const ReceiveRig&) = delete;
  ReceiveRig& operator=(const ReceiveRig&) = delete;

  const std::string& problem() const { return problem_; }
  const char* dumpPath() const { return dumpPath_.c_str(); }
  // The transfer state whose port is this rig's, kept for every input.
  TransferState& state() { return state_; }

  void emptyDump();
  Bytes dumpContent() const;

  // What the program sent to the instrument, up to n bytes. It gives up
  // only after two seconds without a byte, which only a byte that was never
  // sent causes, so a loaded machine does not change the outcome.
  Bytes receive(size_t n);

  // Everything sent and not yet received. A byte that no acknowledgement
  // contains is written behind it through the same port; the pseudo-terminal
  // keeps the order, so once that byte is back nothing else is on its way.
  Bytes rest();

 private:
  static constexpr uint8_t MARKER = 0xFD;  // undefined real-time: never in an acknowledgement
  static constexpr int MISSING_AFTER_MS = 2000;

  bool readSome(Bytes* got, size_t most);

  int far_ = -1;
  int near_ = -1;  // kept open so that the port never sees a hang-up
  int memfd_ = -1;
  bool portOpen_ = false;
  std::string dumpPath_;
  std::string problem_;
  TransferState state_;
};

}  // namespace fuzzprops
