// Shared pieces of the end-to-end tests: the real pellorin binary with its
// console on a pseudo-terminal (the rig) and its MIDI port on another, with
// the instrument emulator at the far end.
#pragma once

#include "emulator/instrument.h"
#include "rig/console_rig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace e2e {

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

// One program run against one emulated instrument, in a fresh directory
// that is the program's working directory.
struct Session {
  emu::Instrument instrument;
  rig::TempDir dir;
  rig::Program program;

  // Starts pellorin /D<port> plus extra arguments and waits for the banner
  // and the first menu.
  ::testing::AssertionResult start(std::vector<std::string> extra = {}, rig::Options options = {}) {
    std::vector<std::string> args = {instrument.portOption()};
    args.insert(args.end(), extra.begin(), extra.end());
    if (options.cwd.empty()) options.cwd = dir.path();
    auto started = program.start(args, options);
    if (!started) return started;
    return program.expectExact(kBanner + kMenu);
  }

  // Presses Esc at the menu and returns the exit status.
  std::optional<rig::ExitStatus> quit() {
    program.pressKeys("\x1b");
    return program.waitExit(std::chrono::seconds(10));
  }
};

}  // namespace e2e
