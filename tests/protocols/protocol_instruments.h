// The instrument's side of each handshake protocol in the table, for the
// table-driven end-to-end cases (handshake_table_e2e_test.cpp): what the
// instrument answers a message with, what the computer's answers and dump
// request look like on the wire, and the replies the monitor should name.
// Written from each protocol's own bytes, not from the program's table, so
// that a case compares the program with the protocol. A protocol's entry
// is its instrument role: one file (yamaha_instrument.cpp) and one line in
// kProtocolInstruments (protocol_instruments.cpp).
#pragma once

#include "emulator/role.h"
#include "emulator/recorder.h"
#include "emulator/sysex.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace protocols {

enum class Answer { Ack, Retry, Abort, Nothing };

struct ProtocolInstrument {
  char key;  // the protocol's digit (/Hx)
  // The instrument's answer to the computer's `message`, the model ID
  // being `model`; empty where the protocol has no such answer.
  emu::Bytes (*answer)(const emu::Bytes& message, Answer kind, uint8_t model);
  // The computer's ACK of a message, and its abort (empty: none), when
  // `kept` messages were kept before it.
  emu::Bytes (*computerAck)(uint8_t model, uint8_t kept);
  emu::Bytes (*computerAbort)(uint8_t model, uint8_t kept);
  // The receive's prompt for the number of the dump it asks for, and that
  // request for `value`; an empty prompt: the instrument starts the dump.
  std::string requestPrompt;
  emu::Bytes (*request)(unsigned value);
  // Messages the monitor names as the protocol's replies, each with the
  // word its line must hold.
  std::vector<std::pair<emu::Bytes, std::string>> namedReplies;
};

// The instrument of the protocol with this digit, or null.
const ProtocolInstrument* instrumentFor(char key);

// Answers each whole message from the computer as the protocol's
// instrument would: by the plan (the message's index among those heard,
// counting from 0), ACK otherwise. The answer to message `holdAt` waits
// until release().
class AnsweringRole final : public emu::Role {
 public:
  AnsweringRole(const ProtocolInstrument& instrument, uint8_t model, std::map<size_t, Answer> plan,
                size_t holdAt = SIZE_MAX)
      : instrument_(instrument), model_(model), plan_(std::move(plan)), holdAt_(holdAt) {}
  std::string name() const override { return "answering"; }
  void onMessage(const emu::Message& message, emu::Link& link) override;
  void release();

 private:
  const ProtocolInstrument& instrument_;
  const uint8_t model_;
  const std::map<size_t, Answer> plan_;
  const size_t holdAt_;
  size_t heard_ = 0;  // the worker thread's
  std::mutex lock_;
  std::condition_variable released_;
  bool releasedFlag_ = false;
};

}  // namespace protocols
