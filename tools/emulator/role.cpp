/*
 * Turns dump outcomes and packet replies into text and gives roles their default behaviour. The
 * Role hooks do nothing until overridden, so a role that overrides none stays silent. A role that
 * acts unprompted reaches its instrument through attached().
 */
#include "emulator/role.h"

#include <chrono>
#include <cstdio>
#include <ostream>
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
  // Reached only by a value outside the enum.
  return "?";
}

std::ostream& operator<<(std::ostream& out, const PacketReply& p) {
  char reply[16];
  std::snprintf(reply, sizeof reply, "%02X %02X", p.reply, p.replyNumber);
  out << "{message " << p.message << ", number " << int(p.number) << (p.corrupted ? ", corrupted" : "")
      << (p.repeat ? ", repeat" : "") << ", reply " << (p.reply == kNoReply ? std::string("none") : reply);
  if (p.waits) out << " after " << p.waits << " WAIT";
  return out << "}";
}

bool pauseUntil(Link& link, Clock::time_point when) {
  const auto now = Clock::now();
  // A moment already past needs no sleep but still reports a stop, so callers can treat false as
  // "give up" either way.
  return now >= when ? !link.stopping() : link.pause(when - now);
}

void Role::onBytes(std::span<const uint8_t>, Link&) {}
void Role::onMessage(const Message&, Link&) {}
void Role::onTick(Link&) {}
Duration Role::tickInterval() const { return std::chrono::seconds(1); }

Link& Role::attached() const {
  // Loaded once, so the pointer tested is the pointer returned even if attach() runs in between.
  Link* link = link_.load();
  if (!link) throw std::logic_error("role '" + name() + "' is not playing on an instrument");
  return *link;
}

void EchoRole::onBytes(std::span<const uint8_t> bytes, Link& link) { link.send(bytes); }

}  // namespace emu
