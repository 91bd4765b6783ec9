// The MIDI port: one open MIDI device for the whole run.
//
// The names, decided here and nowhere else (midiNameKind):
//  - a name containing "/" is a character device (ALSA raw MIDI node, OSS
//    node, serial port, pseudo-terminal);
//  - "C:P" (client and port numbers, as aconnect -l shows them),
//    "seq:NAME" (a client or port name) and "seq:NAME:P" (port P of the
//    client of that name) are ALSA sequencer ports; "seq-virtual:NAME" is
//    a port of our own that other programs connect to;
//  - any other name in ALSA syntax ("hw:1,0,0") is an ALSA raw MIDI port;
//  - a plain name is looked up among the raw MIDI ports by card and port
//    name first, then among the sequencer ports by client and port name
//    (case and punctuation ignored); one found nowhere is tried as a name
//    of the ALSA configuration ("virtual").
// A raw MIDI port that another program holds is opened through its
// sequencer port when it has one; midiOpen then says so in `why`.
// midi_backend.h has the backends.
// Every call returns 0 or an errno value, except midiReadByte, which
// returns the number of bytes read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

struct MidiBackend;

// The kinds of MIDI port, each served by one backend.
enum MidiPortKind : uint8_t { MIDI_KIND_DEVICE, MIDI_KIND_RAW, MIDI_KIND_SEQUENCER };
// "seq:NAME", and the name a virtual sequencer port is opened by:
// "seq-virtual:NAME" (an empty NAME: the program's own).
constexpr char MIDI_SEQUENCER_PREFIX[] = "seq:";
constexpr char MIDI_VIRTUAL_PREFIX[] = "seq-virtual:";
// The kind of port a name means, by the rules above; a plain name is
// MIDI_KIND_RAW until it is looked up.
MidiPortKind midiNameKind(const char* name);
// True for a name that is looked up among the ports ("UM-ONE").
bool midiNameIsPlain(const char* name);

// One port that a backend found, for the listing (app/port_list.cpp).
struct MidiPortEntry {
  MidiPortKind kind = MIDI_KIND_RAW;
  std::string option;     // what to give /D: "hw:1,0,0", "20:0"
  std::string owner;      // the card's or the sequencer client's name
  std::string portName;
  bool input = false;     // the computer can read MIDI from it
  bool output = false;    // the computer can send MIDI to it
  // For a sequencer port that is the sequencer's face of a raw MIDI port:
  // that port's option ("hw:1,0,0"); empty otherwise.
  std::string faceOf;
};

// What the port tells its watcher (midiWatch). It says nothing itself.
enum MidiPortChange : uint8_t { MIDI_PORT_LOST, MIDI_PORT_BACK };
// Often enough that a port plugged in again is soon in use, seldom enough
// that looking for it costs nothing.
constexpr int LOOK_AGAIN_MS = 500;

// Control requests understood by midiControl.
constexpr unsigned MIDI_CONTROL_CATEGORY = 0x80;
constexpr unsigned MIDI_CONTROL_RESET = 0xFF;      // drop what is pending both ways
constexpr unsigned MIDI_CONTROL_BYTE_MODE = 0x3F;  // plain byte-for-byte mode

struct MidiPort {
  // The device. Changed only by the reader, while it holds deviceLock;
  // every other thread uses it only while holding that lock.
  const MidiBackend* backend = nullptr;  // null while no device is open
  void* device = nullptr;                // the backend's own state
  std::mutex deviceLock;
  // Which ways the device carries MIDI: an ALSA port may have only one.
  std::atomic<bool> canRead{false};
  std::atomic<bool> canWrite{false};
  int wakeFd = -1;        // eventfd: once signalled, reads return 0 and writes fail
  std::atomic<bool> woken{false};
  // Writes come from three threads; each call goes out whole. (Lock
  // order: transfer/transfer_state.h.)
  std::mutex writeLock;
  // A device that was lost (unplugged) is looked for again by its name.
  std::string name;
  std::atomic<bool> lost{false};
  // The watcher and its argument; guarded by deviceLock.
  void (*changeHook)(void* context, MidiPortChange change) = nullptr;
  void* changeContext = nullptr;
  int lostFd = -1;  // eventfd: tells the reader that a writer found it lost
  int64_t nextLookMs = 0;  // reader only: when to look for it again
  // Read-ahead, owned by the single reader thread.
  uint8_t readBuffer[4096];
  size_t readPos = 0;
  size_t readEnd = 0;
};

