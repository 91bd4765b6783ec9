// The MIDI port is unplugged in the middle of a transfer and plugged in
// again, through the real binary on both kinds of port: a pseudo-terminal
// reached through a symbolic link (pulled: the link goes and the far end
// hangs up; back: a new pseudo-terminal under the same link), an
// emulated ALSA card (removed from the test bed and added again) and a
// client of an emulated sequencer (it leaves, and comes back under a new
// client number with the same name).
#include "e2e_support.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace e2e;
using emu::Bytes;
using rig::ExitStatus;
namespace fs = std::filesystem;

// The instrument's cable, which the test pulls and plugs in again.
class Cable {
 public:
  Cable(PortKind kind, const fs::path& dir) : kind_(kind), link_(dir / "midi-port") {
    if (kind_ == PortKind::Alsa) bed_ = std::make_shared<emu::AlsaBed>(std::vector{emu::defaultAlsaCard()});
    if (kind_ == PortKind::Seq) seq_ = std::make_shared<emu::SeqBed>(std::vector{emu::defaultSeqClient()});
    firstAddress_ = seq_ ? seq_->address(0) : std::string();
    plugIn();
  }

  emu::Instrument& instrument() { return *instrument_; }
  PortKind kind() const { return kind_; }
  std::string portOption() const {
    return kind_ == PortKind::Alsa ? "/D" + emu::AlsaBed::deviceName(0, 0)
           : kind_ == PortKind::Seq ? "/D" + firstAddress_
                                    : "/D" + link_.string();
  }
  rig::Options options(const fs::path& cwd) const {
    rig::Options o;
    o.cwd = cwd;
    if (bed_) o.env = bed_->environment();
    if (seq_) o.env = seq_->environment();
    return o;
  }

  void pull() {
    if (kind_ == PortKind::Pty) {
      // The link goes first: the pseudo-terminal's number is free for the
      // next one opened on the system once the program lets go of it.
      fs::remove(link_);
      instrument_->hangUp();
    } else if (kind_ == PortKind::Seq) {
      instrument_->hangUp();
      seq_->removeClient(0);
    } else {
      instrument_->hangUp();
      bed_->removeCard(0);
    }
  }

  void plugIn() {
    instrument_.reset();
    if (kind_ == PortKind::Pty) {
      instrument_ = std::make_unique<emu::Instrument>();
      fs::create_symlink(instrument_->portPath(), link_);
    } else if (kind_ == PortKind::Seq) {
      seq_->addClientAgain(0);  // nothing to do the first time
      instrument_ = std::make_unique<emu::Instrument>(seq_, 0);
    } else {
      bed_->addCardAgain(0);  // nothing to do the first time
      instrument_ = std::make_unique<emu::Instrument>(bed_, 0, 0);
    }
  }

 private:
  PortKind kind_;
  fs::path link_;
  std::shared_ptr<emu::AlsaBed> bed_;
  std::shared_ptr<emu::SeqBed> seq_;
  std::string firstAddress_;
  std::unique_ptr<emu::Instrument> instrument_;
};

enum class Cut { Receive, ReceiveOverOldFile, Send };

struct ComeBackCase {
  std::string name;
  Cut cut;
  // Plugged in again and used; otherwise Esc ends the program while the
  // port is still gone.
  bool comesBack;
};
void PrintTo(const ComeBackCase& c, std::ostream* out) { *out << c.name; }

class PortComesBack : public CasesOverPortKinds<ComeBackCase> {};

const Bytes kOldFile = emu::plainBank(300, 100, 9);

