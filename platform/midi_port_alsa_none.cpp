// Stand-in for builds without libasound: only device paths can be opened.
#include "platform/midi_backend.h"

#include <cerrno>

bool alsaAvailable() { return false; }
int alsaOpen(MidiPort*, const char*, bool, char*, size_t) { return ENOTSUP; }
int alsaControl(MidiPort*, unsigned) { return ENOTSUP; }
int alsaPollDescriptors(MidiPort*, pollfd*, int, bool) { return 0; }
int alsaRead(MidiPort*, uint8_t*, size_t) { return -ENOTSUP; }
int alsaWrite(MidiPort*, const uint8_t*, size_t) { return -ENOTSUP; }
int alsaOutputPending(MidiPort*) { return 0; }
void alsaClose(MidiPort*) {}
int alsaListPorts(FILE*) { return 0; }
