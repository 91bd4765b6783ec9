// What an instrument does with what it hears. A role is the behaviour of one
// kind of instrument (a silent recorder, an echo, a Roland sampler, an SDS
// sampler, the demo); the Instrument owns the cable and the threads and hands
// the role what arrives.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "emulator/recorder.h"
#include "emulator/sysex.h"

namespace emu {

enum class DumpOutcome {
  Done,      // everything sent (and, under a handshake, acknowledged)
  Rejected,  // the computer said RJC or CANCEL
  TimedOut,  // the computer did not answer in time
  Aborted,   // our own fault plan ended it
  HungUp,    // the cable was pulled or the instrument is shutting down
};
const char* toString(DumpOutcome outcome);

// One SDS message of a dump as it went out, and the answer that settled it
// (a WAIT only holds the dump, so it settles nothing).
struct PacketReply {
  size_t message = 0;       // index among the dump's messages; 0 is the header
  uint8_t number = 0;       // the packet number it carried (the header: 0)
  bool corrupted = false;   // sent with a wrong checksum by the fault plan
  bool repeat = false;      // sent once more after its ACK by the fault plan
  uint8_t reply = 0;        // sds::kAck, kNak or kCancel; kNoReply if none came
  uint8_t replyNumber = 0;  // the packet number byte of that answer
  size_t waits = 0;         // WAITs the computer sent before it
  bool operator==(const PacketReply&) const = default;
};
// No SDS answer has command 00, so it stands for silence.
constexpr uint8_t kNoReply = 0x00;
// For test failure output.
std::ostream& operator<<(std::ostream& out, const PacketReply& p);

struct DumpResult {
  DumpOutcome outcome = DumpOutcome::HungUp;
  size_t messagesSent = 0;  // resends and our own ERR/RJC included
  size_t bytesSent = 0;
  size_t resends = 0;
  // Handshake dumps: every message the computer sent while the dump ran, in
  // order, so a test can check e.g. the model ID of each ACK.
  std::vector<Bytes> replies;
  // SDS: the packet number of each ACK, the header's ACK first.
  std::vector<int> ackedPackets;
  // SDS: every message sent, the header first, resends and repeats
  // included, each with the answer it got.
  std::vector<PacketReply> packets;
  // Whether the final message (Roland EOD, last SDS packet) was answered.
  bool lastAcknowledged = false;
};

// The instrument as a role sees it. nextMessage() and pause() belong to the
// worker thread, i.e. to onMessage(), onTick() and posted jobs: they take
// messages off the queue the worker would otherwise hand to onMessage(). The
// rest may be called from anywhere.
class Link {
 public:
  virtual ~Link() = default;

  // Thread-safe. False once the cable is gone or the instrument stops.
  virtual bool send(std::span<const uint8_t> bytes) = 0;
  // Next complete message from the computer; nullopt on time-out or stop.
  virtual std::optional<Message> nextMessage(Duration timeout) = 0;
  // Sleeps; returns false early when the instrument stops or hangs up.
  virtual bool pause(Duration length) = 0;
  virtual bool stopping() const = 0;
  // Is the computer sending right now (half a message in, or bytes within
  // the last `quiet`)?
  virtual bool busyReceiving(Duration quiet) const = 0;
  // Queues work for the worker thread; the future is always satisfied, with
  // HungUp if the instrument stops first.
  virtual std::future<DumpResult> post(std::function<DumpResult(Link&)> job) = 0;
  virtual void setActiveSensing(bool on, Duration period) = 0;
  virtual bool activeSensing() const = 0;
  virtual void log(const std::string& line) = 0;
};

// Link::pause() up to a moment rather than for a while: a late answer is
// timed from the message it answers, not from when the worker got to it.
bool pauseUntil(Link& link, Clock::time_point when);

class Role {
 public:
  virtual ~Role() = default;
  virtual std::string name() const = 0;

  // Reader thread, every chunk as read, before anything else sees it. Keep
  // it short: reading stops while it runs.
  virtual void onBytes(std::span<const uint8_t> bytes, Link& link);
  // Worker thread, each complete message not taken by a running job.
  virtual void onMessage(const Message& message, Link& link);
  // Worker thread, about every tickInterval() while nothing else happens.
  virtual void onTick(Link& link);
  virtual Duration tickInterval() const;

  // Set by Instrument::setRole(); nullptr when the role is put away.
  void attach(Link* link) { link_.store(link); }

 protected:
  // The instrument this role is playing on; throws std::logic_error if none,
  // since starting a dump on an unplugged role is a bug in the caller.
  Link& attached() const;

 private:
  std::atomic<Link*> link_{nullptr};
};

// Listens and records, never answers.
class PlainRole final : public Role {
 public:
  std::string name() const override { return "plain"; }
};

// Sends every byte straight back from the reader thread, so a round trip
// costs one read and one write.
class EchoRole final : public Role {
 public:
  std::string name() const override { return "echo"; }
  void onBytes(std::span<const uint8_t> bytes, Link& link) override;
};

}  // namespace emu
