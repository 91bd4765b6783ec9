// Long handshaked transfers through the real binary against an instrument
// whose cable misbehaves by plan.
//
// PELLORIN_SOAK_MESSAGES sets the messages of each soak run (300 unless
// set); scripts/soak.sh runs them with 10,000.
#include "e2e_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using emu::Bytes;
using rig::ExitStatus;
namespace fs = std::filesystem;
using namespace e2e;

std::string repeated(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// ---------------------------------------------------------------------------
// The fault plan

constexpr size_t kDefaultSoakMessages = 300;

size_t soakMessages() {
  const char* text = std::getenv("PELLORIN_SOAK_MESSAGES");
  if (text == nullptr || *text == '\0') return kDefaultSoakMessages;
  char* end = nullptr;
  const unsigned long n = std::strtoul(text, &end, 10);
  if (*end != '\0' || n < 10) {
    ADD_FAILURE() << "PELLORIN_SOAK_MESSAGES=" << text << " is no number of messages from 10 up";
    return kDefaultSoakMessages;
  }
  return n;
}

// Every run draws its faults from here, so a failing run fails the same way
// again.
constexpr uint32_t kFaultPlanStart = 0x2F6A91C3;

// A sampler writing to slow memory: one answer this late, halfway through.
constexpr emu::Duration kVeryLate = 1s;

// How long the instrument waits for the answer to a message that was cut
// on the cable before it sends the message again. The program must not
// answer a cut message at all, so the wait only costs time.
constexpr emu::Duration kResendAfter = 60ms;

// What the cable does to one message, or to the answer to it.
struct Fault {
  bool retry = false;          // the sampler asks for the message again (ERR, NAK)
  emu::Duration late{};        // the answer comes this late
  std::vector<size_t> clocks;  // an F8 before each of these byte positions
  bool sensing = false;        // an FE before the first byte
  size_t cutAt = 0;            // when not 0, a status byte before this position
  uint8_t cutStatus = 0;
  bool malformed = false;      // dumping: sent once damaged (a wrong Roland checksum, a
                               // Sample Dump packet one byte short), then whole
};

class FaultPlan {
 public:
  explicit FaultPlan(uint32_t start) : prng_(start) {}

  // Rates per thousand messages.
  Fault draw(size_t size, bool answers) {
    Fault f;
    if (answers) {
      f.retry = below(1000) < 30;
      if (below(1000) < 30) f.late = std::chrono::milliseconds(1 + below(30));
    }
    if (below(1000) < 100) {
      for (uint32_t i = 0, count = 1 + below(3); i < count; ++i) f.clocks.push_back(1 + below(uint32_t(size - 1)));
      std::sort(f.clocks.begin(), f.clocks.end());
    }
    f.sensing = below(1000) < 50;
    if (below(1000) < 20) {
      // An answer is cut before its sixth byte: a reply of up to five bytes
      // is still being collected when the status byte comes.
      f.cutAt = 1 + below(uint32_t(answers ? 5 : size - 1));
      // Any status byte but F7 and the real-time ones; F0 included in
      // answers. An F0 starts a new message, so in a dump it would make the
      // rest a message of its own, whose ACK the sampler cannot tell from
      // the ACK of the cut one: a dump is cut by the other status bytes.
      f.cutStatus = below(8) == 0 ? uint8_t(0xF0 + below(7)) : uint8_t(0x80 + below(0x70));
      if (!answers && f.cutStatus == 0xF0) f.cutStatus = 0xF4;
    }
    if (!answers) f.malformed = below(1000) < 20;
    return f;
  }

 private:
  uint32_t below(uint32_t n) { return prng_.next() % n; }
  emu::Prng prng_;
};

// The message as the cable carries it. The part after a cut still follows,
// as when a merger cuts in; a receiver ignores it up to the next F0.
Bytes onTheCable(std::span<const uint8_t> message, const Fault& f) {
  Bytes out;
  if (f.sensing) out.push_back(emu::kActiveSensing);
  auto clock = f.clocks.begin();
  for (size_t i = 0; i < message.size(); ++i) {
    if (f.cutAt != 0 && i == f.cutAt) out.push_back(f.cutStatus);
    for (; clock != f.clocks.end() && *clock == i; ++clock) out.push_back(emu::kTimingClock);
    out.push_back(message[i]);
  }
  return out;
}

// In a few writes, so Active Sensing from the instrument's own thread can
// land inside a message too.
bool sendInPieces(emu::Link& link, const Bytes& bytes, size_t piece = 64) {
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const size_t n = std::min(piece, bytes.size() - at);
    if (!link.send(std::span<const uint8_t>(bytes.data() + at, n))) return false;
  }
  return true;
}

