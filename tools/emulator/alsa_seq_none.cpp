// SeqBed for a build without umockdev: no sequencer can be emulated, and
// every test that needs one is told why.
#include "emulator/alsa_seq.h"

#include <stdexcept>

namespace emu {

namespace {
constexpr const char* kWhy = "the emulator was built without umockdev (install libumockdev-dev)";
}

struct SeqBed::State {};

SeqClientSpec defaultSeqClient() { return {"UM-ONE", "UM-ONE MIDI 1", 1, true, true}; }

bool seqEmulationAvailable(std::string* why) {
  if (why != nullptr) *why = kWhy;
  return false;
}

SeqBed::SeqBed(std::vector<SeqClientSpec>) { throw std::runtime_error(kWhy); }
SeqBed::SeqBed(std::vector<SeqClientSpec>, const AlsaBed&) { throw std::runtime_error(kWhy); }
SeqBed::~SeqBed() = default;
std::vector<std::string> SeqBed::environment() const { return {}; }
std::string SeqBed::address(size_t) const { return {}; }
int SeqBed::masterFd(size_t) const { return -1; }
std::string SeqBed::slavePath(size_t) const { return {}; }
void SeqBed::removeClient(size_t) {}
void SeqBed::addClientAgain(size_t) {}
bool SeqBed::connectToPortNamed(size_t, const std::string&) { return false; }
SeqActivity SeqBed::activity() const { return {}; }

}  // namespace emu
