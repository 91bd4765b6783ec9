// An emulated ALSA sequencer (/dev/snd/seq) for a program run with
// umockdev's preload library (environment()). A handler here plays the
// kernel's sequencer core: the system client 0 with its Timer and Announce
// ports, "Midi Through" (14), the instruments' clients, and one user client
// for each open of the device; it answers the SNDRV_SEQ_IOCTL_* requests
// libasound makes, and reads and writes the event records.
//
// Each instrument client is the sequencer's face of a MIDI cable, as the
// kernel's snd-seq-midi is of a raw MIDI port: its bytes travel over a
// pseudo-terminal whose master side an emu::Instrument works, and the bed
// turns them into events (SysEx in pieces of at most 256 bytes) and back.
//
//   auto bed = std::make_shared<emu::SeqBed>(std::vector<emu::SeqClientSpec>{{"UM-ONE", "UM-ONE MIDI 1", 1}});
//   emu::Instrument inst(bed, 0);                  // inst.portOption(): "/D20:0"
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace emu {

class AlsaBed;

struct SeqClientSpec {
  std::string name;      // the client's name, e.g. "UM-ONE"
  std::string portName;  // its one port's name, e.g. "UM-ONE MIDI 1"
  // The card whose raw MIDI port 0 it is the face of (a kernel client,
  // numbered as the kernel numbers a card's client); -1: a program's
  // (user) client, numbered from 128 on.
  int card = -1;
  bool input = true;   // the computer can read from it
  bool output = true;  // the computer can write to it
};

// The client a single emulated sequencer instrument shows by default: a
// USB interface on card 1, client 20.
SeqClientSpec defaultSeqClient();

// True when this build can emulate the sequencer; otherwise why not.
bool seqEmulationAvailable(std::string* why);

// What the bed has seen, for tests.
struct SeqActivity {
  size_t eventsToProgram = 0;    // events put in a user client's input fifo
  size_t largestEventToProgram = 0;  // bytes of SysEx in the largest of them
  size_t eventsFromProgram = 0;  // events a user client wrote
  size_t inputOverflows = 0;     // events dropped for a full input pool
  int openClients = 0;           // user clients open now
};

class SeqBed {
 public:
  // Throws std::runtime_error when umockdev is missing or the test bed
  // cannot be made.
  explicit SeqBed(std::vector<SeqClientSpec> clients);
  // The same, in the test bed of emulated cards, so that one program sees
  // both: a card's raw MIDI port and its sequencer face.
  SeqBed(std::vector<SeqClientSpec> clients, const AlsaBed& beside);
  ~SeqBed();
  SeqBed(const SeqBed&) = delete;
  SeqBed& operator=(const SeqBed&) = delete;

  // "NAME=VALUE" entries the program under test needs.
  std::vector<std::string> environment() const;
  // "20:0": the client's number and its port, as aconnect -l shows them.
  std::string address(size_t client) const;
  // The client's pseudo-terminal: the master side for the Instrument (the
  // bed keeps its own copy), and the slave path.
  int masterFd(size_t client) const;
  std::string slavePath(size_t client) const;

  // The client leaves (a USB interface unplugged): its port's PORT_EXIT,
  // the unsubscriptions, then CLIENT_EXIT, from the announce port.
  void removeClient(size_t client);
  // It comes back under a new client number (the next the kernel would
  // give it) with the same names, and new pseudo-terminals behind it.
  void addClientAgain(size_t client);

  // Connects the client both ways with the program's port of this name
  // (a virtual port), as aconnect does; false while there is none.
  bool connectToPortNamed(size_t client, const std::string& portName);

  SeqActivity activity() const;

  struct State;

 private:
  SeqBed(std::vector<SeqClientSpec> clients, ::UMockdevTestbed* shared);
  std::unique_ptr<State> state_;
};

}  // namespace emu