constexpr uint8_t kModel = 0x1E;

// What the plan did in one run.
struct Tally {
  size_t messages = 0;  // sent or answered, resends included
  size_t retries = 0;
  size_t cuts = 0;
  size_t cutsByF0 = 0;  // each also cuts the lone F0 it began, so it warns twice
  size_t late = 0;
  size_t clocks = 0;
  size_t sensing = 0;
  size_t answeredCuts = 0;  // answers that came to a cut message, other than a retry
  size_t strayAnswers = 0;  // answers that came when no message was waiting for one
  size_t malformed = 0;     // messages the sampler sent damaged before sending them whole
  size_t namedCuts = 0;     // cut messages the program can tell, so must ask for again
  size_t askedAgain = 0;    // cut or damaged messages the program asked for again
  size_t missedRetries = 0; // damaged messages the program did not ask for again
  Bytes expectedFile;       // receive: what a correct receiver keeps

  void count(const Fault& f) {
    ++messages;
    retries += f.retry;
    cuts += f.cutAt != 0;
    cutsByF0 += f.cutAt != 0 && f.cutStatus == 0xF0;
    late += f.late > emu::Duration::zero();
    clocks += f.clocks.size();
    sensing += f.sensing;
  }
  std::string describe() const {
    return std::to_string(messages) + " messages, " + std::to_string(retries) + " retries, " +
           std::to_string(cuts) + " cut, " + std::to_string(late) + " late answers, " + std::to_string(clocks) +
           " clock bytes, " + std::to_string(sensing) + " Active Sensing bytes, " + std::to_string(malformed) +
           " sent damaged by plan";
  }
};

// Hands everything on to the cable; the noisy links below override only
// what they change.
class CableLink : public emu::Link {
 public:
  explicit CableLink(emu::Link& cable) : cable_(cable) {}

  bool send(std::span<const uint8_t> bytes) override { return cable_.send(bytes); }
  std::optional<emu::Message> nextMessage(emu::Duration timeout) override { return cable_.nextMessage(timeout); }
  bool pause(emu::Duration length) override { return cable_.pause(length); }
  bool stopping() const override { return cable_.stopping(); }
  bool busyReceiving(emu::Duration quiet) const override { return cable_.busyReceiving(quiet); }
  std::future<emu::DumpResult> post(std::function<emu::DumpResult(emu::Link&)> job) override {
    return cable_.post(std::move(job));
  }
  void setActiveSensing(bool on, emu::Duration period) override { cable_.setActiveSensing(on, period); }
  bool activeSensing() const override { return cable_.activeSensing(); }
  void log(const std::string& line) override { cable_.log(line); }

 protected:
  emu::Link& cable_;
};

enum class Protocol { Roland, SampleDump };

// How long the instrument waits for the retry a damaged message must get.
// It comes at once; the wait only bounds a program that never sends it.
constexpr emu::Duration kRetryWait = 3s;

// The sampler's own answers (ACK, ERR, RJC; ACK, NAK, CANCEL, WAIT).
bool isHandshakeReply(Protocol protocol, std::span<const uint8_t> message) {
  if (protocol == Protocol::Roland) {
    const auto header = emu::roland::parse(message);
    return header && emu::roland::isReply(header->command);
  }
  const auto header = emu::sds::parse(message);
  return header && emu::sds::isReply(header->command);
}

// The program asking for a message again: ERR, or NAK naming the packet.
bool isRetryFor(Protocol protocol, std::span<const uint8_t> message, const emu::Bytes& answer) {
  if (protocol == Protocol::Roland) return answer == emu::roland::handshake(emu::roland::kERR, message[3]);
  return answer == emu::sds::handshake(emu::sds::kNak, emu::sds::packetNumber(message));
}

// Whether the program can tell what a message cut before `cutAt` was, and
// so must ask for it again: a Roland message from its maker byte on, a
// Sample Dump data packet from its command on.
bool namedBefore(Protocol protocol, std::span<const uint8_t> message, size_t cutAt) {
  if (protocol == Protocol::Roland) return cutAt > 1;
  return cutAt > 3 && message.size() == emu::sds::kPacketSize && message[3] == emu::sds::kPacket;
}

