#include "emulator/role.h"

#include <chrono>
#include <stdexcept>

namespace emu {

const char* toString(DumpOutcome outcome) {
  switch (outcome) {
    case DumpOutcome::Done: return "done";
    case DumpOutcome::Rejected: return "rejected";
    case DumpOutcome::TimedOut: return "timed out";
    case DumpOutcome::Aborted: return "aborted";
    case DumpOutcome::HungUp: return "hung up";
  }
  return "?";
}

void Role::onBytes(std::span<const uint8_t>, Link&) {}
void Role::onMessage(const Message&, Link&) {}
void Role::onTick(Link&) {}
Duration Role::tickInterval() const { return std::chrono::seconds(1); }

Link& Role::attached() const {
  Link* link = link_.load();
  if (!link) throw std::logic_error("role '" + name() + "' is not playing on an instrument");
  return *link;
}

void EchoRole::onBytes(std::span<const uint8_t> bytes, Link& link) { link.send(bytes); }

}  // namespace emu
