// The command line. Options are recognised by their second character,
// case-sensitively; an argument not starting with "/" and an unknown
// option are ignored, and a later option overrides an earlier one.
#pragma once

#include <string>

struct StartupSettings {
  std::string driverName = "MPU401";
  bool resetDriver = true;
  bool listPorts = false;       // "/L": list the MIDI ports and exit
};

// Applies the options; the handshake settings go straight into the
// TransferState.
void parseOptions(int argc, char** argv, StartupSettings* settings);
void printUsage();
