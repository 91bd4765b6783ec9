// What a MIDI backend offers the port front end (midi_port.cpp): one table
// of functions on the backend's own device state, which the front end
// holds as an opaque pointer. Every function returns a count >= 0 or
// -errno. The front end does all waiting: it polls the descriptors a
// backend gives, together with its own wake eventfd.
//
// A new kind of port is one file that fills in a MidiBackend, plus its
// line in midiBackends below. Which backend a name goes to is decided by
// the front end (midiNameKind), never by a backend.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/midi_port.h"

// The ways a device carries MIDI, as `ways` reports them.
constexpr int MIDI_WAY_IN = 1;
constexpr int MIDI_WAY_OUT = 2;

struct MidiBackend {
  // Listed by midiBackendNames(); empty for a stand-in that opens nothing.
  const char* name;
  // The kind of port it serves: the front end hands it only such names,
  // plain names already looked up in its list.
  MidiPortKind kind;
  // Opens the port into *device; on failure writes a one-line reason.
  // `again`: the port was lost and is being looked for again.
  int (*open)(const char* portName, bool again, void** device, char* why, size_t whySize);
  int (*ways)(void* device);  // MIDI_WAY_IN | MIDI_WAY_OUT
  // A MIDI_CONTROL_* function of midi_port.h.
  int (*control)(void* device, unsigned function);
  // The descriptors to poll for input (or output); none for a way the
  // device lacks, so that only the wake ends such a wait.
  int (*pollDescriptors)(void* device, bool forInput, pollfd* fds, int room);
  // What those descriptors' revents mean for the device: POLLIN, POLLOUT,
  // POLLERR, POLLHUP.
  int (*pollRevents)(void* device, bool forInput, pollfd* fds, int count);
  // Never waits: -EAGAIN when nothing is there (or no room is free).
  int (*read)(void* device, uint8_t* buffer, size_t room);
  int (*write)(void* device, const uint8_t* bytes, size_t n);
  // Bytes still queued on their way out.
  int (*outputPending)(void* device);
  // Closes the device and frees its state.
  void (*close)(void* device);
  // Adds each port this backend can find to *ports; returns how many.
  int (*list)(std::vector<MidiPortEntry>* ports);
  // May be null. The name to look for the port by once it is lost, when
  // the one it was opened by will not find it again; empty: that one.
  std::string (*lookAgainName)(void* device);
};

// Character devices: serial ports, pseudo-terminals, raw MIDI nodes.
extern const MidiBackend fdMidiBackend;
// libasound raw MIDI, or its stand-in in a build without ALSA.
extern const MidiBackend alsaMidiBackend;
// libasound's sequencer.
extern const MidiBackend seqMidiBackend;

// One backend for each kind of port; listed in this order.
inline const MidiBackend* const midiBackends[] = {
    &fdMidiBackend, &alsaMidiBackend,
#ifdef PELLORIN_HAVE_ALSA
    &seqMidiBackend,
#endif
};
