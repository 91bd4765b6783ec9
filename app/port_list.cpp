/*
 * Prints the machine's MIDI ports as tables, and checks an already open port against the
 * directions a transfer will use. The check takes port and handshake setting from the transfer
 * state and leaves a failure status there, so receiveDump and receiveOneShot simply return on
 * false.
 */
#include "app/port_list.h"

#include "platform/console.h"
#include "platform/midi_port.h"
#include "transfer/transfer_state.h"

#include <vector>

namespace {

const char* direction(const MidiPortEntry& p) { return p.input && p.output ? "both" : p.input ? "in" : "out"; }

// One table for each kind, each line with the option that opens the port.
void listKind(const std::vector<MidiPortEntry>& ports, MidiPortKind kind, const char* header) {
  // The header waits for the first port of this kind, so a kind without ports prints nothing at
  // all.
  bool first = true;
  for (const MidiPortEntry& p : ports) {
    if (p.kind != kind) continue;
    if (first) print("%s", header);
    first = false;
    print("%-4s  /D%-10s %s: %s", direction(p), p.option.c_str(), p.owner.c_str(), p.portName.c_str());
    if (!p.faceOf.empty()) print(" (sequencer port of %s)", p.faceOf.c_str());
    print("\n");
  }
}

}  // namespace

void listMidiPorts() {
  const std::vector<MidiPortEntry> ports = midiListPorts();
  listKind(ports, MIDI_KIND_RAW, "Dir   Port        Card: port name\n");
  listKind(ports, MIDI_KIND_SEQUENCER, "Dir   Port        Sequencer client: port name\n");
  if (ports.empty()) print("No MIDI port found.\n");
  print("A serial port or pseudo-terminal is given by its path, as in /D/dev/ttyUSB0.\n");
}

bool portCarriesTransfer(TransferState& ts, bool receiving) {
  const MidiPort* port = &ts.port;
  const bool handshake = ts.handshakeOn;
  const char* missing = nullptr;
  // The dump's own direction is tested before the handshake's: for a receive with the handshake
  // on, an output-only port gets the first message and an input-only port the second.
  if (receiving && !midiCanRead(port)) missing = "only sends MIDI out: it cannot receive a dump";
  else if (receiving && handshake && !midiCanWrite(port)) missing = "only takes MIDI in: it cannot send the handshake replies";
  else if (!receiving && !midiCanWrite(port)) missing = "only takes MIDI in: it cannot send a dump";
  else if (!receiving && handshake && !midiCanRead(port)) missing = "only sends MIDI out: it cannot hear the handshake replies";
  if (missing == nullptr) return true;
  print("\nERROR: This MIDI port %s!\n", missing);
  ts.status = STATUS_TRANSFER_FAILED;
  return false;
}