// The transfer the cable is pulled in: the screen says so once, and the
// transfer ends as a failure.
void cutTransfer(const ComeBackCase& c, Cable& cable, rig::Program& p, const rig::TempDir& dir) {
  if (c.cut == Cut::Send) {
    const Bytes big = emu::plainBank(4 << 20, 1024, 3);
    dir.write("big.syx", asText(big));
    cable.instrument().setRole(std::make_shared<SlowReader>());
    ASSERT_TRUE(beginSend(p, "big.syx"));
    ASSERT_TRUE(p.expectExact(kSending));
    ASSERT_TRUE(cable.instrument().waitForBytes(16 << 10, rig::scaled(5000ms)));
    cable.pull();
    EXPECT_TRUE(p.expectExact(kPortGone + "ERROR: Driver didn't output MIDI byte! Send is aborted.\n" + kMenu,
                              10000ms));
    return;
  }
  const bool old = c.cut == Cut::ReceiveOverOldFile;
  if (old) dir.write("in.syx", asText(kOldFile));
  ASSERT_TRUE(enterReceiveName(p, "in.syx"));
  if (old) {
    ASSERT_TRUE(p.expectExact(kOverwrite));
    p.pressKeys("Y");
  }
  ASSERT_TRUE(p.expectExact(kStartDump));
  // A whole message and half of the next.
  const Bytes sent = prefix(emu::plainBank(400, 200, 4), 300);
  // A sequencer port carries SysEx in whole pieces: the half message the
  // cable is pulled in is held by the kernel's bridge and never reaches a
  // client (sound/core/seq/seq_midi_event.c).
  const Bytes came = cable.kind() == PortKind::Seq ? prefix(sent, 200) : sent;
  ASSERT_TRUE(cable.instrument().send(sent));
  ASSERT_TRUE(p.expectExact(kReceiving));
  ASSERT_TRUE(cable.instrument().drain(rig::scaled(5000ms)));
  if (!old) {
    ASSERT_TRUE(waitForSize(dir / "in.syx", came.size()));
  }
  cable.pull();
  ASSERT_TRUE(p.expectExact(kPortGone));
  // The key ends the receive as the failure it is: no new file is left,
  // an old one stays as it was.
  p.pressKeys(" ");
  EXPECT_TRUE(p.expectExact(kMenu));
  if (old) {
    EXPECT_TRUE(sameBytes(rig::readFile(dir / "in.syx"), kOldFile));
  } else {
    EXPECT_FALSE(fs::exists(dir / "in.syx")) << "a receive whose port was lost leaves no new file";
  }
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "in.syx" || name == "midi-port") << name << " is left behind";
  }
}

TEST_P(PortComesBack, TheTransferFailsOnceAndTheNextOnesWork) {
  const ComeBackCase& c = testCase();
  rig::TempDir dir;
  Cable cable(portKind(), dir.path());
  rig::Program p;
  ASSERT_TRUE(p.start({cable.portOption()}, cable.options(dir.path())));
  ASSERT_TRUE(p.expectExact(kBanner + kMenu));
  cutTransfer(c, cable, p, dir);
  if (HasFatalFailure()) return;

  // Gone: the program sleeps, and says nothing more until the port is back.
  const double before = p.cpuSeconds();
  std::this_thread::sleep_for(1500ms);
  const double after = p.cpuSeconds();
  EXPECT_LT(after - before, 0.15) << "CPU seconds in 1.5 s without the port";
  EXPECT_TRUE(p.expectNoMoreOutput());

  if (!c.comesBack) {
    // The menu still works, and Esc ends the program at once with the
    // failed transfer's status.
    p.pressKeys("\x1b");
    EXPECT_EQ(p.waitExit(3000ms), ExitStatus::exited(5));
    EXPECT_TRUE(p.terminalRestored());
    return;
  }

  cable.plugIn();
  ASSERT_TRUE(p.expectExact(kPortBack, 5000ms));
  emu::Instrument& instrument = cable.instrument();
  // A receive and a send after it, byte for byte.
  const Bytes dump = emu::plainBank(600, 150, 7);
  ASSERT_TRUE(beginReceive(p, "again.syx"));
  ASSERT_TRUE(instrument.send(dump));
  ASSERT_TRUE(waitForSize(dir / "again.syx", dump.size()));
  p.pressKeys(" ");
  EXPECT_TRUE(p.expectExact(kReceiving + receivedComplete(dump.size(), "again.syx") + kMenu));
  EXPECT_TRUE(sameBytes(rig::readFile(dir / "again.syx"), dump));
  dir.write("out.syx", asText(dump));
  ASSERT_TRUE(beginSend(p, "out.syx"));
  EXPECT_TRUE(p.expectExact(kSending + sendComplete(dump.size()) + kMenu));
  EXPECT_TRUE(sameBytes(wireAfter(instrument, dump.size()), dump));
  p.pressKeys("\x1b");
  EXPECT_EQ(p.waitExit(10000ms), ExitStatus::exited(0));
}