// The message damaged as the plan says, or nothing when it cannot be: a
// Roland message with a checksum gets a wrong one, a Sample Dump data
// packet loses a data byte.
std::optional<Bytes> damaged(Protocol protocol, std::span<const uint8_t> message) {
  Bytes m(message.begin(), message.end());
  if (protocol == Protocol::Roland) {
    const auto header = emu::roland::parse(m);
    if (!header || m.size() < 10 || !emu::roland::checksumOk(m)) return std::nullopt;
    m[m.size() - 2] ^= 0x01;
    return m;
  }
  if (m.size() != emu::sds::kPacketSize || m[3] != emu::sds::kPacket) return std::nullopt;
  m.erase(m.begin() + 5);
  return m;
}

// The instrument's side of a handshake dump with the plan on the cable:
// every send() of the dump is one message. A message the plan cuts or
// damages must be asked for again by the program; then it goes again,
// whole. The sampler's own answers (its abort) go out clean.
class NoisyDumpLink final : public CableLink {
 public:
  NoisyDumpLink(emu::Link& cable, Protocol protocol, FaultPlan& plan, Tally& tally, std::mutex& mutex)
      : CableLink(cable), protocol_(protocol), plan_(plan), tally_(tally), mutex_(mutex) {}

  bool send(std::span<const uint8_t> message) override {
    if (isHandshakeReply(protocol_, message)) return cable_.send(message);
    const Fault f = plan_.draw(message.size(), false);
    {
      std::lock_guard lock(mutex_);
      tally_.count(f);
    }
    if (f.cutAt != 0) {
      if (!sendInPieces(cable_, onTheCable(message, f))) return false;
      // The receiver gets no F7: it asks again for what it can tell, and
      // answers nothing else.
      const bool named = namedBefore(protocol_, message, f.cutAt);
      if (named) {
        std::lock_guard lock(mutex_);
        ++tally_.namedCuts;
      }
      if (!awaitRetry(message, named ? kRetryWait : kResendAfter, named)) return false;
      std::lock_guard lock(mutex_);
      ++tally_.messages;
    } else if (const auto bad = f.malformed ? damaged(protocol_, message) : std::nullopt) {
      Fault noise = f;
      if (!sendInPieces(cable_, onTheCable(*bad, noise))) return false;
      {
        std::lock_guard lock(mutex_);
        ++tally_.malformed;
      }
      if (!awaitRetry(message, kRetryWait, true)) return false;
      std::lock_guard lock(mutex_);
      ++tally_.messages;
    }
    {
      std::lock_guard lock(mutex_);
      tally_.expectedFile.insert(tally_.expectedFile.end(), message.begin(), message.end());
    }
    const Fault clean = f.cutAt != 0 || f.malformed ? Fault{} : f;
    return sendInPieces(cable_, onTheCable(message, clean));
  }
  std::optional<emu::Message> nextMessage(emu::Duration timeout) override {
    if (!held_.empty()) {
      emu::Message m = std::move(held_.front());
      held_.pop_front();
      return m;
    }
    return cable_.nextMessage(timeout);
  }

 private:
  // Waits up to `wait` for the program's answer to a cut or damaged
  // message. A retry is what it should be; any other answer is kept for the
  // dump to see, and counted. False when the instrument stops.
  bool awaitRetry(std::span<const uint8_t> message, emu::Duration wait, bool mustCome = false) {
    auto answer = cable_.nextMessage(wait);
    if (!answer) {
      if (cable_.stopping()) return false;
      if (mustCome) {
        std::lock_guard lock(mutex_);
        ++tally_.missedRetries;
      }
      return true;
    }
    std::lock_guard lock(mutex_);
    if (isRetryFor(protocol_, message, answer->bytes)) {
      ++tally_.askedAgain;
      return true;
    }
    held_.push_back(std::move(*answer));
    ++tally_.answeredCuts;
    return true;
  }

  const Protocol protocol_;
  FaultPlan& plan_;
  Tally& tally_;
  std::mutex& mutex_;
  std::deque<emu::Message> held_;
};