// Opens the port, unwatched; on failure writes a one-line reason into why.
// On success, why is empty or holds a line the user should read (the
// port opened in place of the one named).
int midiOpen(MidiPort* port, const char* name, char* why, size_t whySize);
int midiControl(MidiPort* port, unsigned category, unsigned function);
// Blocks until a byte arrives or the port is woken; returns 1 or 0.
// Bytes already read ahead are handed out without a call into the port.
//
// The first failed read or write of a lost device (unplugged, hung up)
// tells the watcher MIDI_PORT_LOST; from then on writes fail at once with
// ENODEV, and the reader lets go of the device and looks for it again by
// its name, at most every LOOK_AGAIN_MS, until it opens (MIDI_PORT_BACK).
int midiReadByteWaiting(MidiPort* port, uint8_t* byte);
inline int midiReadByte(MidiPort* port, uint8_t* byte) {
  if (port->readPos == port->readEnd) return midiReadByteWaiting(port, byte);
  *byte = port->readBuffer[port->readPos++];
  return 1;
}
// The same wait, for a reader that takes whole buffers: returns 1 once
// bytes wait in the read-ahead, 0 when woken (or after a lost device's
// look for it) with none.
int midiWaitInput(MidiPort* port);
// Hands out everything read ahead at once (reader only). The bytes stay
// where they are until the reader reads from the port again.
inline size_t midiTakeInput(MidiPort* port, const uint8_t** bytes) {
  *bytes = port->readBuffer + port->readPos;
  size_t n = port->readEnd - port->readPos;
  port->readPos = port->readEnd;
  return n;
}
// Reads what has arrived into the empty read-ahead without waiting;
// returns how many bytes are now waiting (reader only).
int midiReadAhead(MidiPort* port);
// True when bytes that arrived are waiting in the read-ahead (reader only).
inline bool midiInputPending(const MidiPort* port) { return port->readPos < port->readEnd; }
// Makes every blocked and later read return 0 and every later write fail,
// so that the threads using the port let go of it before it is closed.
void midiWake(MidiPort* port);
// Sends all n bytes in order.
int midiWrite(MidiPort* port, const uint8_t* bytes, size_t n);
// The same, but gives up with ECANCELED soon after *wanted turns false
// while the device is not taking bytes, so a user who stops a send is
// answered at once even when the device has stalled. *written tells how
// many bytes went out, whatever the result.
int midiWriteWhile(MidiPort* port, const uint8_t* bytes, size_t n, const std::atomic<bool>* wanted,
                   size_t* written);
// Hands the device what it takes in one call, without waiting: *written
// tells how many bytes (0 when it takes none now). Returns 0, ECANCELED
// when *wanted is false already (nothing is written), or an errno value.
// For a caller that must act just before a given byte goes out.
int midiWriteOnce(MidiPort* port, const uint8_t* bytes, size_t n, const std::atomic<bool>* wanted,
                  size_t* written);
// Waits, at most timeoutMs, until the output has left the computer.
// Returns 0, ETIMEDOUT, or an errno value.
int midiDrain(MidiPort* port, int timeoutMs);
// The same, but ends early (ECANCELED) once *wanted turns false.
int midiDrainWhile(MidiPort* port, int timeoutMs, const std::atomic<bool>* wanted);
// Sends all n bytes, giving up with ETIMEDOUT when the device takes no
// byte for stallMs: for a message the user must not wait long for.
int midiWriteWithin(MidiPort* port, const uint8_t* bytes, size_t n, int stallMs);
// Drains (bounded) and closes.
void midiClose(MidiPort* port);
// True from the loss of the device until it is open again.
inline bool midiLost(const MidiPort* port) { return port->lost; }
// hook(context, change) is called each time the device is found lost and
// each time it is open again, in the thread that found it; it takes the
// place of the watcher before. It runs under the port's lock: it must not
// use the port nor wait.
void midiWatch(MidiPort* port, void (*hook)(void* context, MidiPortChange change), void* context);
// Which ways the open port carries MIDI: an ALSA port may have only one.
inline bool midiCanRead(const MidiPort* port) { return port->canRead; }
inline bool midiCanWrite(const MidiPort* port) { return port->canWrite; }
// The ports the backends can find, raw MIDI ones before sequencer ones.
std::vector<MidiPortEntry> midiListPorts();
// The kinds of port this build can open, for the user: "pty/serial, ALSA".
const char* midiBackendNames();
