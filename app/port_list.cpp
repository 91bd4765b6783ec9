#include "app/port_list.h"

#include "platform/console.h"
#include "platform/midi_port.h"

#include <cstdio>

void listMidiPorts() {
  flush();
  if (midiListPorts(stdout) == 0) print("No MIDI port found.\n");
  print("A serial port or pseudo-terminal is given by its path, as in /D/dev/ttyUSB0.\n");
}