// One answer of the sampler on its way back, with the plan's noise. A cut
// answer is its own first bytes and the status byte, as when a merger cuts
// in, and then the whole answer: the F0 after a cut starts a new message,
// so the whole answer is the reply.
class NoisyAnswerLink final : public CableLink {
 public:
  NoisyAnswerLink(emu::Link& cable, const Fault& fault) : CableLink(cable), fault_(fault) {}

  bool send(std::span<const uint8_t> answer) override {
    Bytes out;
    if (fault_.cutAt != 0) {
      out.assign(answer.begin(), answer.begin() + long(fault_.cutAt));
      out.push_back(fault_.cutStatus);
    }
    Fault noise = fault_;
    noise.cutAt = 0;
    const Bytes travelling = onTheCable(answer, noise);
    out.insert(out.end(), travelling.begin(), travelling.end());
    return sendInPieces(cable_, out, 4);
  }

 private:
  const Fault& fault_;
};

// A Roland or Sample Dump sampler behind a cable that follows the plan.
// Receiving, the emulator's own sampler decides each answer and the plan
// whether it asks for the message again, how late the answer comes and
// what noise travels with it. Dumping, the plan adds noise and cuts to the
// messages, and the sampler sends a cut message again when no answer comes.
class FaultySampler final : public emu::Role {
 public:
  FaultySampler(Protocol protocol, size_t veryLateAt)
      : protocol_(protocol), veryLateAt_(veryLateAt), plan_(kFaultPlanStart) {
    roland_->setModel(kModel);
  }

  std::string name() const override { return "faulty sampler"; }

  void onMessage(const emu::Message& message, emu::Link& link) override {
    if (protocol_ == Protocol::SampleDump && emu::sdsRequestedWave(message.bytes, 0)) {
      runSampleDump(message, link);
      return;
    }
    std::unique_lock lock(mutex_);
    if (isAnswer(message.bytes)) {
      ++tally_.strayAnswers;
      return;
    }
    const size_t index = tally_.messages;
    // The first message goes through clean: a retry of it would print the
    // program's first line twice.
    Fault f = index == 0 ? Fault{} : plan_.draw(6, true);
    if (index == veryLateAt_) f.late = kVeryLate;
    tally_.count(f);
    lock.unlock();
    if (f.retry) {
      if (protocol_ == Protocol::Roland) {
        roland_->setReceiveFaults({{index, emu::ReceiveFault::ErrOnce}});
      } else {
        sds_->setReceiveFaults({{index - 1, emu::SdsReceiveFault::NakOnce}});  // packets count after the header
      }
    }
    if (f.late > emu::Duration::zero() && !link.pause(f.late)) return;
    NoisyAnswerLink noisy(link, f);
    if (protocol_ == Protocol::Roland) {
      roland_->onMessage(message, noisy);
    } else {
      sds_->onMessage(message, noisy);
    }
  }

  // Dumping, the sampler calls its dump off with its abort (RJC, CANCEL) in
  // place of message `at` (0: the WSD or the header).
  void abortDumpAt(size_t at) {
    std::lock_guard lock(mutex_);
    abortAt_ = at;
  }

  // Roland: a handshake dump of `data`.
  std::future<emu::DumpResult> dump(Bytes data) {
    emu::RolandConfig config;
    config.model = kModel;
    std::vector<emu::DumpFault> faults;
    {
      std::lock_guard lock(mutex_);
      if (abortAt_) faults.push_back({*abortAt_, emu::DumpFault::Rjc});
    }
    return attached().post([this, config, faults, data = std::move(data)](emu::Link& link) {
      NoisyDumpLink noisy(link, protocol_, plan_, tally_, mutex_);
      return emu::runRolandDump(noisy, config, data, 0, faults);
    });
  }

  // Sample Dump: the dump that answered the program's request.
  void setSample(emu::sds::Sample sample) {
    std::lock_guard lock(mutex_);
    sample_ = std::move(sample);
  }
  std::optional<emu::DumpResult> waitForSampleDump(emu::Duration timeout) {
    std::unique_lock lock(mutex_);
    dumped_.wait_for(lock, timeout, [&] { return sampleDump_.has_value(); });
    return sampleDump_;
  }

  Tally tally() const {
    std::lock_guard lock(mutex_);
    return tally_;
  }
  // Each answer the sampler gave, in order.
  std::vector<Bytes> answers() const {
    return protocol_ == Protocol::Roland ? roland_->answersSent() : sds_->answersSent();
  }

