// The command line. Options are recognised by their second character,
// case-sensitively; an argument not starting with "/" (but "--version",
// "--help" and "-h") and an unknown option are ignored, and a later
// option overrides an earlier one.
#pragma once

#include <string>
#include <vector>

struct TransferState;

struct StartupSettings {
  std::string driverName = "MPU401";
  bool resetDriver = true;
  bool listPorts = false;       // "/L": list the MIDI ports and exit
  bool showVersion = false;     // "/V" or "--version": print the version and exit, before all else
  bool showHelp = false;        // "/?", "--help" or "-h": print the help and exit, before /V too
  int messagePauseMs = 0;       // "/Wms": pause after each F7 without handshake
  int quietEndSeconds = 0;      // "/Tsec": a receive ends after this much silence
  bool progress = false;        // "/P": progress line on standard error
  std::string inspectFile;      // "/Ifile": summarise a dump file and exit
  std::string convertFrom;      // "/Xfile" with "/Ofile": SDS dump <-> WAV
  std::string convertTo;
  int sampleNumber = -1;        // "/Knumber": the sample number of a WAV file made a Sample Dump; -1: its own
  std::string receiveInto;             // "/Rfile": one receive into file, then exit
  std::vector<std::string> sendFiles;  // "/Sfile", each in turn: send them in order, then exit
  bool monitor = false;                // "/M": show what the port receives instead of the menu
  std::string request;                 // "/Qrequest": hex bytes or a .syx file, sent as a receive begins
  std::string error;            // the first bad option value, as a message

  // Lets a test tell whether an argument changed anything at all.
  bool operator==(const StartupSettings&) const = default;
};

// A bad option value ends the program before the port is opened.
constexpr int STATUS_BAD_OPTION = 2;
constexpr int MAX_MESSAGE_PAUSE_MS = 10000;
constexpr int MAX_QUIET_END_SECONDS = 3600;

// Applies the options; the handshake settings go straight into ts.
void parseOptions(TransferState& ts, int argc, char** argv, StartupSettings* settings);
void printUsage();