INSTANTIATE_TEST_SUITE_P(PortComesBackE2E, PortComesBack,
                         onAllPortKinds(::testing::Values(ComeBackCase{"ReceiveThenBack", Cut::Receive, true},
                                                           ComeBackCase{"ReceiveOverOldFileThenEsc",
                                                                        Cut::ReceiveOverOldFile, false},
                                                           ComeBackCase{"SendThenBack", Cut::Send, true},
                                                           ComeBackCase{"SendThenEsc", Cut::Send, false})),
                         CaseAndPortKindName{});

}  // namespace

namespace {

// A pseudo-terminal named by its own path is not looked for again: its
// number goes to the next terminal opened on the system, which is someone
// else's. The program must leave that one alone.
//
// The number is the lowest free one at each open, and other tests open
// terminals all the time; so the test holds the old one (a slave
// descriptor of its own keeps the number taken after the cable is
// pulled), takes every lower free number while it does, and only then
// lets go and opens the terminal that gets it.
TEST(PortComesBackE2E, APseudoTerminalsNumberIsNotTakenAgain) {
  Session s;
  ASSERT_TRUE(s.start());
  const std::string path = s.instrument.portPath();
  const int held = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(held, 0) << path << ": " << strerror(errno);
  s.instrument.hangUp();
  ASSERT_TRUE(s.program.expectExact(kPortGone));
  const auto number = [](const std::string& slave) { return std::stoi(slave.substr(slave.rfind('/') + 1)); };
  std::vector<std::unique_ptr<emu::Instrument>> others;
  // Every number below the held one is taken once a new terminal gets a
  // higher one.
  while (others.size() < 200) {
    others.push_back(std::make_unique<emu::Instrument>());
    if (number(others.back()->portPath()) > number(path)) break;
  }
  close(held);
  // Should another program have been quicker, the number is still some
  // terminal's, and that one too must be left alone. Should it have taken
  // the number and let it go again, or freed a lower one meanwhile (the
  // suite makes terminals all the time), new terminals are made until one
  // gets the number or someone else holds it.
  bool taken = false;
  while (!taken && others.size() < 400) {
    others.push_back(std::make_unique<emu::Instrument>());
    taken = others.back()->portPath() == path || access(path.c_str(), F_OK) == 0;
  }
  ASSERT_TRUE(taken) << path << " is no terminal's now";
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * 500));
  EXPECT_TRUE(s.program.expectNoMoreOutput()) << "the port is not back";
  s.dir.write("out.syx", asText(emu::plainBank(100, 100, 1)));
  ASSERT_TRUE(beginSend(s.program, "out.syx"));
  EXPECT_TRUE(s.program.expectExact(kSending + "ERROR: Driver didn't output MIDI byte! Send is aborted.\n" + kMenu));
  EXPECT_TRUE(others.back()->received().empty());
  // Whoever has the number now, the program holds no descriptor on it.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(s.program.pid()) + "/fd")) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(entry.path(), ec).string(), path) << "the program opened " << path << " again";
  }
  EXPECT_EQ(s.quit(), ExitStatus::exited(5));
}

}  // namespace