 private:
  bool isAnswer(const Bytes& message) const {
    if (protocol_ == Protocol::Roland) {
      const auto header = emu::roland::parse(message);
      return header && emu::roland::isReply(header->command);
    }
    const auto header = emu::sds::parse(message);
    return header && emu::sds::isReply(header->command);
  }

  void runSampleDump(const emu::Message& request, emu::Link& link) {
    emu::sds::Sample sample;
    std::vector<emu::SdsDumpFault> faults;
    {
      std::lock_guard lock(mutex_);
      sample = sample_;
      if (abortAt_ && *abortAt_ > 0) faults.push_back({*abortAt_ - 1, emu::SdsDumpFault::Cancel});
    }
    sample.wave = *emu::sdsRequestedWave(request.bytes, 0);
    NoisyDumpLink noisy(link, protocol_, plan_, tally_, mutex_);
    emu::DumpResult result = emu::runSdsDump(noisy, sample, 0, 2s, faults);
    {
      std::lock_guard lock(mutex_);
      sampleDump_ = std::move(result);
    }
    dumped_.notify_all();
  }

  const Protocol protocol_;
  const size_t veryLateAt_;
  std::shared_ptr<emu::RolandSampler> roland_ = std::make_shared<emu::RolandSampler>();
  std::shared_ptr<emu::SdsSampler> sds_ = std::make_shared<emu::SdsSampler>();
  mutable std::mutex mutex_;
  std::condition_variable dumped_;
  FaultPlan plan_;
  Tally tally_;
  emu::sds::Sample sample_;
  std::optional<emu::DumpResult> sampleDump_;
  std::optional<size_t> abortAt_;
};

struct SoakCase {
  std::string name;
  Protocol protocol;
  std::string option;
};

void PrintTo(const SoakCase& c, std::ostream* out) { *out << c.name; }

// The messages of a dump of n messages, as the sampler would dump them.
std::vector<Bytes> dumpOf(Protocol protocol, size_t n, emu::sds::Sample* sample = nullptr) {
  if (protocol == Protocol::Roland) return emu::roland::dumpMessages(kModel, emu::rolandPatchBank(n - 2, 7));
  // 40 words of 16 bits fill one packet.
  emu::sds::Sample made = emu::sds::makeSample((n - 1) * 40, 16, 7);
  if (sample != nullptr) *sample = made;
  return emu::sds::dumpMessages(made);
}

bool isRetry(Protocol protocol, const Bytes& answer) {
  const uint8_t command = protocol == Protocol::Roland ? uint8_t(emu::roland::kERR) : uint8_t(emu::sds::kNak);
  return answer.size() == 6 && answer[protocol == Protocol::Roland ? 4 : 3] == command;
}

// Room for the slowest machine: the soak is measured by its result, not its time.
rig::Millis soakLimit(size_t messages) { return rig::Millis(30000 + 20 * messages); }

void report(const std::string& what, const Tally& tally, std::chrono::steady_clock::duration took) {
  const double seconds = std::chrono::duration<double>(took).count();
  std::printf("[   soak   ] %s: %s; %.1f s\n", what.c_str(), tally.describe().c_str(), seconds);
  ::testing::Test::RecordProperty("messages", std::to_string(tally.messages));
  ::testing::Test::RecordProperty("retries", std::to_string(tally.retries));
  ::testing::Test::RecordProperty("cuts", std::to_string(tally.cuts));
  ::testing::Test::RecordProperty("seconds", std::to_string(seconds));
}

class Soak : public ::testing::TestWithParam<SoakCase> {};

