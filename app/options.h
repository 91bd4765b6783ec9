// The command line: the /X options, known by their second character,
// case-sensitively, and beside them GNU-style options (getopt_long), each
// with the meaning and the errors of its /X form; a later option overrides
// an earlier one, and "--" ends the options. The names after -s//S or
// --inspect//I are sent or inspected too. An argument the parser does not
// know is refused, except in a command line of only the first options
// (/D /H /N), which ignores it, as it always has, with a warning.
#pragma once

#include "platform/console_output.h"
#include "transfer/run_settings.h"

#include <string>
#include <vector>

struct StartupSettings {
  std::string driverName = "MPU401";
  bool portNamed = false;       // the port was named ("/D"); else the machine's one port may stand in
  bool resetDriver = true;
  bool listPorts = false;       // "/L": list the MIDI ports and exit
  bool showVersion = false;     // "/V" or "--version": print the version and exit, before all else
  bool showHelp = false;        // "/?", "--help" or "-h": print the help and exit, before /V too
  // "/W", "/T", "/P" (and the /Q request once start-up has read it): the
  // run's settings, which the transfer state then holds as const.
  RunSettings run;
  // "/Hxmm": the handshake, which start-up hands to the transfer state.
  HandshakeChoice handshake;
  bool quiet = false;           // "-q": no banner
  bool keepSyx = false;         // "--keep-syx": a WAV file received under /H2 keeps its Sample Dump beside it
  bool gnuStyle = false;        // a GNU-style option was given: no banner unless the menu opens
  std::vector<std::string> inspectFiles;  // "/Ifile" and the names after it: summarise them and exit
  bool listGnu = false;         // "-l" or "--list": with --inspect, list each file's messages
  bool inspectList = false;     // "--inspect FILE --list": a line per message before the summary
  std::string splitDir;         // "--split DIR": the names after it split into DIR, a message a file
  std::vector<std::string> splitFiles;
  std::string convertFrom;      // "/Xfile" with "/Ofile": SDS dump <-> WAV
  std::string convertTo;
  int sampleNumber = -1;        // "/Knumber": the sample number of a WAV file made a Sample Dump; -1: its own
  std::string receiveInto;             // "/Rfile": one receive into file, then exit
  std::vector<std::string> sendFiles;  // "/Sfile", each in turn: send them in order, then exit
  bool monitor = false;                // "/M": show what the port receives instead of the menu
  std::string request;                 // "/Qrequest": hex bytes or a .syx file, sent as a receive begins
  std::string error;            // the first bad option value, as a message
  std::string refused;          // the line for an unknown argument that ends the program (status 2)
  std::vector<std::string> ignored;  // the warning lines for those an old command line ignores

  // Lets a test tell whether an argument changed anything at all.
  bool operator==(const StartupSettings&) const = default;
};

// A bad option value ends the program before the port is opened.
constexpr int STATUS_BAD_OPTION = 2;
constexpr int MAX_MESSAGE_PAUSE_MS = 10000;
constexpr int MAX_QUIET_END_SECONDS = 3600;

// Applies the options to *settings, which holds every one of them.
void parseOptions(int argc, char** argv, StartupSettings* settings);
void printUsage();
// Every GNU-style spelling the parser takes ("--port", "-p"), for the tests
// that hold the help, the manual page and the completion to it.
std::vector<std::string> gnuOptionSpellings();
// The banner goes out unless -q says not, or a GNU-style command line does
// one job without the menu.
bool showsBanner(const StartupSettings& settings);
// A receive or send of a WAV file: one whose name ends in ".wav" (in any
// case) to receive into; for a send, what the file holds says it.
bool namesWavFile(const std::string& name);
// The one rule for the program's own error lines, those of the command
// line and of the file tools: a GNU-style command line has them on
// standard error; a command line of /X options on standard output, where
// they have always been.
ErrorLines errorLinesFor(const StartupSettings& settings);
// Prints a message about the command line: a "pellorin: " line, and every
// message of a GNU-style command line, on standard error; the messages of a
// command line of /X options on standard output after the banner, where
// they have always been.
void sayCommandLineError(const StartupSettings& settings, bool afterBanner, const std::string& message);
