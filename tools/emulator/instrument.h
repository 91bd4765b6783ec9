// The emulated instrument: a pseudo-terminal for the program to open as its
// MIDI port, a reader thread that records everything that arrives, a worker
// thread that lets the current role answer, and ways to send dumps.
//
//   emu::Instrument inst;                       // pty open, plain role
//   run("pellorin", inst.portOption());         // "/D/dev/pts/7"
//   auto roland = std::make_shared<emu::RolandSampler>();
//   inst.setRole(roland);
//   auto done = roland->dump(emu::rolandPatchBank(4));
//   inst.waitForMessages(6, 5s);
//
// The same instrument can stand behind an emulated ALSA card instead
// (alsa_card.h): the program then opens it as /Dhw:0,0,0 with
// environment() added to its own.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "emulator/alsa_card.h"
#include "emulator/alsa_seq.h"
#include "emulator/demo_role.h"
#include "emulator/generate.h"
#include "emulator/plain_dump.h"
#include "emulator/pty.h"
#include "emulator/recorder.h"
#include "emulator/role.h"
#include "emulator/roland_format.h"
#include "emulator/roland_sampler.h"
#include "emulator/sds_format.h"
#include "emulator/sds_sampler.h"
#include "emulator/sysex.h"

namespace emu {

class Instrument final : private Link {
 public:
  // Opens the pty and starts listening, as a plain recorder. Throws
  // std::system_error if no pty can be had.
  Instrument();
  // Behind port `port` of card `card` of an emulated ALSA test bed, which
  // it keeps alive; a null bed means a plain pty, as Instrument().
  Instrument(std::shared_ptr<AlsaBed> bed, size_t card, size_t port);
  // Behind the only port of a card of its own. Throws std::runtime_error
  // when no card can be emulated (alsaEmulationAvailable() says why).
  explicit Instrument(const AlsaCardSpec& card);
  // Behind client `client` of an emulated ALSA sequencer, which it keeps
  // alive: the program opens it as /D20:0 (its address).
  Instrument(std::shared_ptr<SeqBed> seq, size_t client);
  // Behind the only client of a sequencer of its own. Throws
  // std::runtime_error when no sequencer can be emulated.
  explicit Instrument(const SeqClientSpec& client);
  ~Instrument() override;
  Instrument(const Instrument&) = delete;
  Instrument& operator=(const Instrument&) = delete;

  // The slave side, e.g. "/dev/pts/7", and the program's name for the
  // port: "/D/dev/pts/7", or "/Dhw:0,0,0" behind an ALSA card.
  const std::string& portPath() const { return path_; }
  std::string portOption() const { return option_; }
  // What the program's environment needs to reach the port ("NAME=VALUE").
  std::vector<std::string> environment() const;
  // The ALSA test bed behind the port, or null for a plain pty.
  AlsaBed* alsaBed() const { return bed_.get(); }
  bool isAlsa() const { return bed_ != nullptr; }
  // The emulated sequencer behind the port, or null.
  SeqBed* seqBed() const { return seq_.get(); }

  // Any time, from any thread; a dump already running finishes under the
  // role that started it.
  void setRole(std::shared_ptr<Role> role);
  std::shared_ptr<Role> role() const;
  // Where the roles' human-readable remarks go; none by default.
  void setLog(std::function<void(const std::string&)> log);

  // What came in.
  Recorder& recorder() { return recorder_; }
  Bytes received() const { return recorder_.received(); }
  std::vector<Message> messages() const { return recorder_.messages(); }
  size_t abortedMessages() const { return recorder_.abortedMessages(); }
  bool waitForBytes(size_t count, Duration timeout) const {
    return recorder_.waitForBytes(count, timeout);
  }
  bool waitForMessages(size_t count, Duration timeout) const {
    return recorder_.waitForMessages(count, timeout);
  }
  bool waitUntil(const std::function<bool(const RecordView&)>& done, Duration timeout) const {
    return recorder_.waitUntil(done, timeout);
  }
  void clearRecord() { recorder_.clear(); }
  void recordTo(const std::string& path) { recorder_.recordTo(path); }