// The file goes out under the handshake; every retry is answered by
// sending that message again from its F0, and in the end the sampler has
// accepted exactly the file.
TEST_P(Soak, SendArrivesWholeThroughTheFaultPlan) {
  const SoakCase& c = GetParam();
  const size_t n = soakMessages();
  const std::vector<Bytes> dump = dumpOf(c.protocol, n);
  ASSERT_EQ(dump.size(), n);
  const Bytes file = emu::joinMessages(dump);
  Session s;
  s.dir.write("soak.syx", asText(file));
  auto sampler = std::make_shared<FaultySampler>(c.protocol, n / 2);
  s.instrument.setRole(sampler);
  s.instrument.setActiveSensing(true, 3ms);
  ASSERT_TRUE(s.start({c.option}));
  ASSERT_TRUE(askToSend(s.program, "soak.syx"));
  const rig::Mark from = s.program.mark();
  const auto began = std::chrono::steady_clock::now();
  s.program.pressKeys(" ");
  ASSERT_TRUE(s.program.expect(sendComplete(file.size()) + kMenu, soakLimit(n))) << sampler->tally().describe();
  const auto took = std::chrono::steady_clock::now() - began;
  const Tally tally = sampler->tally();
  report(c.name + " send", tally, took);
  EXPECT_EQ(s.program.since(from),
            kSending + repeated(kUnexpectedStatus, tally.cuts + tally.cutsByF0) + sendComplete(file.size()) + kMenu);

  // Each message the sampler heard, with the answer it gave.
  const std::vector<emu::Message> heard = s.instrument.messages();
  const std::vector<Bytes> answers = sampler->answers();
  ASSERT_EQ(heard.size(), tally.messages);
  ASSERT_EQ(answers.size(), heard.size());
  std::vector<Bytes> accepted;
  size_t retries = 0;
  for (size_t i = 0; i < heard.size(); ++i) {
    if (!isRetry(c.protocol, answers[i])) {
      accepted.push_back(heard[i].bytes);
      continue;
    }
    ++retries;
    ASSERT_LT(i + 1, heard.size()) << "the last message was asked for again and never came";
    EXPECT_EQ(heard[i + 1].bytes, heard[i].bytes) << "message " << i << " was asked for again; the next one differs";
  }
  EXPECT_EQ(retries, tally.retries) << "retries the plan did not ask for: the sampler found a message damaged";
  EXPECT_TRUE(sameBytes(emu::joinMessages(accepted), file));
  EXPECT_TRUE(sameBytes(s.instrument.received(), emu::joinMessages([&] {
                          std::vector<Bytes> all;
                          for (const auto& m : heard) all.push_back(m.bytes);
                          return all;
                        }())))
      << "bytes on the cable outside the messages";
  EXPECT_EQ(s.instrument.abortedMessages(), 0u);
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));
}

// The sampler's dump of n messages, started as the receive's dialog asks:
// a Roland bank at the dump prompt, or the sample at the wave number's.
void runSamplerDump(Session& s, Protocol protocol, size_t n, FaultySampler& sampler, emu::DumpResult* result) {
  if (protocol == Protocol::Roland) {
    ASSERT_TRUE(s.program.expectExact(kStartDump));
    auto done = sampler.dump(emu::rolandPatchBank(n - 2, 7));
    ASSERT_EQ(done.wait_for(rig::scaled(soakLimit(n))), std::future_status::ready) << sampler.tally().describe();
    *result = done.get();
  } else {
    ASSERT_TRUE(s.program.expectExact(kWavePrompt));
    s.program.enterLine("5");
    ASSERT_TRUE(s.program.expectExact("5\n" + kRequesting));
    auto done = sampler.waitForSampleDump(rig::scaled(soakLimit(n)));
    ASSERT_TRUE(done.has_value()) << sampler.tally().describe();
    *result = *done;
  }
}

