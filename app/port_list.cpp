#include "app/port_list.h"

#include "platform/console.h"
#include "platform/midi_port.h"
#include "transfer/transfer_state.h"

#include <cstdio>
#include <cstdlib>

void listMidiPorts() {
  // The backends list into a buffer that goes out through print, so that
  // standard output failing there counts as anywhere else.
  char* listing = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&listing, &size);
  int count;
  if (out != nullptr) {
    count = midiListPorts(out);
    if (fclose(out) == 0 && listing != nullptr) print("%s", listing);
  } else {
    flush();
    count = midiListPorts(stdout);
    flush();
  }
  free(listing);
  if (count == 0) print("No MIDI port found.\n");
  print("A serial port or pseudo-terminal is given by its path, as in /D/dev/ttyUSB0.\n");
}

bool portCarriesTransfer(TransferState& ts, bool receiving) {
  const MidiPort* port = &ts.port;
  const bool handshake = ts.handshakeOn;
  const char* missing = nullptr;
  if (receiving && !midiCanRead(port)) missing = "only sends MIDI out: it cannot receive a dump";
  else if (receiving && handshake && !midiCanWrite(port)) missing = "only takes MIDI in: it cannot send the handshake replies";
  else if (!receiving && !midiCanWrite(port)) missing = "only takes MIDI in: it cannot send a dump";
  else if (!receiving && handshake && !midiCanRead(port)) missing = "only sends MIDI out: it cannot hear the handshake replies";
  if (missing == nullptr) return true;
  print("\nERROR: This MIDI port %s!\n", missing);
  ts.status = STATUS_TRANSFER_FAILED;
  return false;
}
