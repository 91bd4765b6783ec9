// What each MIDI backend offers the port front end (midi_port.cpp).
#pragma once

#include "platform/midi_port.h"

#include <poll.h>

int fdOpen(MidiPort* port, const char* path, char* why, size_t whySize);
int fdControl(MidiPort* port, unsigned function);
int fdPollDescriptors(MidiPort* port, pollfd* fds, int room, short events);
int fdRead(MidiPort* port, uint8_t* buffer, size_t room);  // count, or -errno
int fdWrite(MidiPort* port, const uint8_t* bytes, size_t n);  // count, or -errno
int fdOutputPending(MidiPort* port);  // bytes still queued, or -errno
void fdClose(MidiPort* port);

// ALSA: a name in ALSA syntax, or one to look up by card and port name.
bool alsaAvailable();
int alsaOpen(MidiPort* port, const char* name, bool lookUp, char* why, size_t whySize);
int alsaControl(MidiPort* port, unsigned function);
int alsaPollDescriptors(MidiPort* port, pollfd* fds, int room, bool forInput);
int alsaRead(MidiPort* port, uint8_t* buffer, size_t room);
int alsaWrite(MidiPort* port, const uint8_t* bytes, size_t n);
int alsaOutputPending(MidiPort* port);
void alsaClose(MidiPort* port);
int alsaListPorts(FILE* out);
