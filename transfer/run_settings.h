// What the command line asks of a run, in the two kinds the program keeps
// apart by who may change them.
//
// RunSettings: made once at start-up (the option parser fills it, start-up
// adds the /Q request it read) before any thread starts, and read-only
// afterwards: the transfer state holds it as const (TransferState::run).
//
// HandshakeChoice: the handshake the command line picked. It is the main
// thread's setting: start-up puts it into the transfer state, the H menu
// changes it between transfers, both through setHandshake
// (transfer_state.h), and the threads read it while a transfer runs.
#pragma once

#include "transfer/protocols/protocol.h"

#include <cstdint>
#include <vector>

// The Roland model ID until one is chosen.
constexpr uint8_t DEFAULT_MODEL_ID = 0x39;

struct RunSettings {
  int messagePauseMs = 0;   // "/W": the send thread's pause after each F7 without handshake
  int quietEndSeconds = 0;  // "/T": a receive ends after this much silence; 0 waits for a key
  bool progress = false;    // "/P": the progress line
  // "/Q": the messages sent as every receive (and the monitor) begins,
  // with the /W pause after each but the last (app/dump_request.h).
  std::vector<std::vector<uint8_t>> request;

  bool operator==(const RunSettings&) const = default;
};

struct HandshakeChoice {
  bool on = false;
  const HandshakeProtocol* protocol = defaultProtocol();
  // What PATTERN_MODEL_ID stands for in the protocol's replies.
  uint8_t modelId = DEFAULT_MODEL_ID;

  bool operator==(const HandshakeChoice&) const = default;
};
