// Emulated ALSA sound cards with raw MIDI ports, for a program run with
// umockdev's preload library (LD_PRELOAD=libumockdev-preload.so.0 and
// UMOCKDEV_DIR, both in environment()). Its opens of /dev/snd/controlCn and
// /dev/snd/midiCnDm land in a test bed; a handler here answers the ioctls
// libasound sends, while the MIDI bytes travel over one pseudo-terminal per
// port, whose master side an emu::Instrument works like a plain pty cable.
//
//   auto bed = std::make_shared<emu::AlsaBed>(std::vector<emu::AlsaCardSpec>{
//       {"UMONE", "UM-ONE", {{"UM-ONE MIDI 1"}}}});
//   emu::Instrument inst(bed, 0, 0);            // inst.portOption(): "/Dhw:0,0,0"
//
// The kernel's checks at open are kept: a port opened for a direction it
// lacks gives ENXIO, a direction already open elsewhere gives EBUSY.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace emu {

struct AlsaPortSpec {
  std::string name;  // the port's name and subdevice name, e.g. "UM-ONE MIDI 1"
  bool input = true;   // the computer can read from it
  bool output = true;  // the computer can write to it
};

struct AlsaCardSpec {
  std::string id;    // e.g. "UMONE", as in hw:UMONE,0
  std::string name;  // e.g. "UM-ONE"
  std::vector<AlsaPortSpec> ports;  // device 0, 1, ...
};

// The card a single emulated instrument shows by default.
AlsaCardSpec defaultAlsaCard();

// True when this build can emulate ALSA cards; otherwise why not.
bool alsaEmulationAvailable(std::string* why);

// What the program asked of one port, as the handler saw it.
struct AlsaPortActivity {
  int dropsIn = 0;
  int dropsOut = 0;
  int drains = 0;
  int outputStatusQueries = 0;
  size_t droppedToProgram = 0;  // bytes waiting for the program that a drop threw away
};

class AlsaBed {
 public:
  // Makes the test bed with the cards; throws std::runtime_error when
  // umockdev is missing or the test bed cannot be made.
  explicit AlsaBed(std::vector<AlsaCardSpec> cards);
  ~AlsaBed();
  AlsaBed(const AlsaBed&) = delete;
  AlsaBed& operator=(const AlsaBed&) = delete;

  // "NAME=VALUE" entries the program under test needs.
  std::vector<std::string> environment() const;
  const std::vector<AlsaCardSpec>& cards() const;
  // "hw:card,port,0".
  static std::string deviceName(size_t card, size_t port);

  // The port's pseudo-terminal: the master side (owned by the bed) and the
  // slave path the program's opens reach.
  int masterFd(size_t card, size_t port) const;
  std::string slavePath(size_t card, size_t port) const;

  // Output never empties: the device reports its whole buffer still
  // queued, as a stuck interface does.
  void setOutputStuck(size_t card, size_t port, bool stuck);
  // Bytes the instrument behind the port holds that it has not taken yet
  // (one that takes them at MIDI speed): counted as still in the device's
  // output queue, so the program's drain and its count of what is pending
  // see them as a real interface's would. Null forgets it. Called under
  // the handler's lock: it must not call back into the bed.
  void setOutputHeld(size_t card, size_t port, std::function<size_t()> held);
  AlsaPortActivity activity(size_t card, size_t port) const;

  // Pulls the card out, as a USB interface is unplugged: its device nodes
  // are gone, and the program's open ports read and write EIO once the
  // master sides are closed. The bed closes its own; an Instrument behind
  // a port holds another and must hang up as well.
  void removeCard(size_t card);
  // Plugs it in again under the same number, with new pseudo-terminals
  // behind its ports: a new Instrument(bed, card, port) works them.
  void addCardAgain(size_t card);

  // The umockdev test bed, for a sequencer emulated beside the cards.
  UMockdevTestbed* testbed() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace emu
