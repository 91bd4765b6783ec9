// "/L": prints the MIDI ports of this machine.
#pragma once

void listMidiPorts();
