// Shared pieces of the end-to-end tests: the real pellorin binary with its
// console on a pseudo-terminal (the rig) and its MIDI port on another, with
// the instrument emulator at the far end.
#pragma once

#include "emulator/instrument.h"
#include "emulator/roland_sampler.h"
#include "rig/console_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

namespace e2e {

// ---------------------------------------------------------------------------
// The program's texts, byte for byte as app/ and transfer/ print them.

inline const std::string kBanner =
    "OS/2 MIDI SYSEX utility, version 1.0.\n"
    "\nThis program allows you to send and receive MIDI System"
    "\nExclusive data dumps between your computer and a MIDI unit.\n";

inline const std::string kMenu =
    "\nEnter a command:\n"
    "  S (path\\)filename    to Send a data dump to the MIDI unit\n"
    "  R (path\\)filename    to Receive a data dump from the MIDI unit\n"
    "  F (path\\)filespec    to list Files in a directory\n"
    "  H                    toggle Handshaking ON/OFF\n"
    "  Esc                  Exit program\n";

inline const std::string kUsage =
    "\nSyntax: Pellorin [Options]\n    where Options are\n"
    "\n    /DDriverName    DriverName is the INTERNAL name of a driver which returns"
    "\n                    MIDI data for DosRead() and outputs MIDI for DosWrite().\n"
    "\n    /Hxmm           Turn on handshaking. x is a 1 for Roland, 2 for MIDI Sample"
    "\n                    Dump Standard handshake. If Roland, then mm is the Model ID.\n"
    "\n    /N              Not using a driver that needs to be reset.\n";

// R: the name, an existing file, the way the dump starts.
// A port that does not exist: a run that gets past the checks with it ends
// with status 100, so any other status shows the port was never tried.
inline const std::string kNoPort = "/D/nonexistent/midi-port";

// Runs the program in `dir`, so that the names it is given are found there.
inline rig::Options inDir(const std::filesystem::path& dir) {
  rig::Options options;
  options.cwd = dir;
  return options;
}

// The arguments as one line, for a case's trace.
inline std::string argsLine(const std::vector<std::string>& args) {
  std::string joined;
  for (const auto& a : args) joined += a + " ";
  return joined;
}

// Runs the program to its end with kNoPort and then `args`, with no
// terminal: for what is refused before the port is tried.
inline rig::RunResult runWithoutPort(const std::vector<std::string>& args, const rig::Options& options = {}) {
  std::vector<std::string> all = {kNoPort};
  all.insert(all.end(), args.begin(), args.end());
  return rig::runToEnd(all, {}, rig::Millis{10000}, options);
}

// A Roland sampler of the given model ID, for setRole.
inline emu::RolandConfig rolandModel(uint8_t model) {
  emu::RolandConfig config;
  config.model = model;
  return config;
}

inline const std::string kSavePrompt = "\nEnter the filename to save as: ";
inline const std::string kOverwrite = "File already exists. Overwrite?\n";
inline const std::string kCantOpen = "ERROR: Can't open file!\n";
inline const std::string kWavePrompt = "Enter wave number to receive (1 to 16,384): ";
inline const std::string kRequesting =
    "Sending DUMP REQUEST. When the dump is finished, press\n"
    "any computer key (except Esc, which aborts).\n";
inline const std::string kStartDump =
    "Go to your MIDI unit, and start a SYSEX dump now. When the dump is finished,.\n"
    "press any computer key (except Esc, which aborts). I'm waiting...\n";

// R: the dump itself and how it ends.
inline const std::string kReceiving =
    "Receiving a SysEx dump now... Esc will abort.\n"
    "Pressing any other key finishes the dump.\n";
inline const std::string kUnexpectedStatus = "WARNING: Unexpected MIDI Status. Skipping SysEx packet!\n";
inline const std::string kNothingReceived = "ERROR: No Sysex packets received!\n";
// At the menu, under a handshake, the word that the whole dump has come:
// the last packet a Sample Dump header calls for, or the Roland EOD.
inline std::string wholeSampleCame(size_t packets) {
  return "The whole sample has come (" + std::to_string(packets) + (packets == 1 ? " packet" : " packets") +
         "). Press a key to finish.\n";
}
inline const std::string kEodCame = "The instrument says the dump is over (EOD). Press a key to finish.\n";
inline std::string receivedComplete(size_t bytes, const std::string& name) {
  return "Received complete. " + std::to_string(bytes) + " bytes written to file " + name + ".\n";
}

// S.
inline const std::string kSendPrompt = "\nEnter the filename to send: ";
inline const std::string kNotFound = "ERROR: Can't find this file!\n";
inline const std::string kStartPrompt = "Press any key to start transmission (or Esc to abort)...\n";
inline const std::string kSending = "Sending dump to MIDI unit... Esc will abort.\n";
inline const std::string kNothingSent = "ERROR: No Sysex packets sent!\n";
inline std::string sendComplete(size_t bytes) { return "Send complete. " + std::to_string(bytes) + " bytes sent.\n"; }
// Before "Send complete" when a key ended the send before the file's end.
inline std::string stoppedEarly(size_t sent, size_t fileSize) {
  return "WARNING: Stopped before the end of the file: " + std::to_string(sent) + " of " + std::to_string(fileSize) +
         " bytes sent.\n";
}

// The MIDI port is unplugged and plugged in again.
inline const std::string kPortGone =
    "WARNING: The MIDI port is gone (unplugged?). Waiting for it to come back...\n";
inline const std::string kPortBack = "The MIDI port is back.\n";

// Esc during R or S.
inline const std::string kUserAbort = "USER ABORT!!!\n";

// H.
inline const std::string kTypeMenu = "\nChoose handshake type:\n    1=Roland\n    2=MIDI Sample Dump\n";
inline const std::string kModelMenu =
    "Choose Model ID:\n    1=D-70    2=S-10/MKS-100/S-220\n"
    "    3=S-50    4=S-330/S-550\n"
    "    Press any other key to directly enter Model ID.\n";
inline const std::string kHexPrompt = "Enter Model ID (2 digit hex): ";
inline const std::string kHandshakeOn = "\nHandshaking is ON.\n";

// F.
inline const std::string kListPrompt = "\nEnter directory to display: ";
inline const std::string kNoMatch = "\nNo matching files.\n";

// ---------------------------------------------------------------------------
// Bytes and files

inline std::string asText(const emu::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The first n bytes, or all of a shorter vector: a test that compares the
// prefix then says what differs instead of reading past the end.
inline emu::Bytes prefix(const emu::Bytes& bytes, size_t n) {
  return emu::Bytes(bytes.begin(), bytes.begin() + static_cast<long>(std::min(n, bytes.size())));
}

// The Roland ACK the program sends for each whole message: F0 41 00 mm 43 F7.
inline emu::Bytes rolandAck(uint8_t model) { return {0xF0, 0x41, 0x00, model, 0x43, 0xF7}; }

// Byte-for-byte equality that names the first difference instead of
// printing dumps of megabytes.
inline ::testing::AssertionResult sameBytes(const emu::Bytes& actual, const emu::Bytes& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  auto around = [at](const emu::Bytes& b) {
    const size_t from = at < 8 ? 0 : at - 8;
    return emu::hex(std::span<const uint8_t>(b).subspan(std::min(from, b.size())), 24);
  };
  return ::testing::AssertionFailure() << actual.size() << " bytes instead of " << expected.size()
                                       << ", first difference at offset " << at << "\n  got:      "
                                       << around(actual) << "\n  expected: " << around(expected);
}
// The same for a file's contents as rig::readFile gives them.
inline ::testing::AssertionResult sameBytes(const std::string& actual, const emu::Bytes& expected) {
  return sameBytes(emu::Bytes(actual.begin(), actual.end()), expected);
}

// Polls `done` until it holds or the (scaled) limit has passed.
inline bool eventually(const std::function<bool()>& done, rig::Millis limit = rig::Millis{5000}) {
  const auto deadline = std::chrono::steady_clock::now() + rig::scaled(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The size of a file, -1 when there is none.
inline std::intmax_t sizeOf(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<std::intmax_t>(size);
}

// The dump file is flushed whenever the port has nothing more to give, so
// its size tells when the program has taken everything that was sent.
inline ::testing::AssertionResult waitForSize(const std::filesystem::path& path, size_t size,
                                              rig::Millis limit = rig::Millis{5000}) {
  if (eventually([&] { return sizeOf(path) == static_cast<std::intmax_t>(size); }, limit))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << path << " has " << sizeOf(path) << " bytes, waited for " << size;
}

// What reached the instrument once nothing more is coming: at least
// `expected` bytes, then a moment of quiet for any surplus to show.
inline emu::Bytes wireAfter(emu::Instrument& instrument, size_t expected) {
  instrument.waitForBytes(expected, rig::scaled(rig::Millis{5000}));
  for (size_t seen = instrument.received().size();;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t now = instrument.received().size();
    if (now == seen) break;
    seen = now;
  }
  return instrument.received();
}

// Reads the cable in small sips, so a large send takes seconds and can be
// interrupted or cut off.
class SlowReader final : public emu::Role {
 public:
  std::string name() const override { return "slow reader"; }
  void onBytes(std::span<const uint8_t>, emu::Link&) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
};

// ---------------------------------------------------------------------------
// Dialogs at the menu, each checked exactly as the terminal echoes it

// Presses R and types the name; the line comes back as its echo.
inline ::testing::AssertionResult enterReceiveName(rig::Program& p, const std::string& line) {
  p.pressKeys("R");
  if (auto shown = p.expectExact(kSavePrompt); !shown) return shown;
  p.enterLine(line);
  return p.expectExact(line + "\n");
}

// As enterReceiveName, up to the moment the program waits for a dump
// without handshake or with the Roland one.
inline ::testing::AssertionResult beginReceive(rig::Program& p, const std::string& line) {
  if (auto named = enterReceiveName(p, line); !named) return named;
  return p.expectExact(kStartDump);
}

// The same for the Sample Dump handshake, up to the moment the dump
// request has gone out.
inline ::testing::AssertionResult requestWave(rig::Program& p, const std::string& line, const std::string& wave) {
  if (auto named = enterReceiveName(p, line); !named) return named;
  if (auto asked = p.expectExact(kWavePrompt); !asked) return asked;
  p.enterLine(wave);
  return p.expectExact(wave + "\n" + kRequesting);
}

// Presses S and types the name; the file is expected to open.
inline ::testing::AssertionResult askToSend(rig::Program& p, const std::string& name) {
  p.pressKeys("S");
  if (auto shown = p.expectExact(kSendPrompt); !shown) return shown;
  p.enterLine(name);
  return p.expectExact(name + "\n" + kStartPrompt);
}

// As askToSend, then starts the transmission with a key.
inline ::testing::AssertionResult beginSend(rig::Program& p, const std::string& name) {
  if (auto asked = askToSend(p, name); !asked) return asked;
  p.pressKeys(" ");
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------

// How the program reaches the instrument: a pseudo-terminal given by its
// path, an emulated ALSA card (umockdev) opened as hw:0,0,0, or a client of
// an emulated ALSA sequencer opened as 20:0.
enum class PortKind { Pty, Alsa, Seq };

inline std::string portKindName(PortKind kind) {
  return kind == PortKind::Alsa ? "Alsa" : kind == PortKind::Seq ? "Seq" : "Pty";
}
inline void PrintTo(PortKind kind, std::ostream* out) { *out << portKindName(kind); }

// A test case's name from its words (letters and digits kept) and its port
// kind: "Yamahabulkdump_Alsa".
inline std::string caseName(const char* words, PortKind kind) {
  std::string name;
  for (const char* c = words; *c != '\0'; ++c)
    if (isalnum(static_cast<unsigned char>(*c))) name += *c;
  return name + "_" + portKindName(kind);
}

// Empty when emulated ALSA cards can be had here, otherwise why not.
inline std::string alsaSkipReason() {
  std::string why;
  if (!emu::alsaEmulationAvailable(&why)) return "no emulated ALSA card: " + why;
  return {};
}

// Empty when an emulated ALSA sequencer can be had here, otherwise why not.
inline std::string seqSkipReason() {
  std::string why;
  if (!emu::seqEmulationAvailable(&why)) return "no emulated ALSA sequencer: " + why;
  return {};
}

// Why a port of this kind cannot be had here; empty when it can.
inline std::string portSkipReason(PortKind kind) {
  return kind == PortKind::Alsa ? alsaSkipReason() : kind == PortKind::Seq ? seqSkipReason() : std::string();
}

inline emu::Instrument instrumentOn(PortKind kind, const std::string& skipReason) {
  if (!skipReason.empty() || kind == PortKind::Pty) return emu::Instrument();
  if (kind == PortKind::Alsa) return emu::Instrument(emu::defaultAlsaCard());
  return emu::Instrument(emu::defaultSeqClient());
}

// Adds the instrument's environment (an ALSA port's preload) to options.
inline void addPortEnvironment(const emu::Instrument& instrument, rig::Options& options) {
  std::vector<std::string> env = instrument.environment();
  env.insert(env.end(), options.env.begin(), options.env.end());
  options.env = std::move(env);
}

// One program run against one emulated instrument, in a fresh directory
// that is the program's working directory.
struct Session {
  explicit Session(PortKind kind = PortKind::Pty)
      : skipReason(portSkipReason(kind)), instrument(instrumentOn(kind, skipReason)) {}

  // Why an ALSA session could not have its card (it then works a pty, and
  // the test should skip with this text); empty otherwise.
  const std::string skipReason;
  emu::Instrument instrument;
  rig::TempDir dir;
  rig::Program program;

  // Starts pellorin /D<port> plus extra arguments and waits for the banner
  // and the first menu.
  ::testing::AssertionResult start(std::vector<std::string> extra = {}, rig::Options options = {}) {
    std::vector<std::string> args = {instrument.portOption()};
    args.insert(args.end(), extra.begin(), extra.end());
    if (options.cwd.empty()) options.cwd = dir.path();
    addPortEnvironment(instrument, options);
    auto started = program.start(args, options);
    if (!started) return started;
    return program.expectExact(kBanner + kMenu);
  }

  // Presses Esc at the menu and returns the exit status.
  std::optional<rig::ExitStatus> quit() {
    program.pressKeys("\x1b");
    return program.waitExit(std::chrono::seconds(10));
  }

  // The messages the instrument has heard from the program, in order.
  std::vector<emu::Bytes> heard() const {
    std::vector<emu::Bytes> out;
    for (const emu::Message& m : instrument.messages()) out.push_back(m.bytes);
    return out;
  }
};

// A fixture (constructible from a PortKind) whose cases run on both port
// kinds; an ALSA run skips, saying why, where no card can be emulated.
//   class ReceivePlainE2E : public OverPortKinds<ReceiveE2E> {};
//   INSTANTIATE_TEST_SUITE_P(ReceiveE2E, ReceivePlainE2E, PORT_KINDS);
template <typename Fixture>
class OverPortKinds : public Fixture, public ::testing::WithParamInterface<PortKind> {
 public:
  OverPortKinds() : Fixture(GetParam()) {}

 protected:
  void SetUp() override {
    const std::string why = portSkipReason(GetParam());
    if (!why.empty()) GTEST_SKIP() << why;
    Fixture::SetUp();
  }
};

inline std::string portKindParamName(const ::testing::TestParamInfo<PortKind>& info) {
  return portKindName(info.param);
}

#define PORT_KINDS ::testing::Values(::e2e::PortKind::Pty, ::e2e::PortKind::Alsa), ::e2e::portKindParamName
// The same cases on the sequencer as well.
#define ALL_PORT_KINDS \
  ::testing::Values(::e2e::PortKind::Pty, ::e2e::PortKind::Alsa, ::e2e::PortKind::Seq), ::e2e::portKindParamName

// A table of cases, each run on both port kinds: TEST_P bodies take
// testCase() and build their Session(portKind()).
template <typename Case>
class CasesOverPortKinds : public ::testing::TestWithParam<std::tuple<Case, PortKind>> {
 protected:
  const Case& testCase() const { return std::get<0>(this->GetParam()); }
  PortKind portKind() const { return std::get<1>(this->GetParam()); }
  void SetUp() override {
    const std::string why = portSkipReason(portKind());
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

template <typename Generator>
auto onBothPortKinds(Generator cases) {
  return ::testing::Combine(cases, ::testing::Values(PortKind::Pty, PortKind::Alsa));
}
template <typename Generator>
auto onAllPortKinds(Generator cases) {
  return ::testing::Combine(cases, ::testing::Values(PortKind::Pty, PortKind::Alsa, PortKind::Seq));
}

// The case's name, as before for a pty, with "_Alsa" for an ALSA port and
// "_Seq" for a sequencer port.
struct CaseAndPortKindName {
  template <typename Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    const std::string name = std::get<0>(info.param).name;
    const PortKind kind = std::get<1>(info.param);
    return kind == PortKind::Pty ? name : name + "_" + portKindName(kind);
  }
};

}  // namespace e2e