// The sampler dumps under the handshake through the plan's noise, cuts and
// damaged messages; the program acknowledges every whole message that
// passes its check, asks again for each one cut or damaged (none that it
// cannot tell), and the file holds each message once, as it came whole.
TEST_P(Soak, ReceiveKeepsExactlyWhatTheSamplerDumped) {
  const SoakCase& c = GetParam();
  const size_t n = soakMessages();
  Session s;
  auto sampler = std::make_shared<FaultySampler>(c.protocol, SIZE_MAX);
  emu::sds::Sample sample;
  const std::vector<Bytes> dump = dumpOf(c.protocol, n, &sample);
  ASSERT_EQ(dump.size(), n);
  sampler->setSample(sample);
  s.instrument.setRole(sampler);
  s.instrument.setActiveSensing(true, 3ms);
  ASSERT_TRUE(s.start({c.option}));
  ASSERT_TRUE(enterReceiveName(s.program, "soak.syx"));

  const auto began = std::chrono::steady_clock::now();
  emu::DumpResult result;
  runSamplerDump(s, c.protocol, n, *sampler, &result);
  if (HasFatalFailure()) return;
  const auto took = std::chrono::steady_clock::now() - began;
  const Tally tally = sampler->tally();
  report(c.name + " receive", tally, took);
  EXPECT_EQ(result.outcome, emu::DumpOutcome::Done);
  EXPECT_EQ(tally.answeredCuts, 0u) << "the program acknowledged a message it never got whole";
  EXPECT_EQ(tally.missedRetries, 0u) << "the program did not ask again for a damaged message";
  EXPECT_EQ(tally.askedAgain, tally.namedCuts + tally.malformed);
  EXPECT_GT(tally.malformed, 0u) << "the plan damaged no message";
  EXPECT_EQ(tally.strayAnswers, 0u) << "answers after the dump was over";
  EXPECT_EQ(tally.messages, n + tally.cuts + tally.malformed);
  if (c.protocol == Protocol::Roland) {
    EXPECT_EQ(result.replies, std::vector<Bytes>(n, emu::roland::handshake(emu::roland::kACK, kModel)))
        << "one ACK for each whole message";
  } else {
    std::vector<int> counting(n);
    for (size_t i = 0; i < n; ++i) counting[i] = static_cast<int>(i & 0x7F);
    EXPECT_EQ(result.ackedPackets, counting) << "one ACK for each whole message, numbered on";
    EXPECT_EQ(result.resends, 0u);
  }

  const fs::path saved = s.dir / "soak.syx";
  ASSERT_TRUE(waitForSize(saved, tally.expectedFile.size(), 10000ms));
  s.program.pressKeys(" ");
  const std::string ended = c.protocol == Protocol::Roland ? kEodCame : wholeSampleCame(n - 1);
  EXPECT_TRUE(s.program.expectExact(kReceiving + repeated(kUnexpectedStatus, tally.cuts) + ended +
                                    receivedComplete(tally.expectedFile.size(), "soak.syx") + kMenu));
  EXPECT_TRUE(sameBytes(emu::readFile(saved.string()), tally.expectedFile));
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));
}

// Halfway through a dump like the one above, the sampler calls it off with
// its abort. The program says so at once, answers nothing more, keeps no
// new file and leaves an old one as it was; the key then only brings the
// menu back.
TEST_P(Soak, ReceiveEndsAtTheSamplersAbort) {
  const SoakCase& c = GetParam();
  const size_t n = std::min<size_t>(soakMessages(), 400);
  for (const bool oldFile : {false, true}) {
    SCOPED_TRACE(oldFile ? "over an old file" : "into a new file");
    Session s;
    if (oldFile) s.dir.write("soak.syx", "the old bank");
    auto sampler = std::make_shared<FaultySampler>(c.protocol, SIZE_MAX);
    emu::sds::Sample sample;
    dumpOf(c.protocol, n, &sample);
    sampler->setSample(sample);
    sampler->abortDumpAt(n / 2);
    s.instrument.setRole(sampler);
    s.instrument.setActiveSensing(true, 3ms);
    ASSERT_TRUE(s.start({c.option}));
    ASSERT_TRUE(enterReceiveName(s.program, "soak.syx"));
    if (oldFile) {
      ASSERT_TRUE(s.program.expectExact(kOverwrite));
      s.program.pressKeys("Y");
    }
    emu::DumpResult result;
    runSamplerDump(s, c.protocol, n, *sampler, &result);
    if (HasFatalFailure()) return;
    EXPECT_EQ(result.outcome, emu::DumpOutcome::Aborted);
    const Tally tally = sampler->tally();
    EXPECT_EQ(tally.answeredCuts, 0u);
    EXPECT_EQ(tally.missedRetries, 0u);
    ASSERT_TRUE(s.program.expectExact(kReceiving + repeated(kUnexpectedStatus, tally.cuts) +
                                      "ERROR: MIDI unit aborted the dump!\n"));
    EXPECT_TRUE(s.program.expectNoMoreOutput()) << "the program answered the abort";
    if (c.protocol == Protocol::Roland) {
      EXPECT_EQ(result.replies, std::vector<Bytes>(n / 2, emu::roland::handshake(emu::roland::kACK, kModel)))
          << "one ACK for each message before the abort, nothing for it";
    } else {
      EXPECT_EQ(result.ackedPackets.size(), n / 2) << "one ACK for each message before the abort";
    }
    s.program.pressKeys(" ");
    EXPECT_TRUE(s.program.expectExact(kMenu));
    if (oldFile) {
      EXPECT_EQ(s.dir.read("soak.syx"), "the old bank");
    } else {
      EXPECT_FALSE(fs::exists(s.dir / "soak.syx"));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(s.dir.path()), {}), oldFile ? 1 : 0) << "a temporary file is left";
    EXPECT_EQ(s.quit(), ExitStatus::exited(5));
  }
}