  // Sending. send() blocks while the program is not reading; it returns
  // false once the cable is gone or the instrument is stopping.
  bool send(std::span<const uint8_t> bytes) override;
  bool sendFile(const std::string& path);  // throws std::system_error if unreadable
  std::future<DumpResult> plainDump(Bytes sysex, PlainDumpOptions options = {});
  void setActiveSensing(bool on,
                        Duration period = std::chrono::milliseconds(300)) override;
  bool activeSensing() const override;

  // How fast the instrument takes what the program sends, in bytes a
  // second: 0 (the default) takes each byte the moment it comes;
  // kMidiBytesPerSecond is a real MIDI cable. The pty is still read at
  // once, and what waits its turn is held here: the recorder's times and
  // the role see each byte when it is taken. Behind an emulated ALSA card
  // the held bytes count as the device's output queue (what the program's
  // drain waits for), as on a real interface; a pseudo-terminal has no way
  // to tell its writer, so there the program believes its bytes gone.
  void setTakeRate(size_t bytesPerSecond);
  // Bytes come but not yet taken.
  size_t untaken() const;

  // Waits until the program has read everything sent so far. There is no
  // event for that, so it looks every few milliseconds.
  bool drain(Duration timeout);

  // Pulls the cable: closes the master side, so the program's reads end
  // with EOF or EIO. Recording stops; sends fail from now on. Behind an
  // ALSA card the test bed keeps the pty open, so the program sees only
  // silence.
  void hangUp();
  bool isHungUp() const { return hungUp_.load(); }

 private:
  // Link, for the roles.
  std::optional<Message> nextMessage(Duration timeout) override;
  bool pause(Duration length) override;
  bool stopping() const override;
  bool busyReceiving(Duration quiet) const override;
  std::future<DumpResult> post(std::function<DumpResult(Link&)> job) override;
  void log(const std::string& line) override;

  void readLoop();
  void take(std::span<const uint8_t> chunk, Clock::time_point at);
  // With a take rate: hands over the held bytes that are due; returns the
  // poll timeout until the next one is (-1: none held).
  int takeDue();
  void workLoop();
  void sensingLoop(Duration period);
  void wakeEveryone();

  Instrument(std::shared_ptr<AlsaBed> bed, size_t card, size_t port, std::shared_ptr<SeqBed> seq, size_t client);

  std::shared_ptr<AlsaBed> bed_;
  std::shared_ptr<SeqBed> seq_;
  Pty pty_;
  const std::string path_;
  const std::string option_;
  // Readable once the instrument stops or hangs up; every poll() watches it.
  int wakeFd_ = -1;
  Recorder recorder_;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> hungUp_{false};
  std::mutex hangUpMutex_;
  std::mutex writeMutex_;

  mutable std::mutex roleMutex_;
  std::shared_ptr<Role> role_;
  std::mutex logMutex_;
  std::function<void(const std::string&)> log_;

  // Guarded by workMutex_: what the worker thread has to do.
  std::mutex workMutex_;
  std::condition_variable workChanged_;
  std::deque<Message> inbox_;
  std::deque<std::packaged_task<DumpResult(Link&)>> jobs_;
  bool roleChanged_ = false;
  bool workerDone_ = false;

  std::mutex sensingControl_;  // one start or stop at a time
  mutable std::mutex sensingMutex_;
  std::condition_variable sensingChanged_;
  bool sensingOn_ = false;
  std::thread sensingThread_;

  // The ALSA port behind which the instrument stands, when it does.
  size_t card_ = 0;
  size_t port_ = 0;

  // Guarded by heldMutex_ (taken across the read from the master too, so
  // a byte is always in the master's queue or here): bytes come but not
  // yet taken, and when the next may be.
  mutable std::mutex heldMutex_;
  std::atomic<size_t> takeRate_{0};
  Bytes held_;
  Clock::time_point nextTake_{};

  std::thread reader_;
  std::thread worker_;
};

// A MIDI cable's 31,250 baud with 10 bits a byte.
inline constexpr size_t kMidiBytesPerSecond = 3125;

}  // namespace emu
