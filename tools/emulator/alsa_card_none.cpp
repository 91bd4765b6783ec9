// AlsaBed for a build without umockdev: no card can be emulated, and every
// test that needs one is told why.
#include "emulator/alsa_card.h"

#include <stdexcept>

namespace emu {

namespace {
constexpr const char* kWhy = "the emulator was built without umockdev (install libumockdev-dev)";
}

// Empty, but it must be a complete type here: the unique_ptr<State> member needs that to be
// destroyed.
struct AlsaBed::State {};

AlsaCardSpec defaultAlsaCard() { return {"UMONE", "UM-ONE", {{"UM-ONE MIDI 1"}}}; }

// A caller that only wants the yes or no may pass null for why.
bool alsaEmulationAvailable(std::string* why) {
  if (why != nullptr) *why = kWhy;
  return false;
}

// Throws every time, so no AlsaBed ever exists and the non-static members below serve only to
// satisfy the linker.
AlsaBed::AlsaBed(std::vector<AlsaCardSpec>) { throw std::runtime_error(kWhy); }
AlsaBed::~AlsaBed() = default;
std::vector<std::string> AlsaBed::environment() const { return {}; }
// Returns a reference and has no list to refer to, so it throws where its neighbours return empty
// values.
const std::vector<AlsaCardSpec>& AlsaBed::cards() const { throw std::runtime_error(kWhy); }
// Static, so it works without a bed: card 1, port 0 gives "hw:1,0,0".
std::string AlsaBed::deviceName(size_t card, size_t port) {
  return "hw:" + std::to_string(card) + "," + std::to_string(port) + ",0";
}
int AlsaBed::masterFd(size_t, size_t) const { return -1; }
std::string AlsaBed::slavePath(size_t, size_t) const { return {}; }
void AlsaBed::setOutputStuck(size_t, size_t, bool) {}
void AlsaBed::setOutputHeld(size_t, size_t, std::function<size_t()>) {}
AlsaPortActivity AlsaBed::activity(size_t, size_t) const { return {}; }
void AlsaBed::removeCard(size_t) {}
UMockdevTestbed* AlsaBed::testbed() const { return nullptr; }
void AlsaBed::addCardAgain(size_t) {}

}  // namespace emu