// The user stops sends during their reply waits, against a sampler whose
// answers come a second or more late, and starts each again at once; a last
// send runs to its end. Every late answer must count for the message it
// answers, so in the end the sampler holds exactly the file.
// As beginSend, right after a send the user stopped: once that send's late
// reply comes, its wake key redraws the menu, which may happen just before
// the S is read. Whatever comes after the S is checked exactly.
::testing::AssertionResult beginSendAfterAStop(rig::Program& p, const std::string& name) {
  p.pressKeys("S");
  if (auto shown = p.expect(kSendPrompt); !shown) return shown;
  p.enterLine(name);
  if (auto asked = p.expectExact(name + "\n" + kStartPrompt); !asked) return asked;
  p.pressKeys(" ");
  return ::testing::AssertionSuccess();
}

TEST_P(Soak, StoppedAndRestartedSendsThroughLateRepliesLeaveTheFileWhole) {
  const SoakCase& c = GetParam();
  // Each stop waits out a late answer: a few dozen messages show it.
  const size_t n = 40;
  emu::sds::Sample sample;
  const std::vector<Bytes> dump = dumpOf(c.protocol, n, &sample);
  const Bytes file = emu::joinMessages(dump);
  Session s;
  s.dir.write("soak.syx", asText(file));
  auto roland = std::make_shared<emu::RolandSampler>();
  roland->setModel(kModel);
  auto sds = std::make_shared<emu::SdsSampler>();
  const auto setDelay = [&](emu::Duration delay) {
    if (c.protocol == Protocol::Roland) {
      roland->setAckDelay(delay);
    } else {
      sds->setAckDelay(delay);
    }
  };
  if (c.protocol == Protocol::Roland) {
    s.instrument.setRole(roland);
  } else {
    s.instrument.setRole(sds);
  }
  ASSERT_TRUE(s.start({c.option}));
  for (const emu::Duration delay : {emu::Duration(1000ms), emu::Duration(1500ms), emu::Duration(200ms)}) {
    SCOPED_TRACE("answers " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()) +
                 " ms late");
    setDelay(delay);
    const size_t heardBefore = s.instrument.messages().size();
    ASSERT_TRUE(beginSendAfterAStop(s.program, "soak.syx"));
    ASSERT_TRUE(s.instrument.waitForMessages(heardBefore + 2, rig::scaled(10000ms)));
    s.program.pressKeys(" ");
    ASSERT_TRUE(s.program.expect("WARNING: Stopped before the end of the file: "));
    ASSERT_TRUE(s.program.expect("Send complete."));
    ASSERT_TRUE(s.program.expect(kMenu));
  }
  setDelay(emu::Duration::zero());
  // The last send has a message refused once: a reply credited to the
  // wrong message would send the wrong one again and leave a hole.
  if (c.protocol == Protocol::Roland) {
    roland->setReceiveFaults({{roland->messagesReceived() + 5, emu::ReceiveFault::ErrOnce}});
  } else {
    sds->setReceiveFaults({{5, emu::SdsReceiveFault::NakOnce}});
  }
  ASSERT_TRUE(beginSendAfterAStop(s.program, "soak.syx"));
  ASSERT_TRUE(s.program.expect(sendComplete(file.size()) + kMenu, 30000ms));
  if (c.protocol == Protocol::Roland) {
    const Bytes data = emu::rolandPatchBank(n - 2, 7);
    EXPECT_TRUE(sameBytes(roland->memory(0, data.size()), data));
  } else {
    const auto held = sds->heldSample();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->words, sample.words);
  }
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));
}

INSTANTIATE_TEST_SUITE_P(SoakE2E, Soak,
                         ::testing::Values(SoakCase{"Roland", Protocol::Roland, "/H11E"},
                                           SoakCase{"SampleDump", Protocol::SampleDump, "/H2"}),
                         [](const auto& tested) { return tested.param.name; });

}  // namespace
