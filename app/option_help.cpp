/*
 * Builds the program's help text and reports whether it reached standard output. Control starts in
 * printHelp, which walks the constant option table in order and hands each row to one formatting
 * helper. The handshake row is only a marker: in its place come rows built from the protocol
 * descriptors, so a new protocol in that list appears here without a table edit. The exit statuses
 * follow from a second table, lined up on the same column.
 */
#include "app/option_help.h"

#include "platform/console.h"
#include "transfer/protocols/protocol.h"

#include <cstdio>
#include <cstring>
#include <string>

// Keep each meaning short enough that option and meaning fit in 79
// columns: the help is read on a terminal of 80.
const OptionHelp kOptionHelp[] = {
    {"-p, --port=NAME, /Dname", "the MIDI port: a device, an ALSA name, or a card or port name",
     "pellorin -p hw:1,0,0"},
    {"--virtual[=NAME], /Aname", "be a sequencer port NAME that other programs connect to",
     "pellorin --virtual=Pellorin"},
    {HANDSHAKE_PROTOCOLS_ROW, "one row for each handshake protocol", ""},
    {"--no-reset, /N", "do not send the two reset requests at start-up", "pellorin --no-reset -p hw:1,0,0"},
    {"-l, --list, /L", "list this machine's ALSA raw MIDI ports and exit", "pellorin -l"},
    {"-i, --interval=MS, /Wms", "without handshake, pause MS (0-10000) after each message sent",
     "pellorin -p hw:1,0,0 -i 150 -s bank.syx"},
    {"-t, --timeout=SEC, /Tsec", "a receive ends after SEC seconds (1-3600) with no SysEx byte",
     "pellorin -p hw:1,0,0 -r bank.syx -t 3"},
    {"--progress, /P", "a progress line on standard error while a dump moves", "pellorin -p hw:1,0,0 --progress"},
    {"-r, --receive=FILE, /Rfile", "receive one dump into FILE, then exit (0 received, 5 not)",
     "pellorin -p hw:1,0,0 -r bank.syx -t 3"},
    {"-s, --send=FILE, /Sfile", "send FILE and the names after the options in order, then exit",
     "pellorin -p hw:1,0,0 -s dumps/*.syx"},
    {"--keep-syx", "with -r FILE.wav under --sds: keep the dump as FILE.syx too",
     "pellorin -p hw:1,0,0 --sds -r kick.wav --keep-syx"},
    {"-d, --monitor, /M", "show what the port receives instead of the menu, until Esc", "pellorin -p hw:1,0,0 -d"},
    {"-S, --request=HEX|FILE, /Qrequest", "at each receive, first send HEX bytes or the messages of FILE",
     "pellorin -p hw:1,0,0 -S F07E7F0601F7 -r id.syx -t 2"},
    {"--inspect FILE..., /Ifile", "summarise dump files; exit 0 if all are clean, 5 if not",
     "pellorin --inspect backup.syx"},
    {"--inspect FILE... --list", "first a line per message: offset, length, what it is",
     "pellorin --inspect bank.syx --list"},
    {"--split DIR FILE...", "a file per message in DIR: DIR/stem-001.syx...; no /X form",
     "pellorin --split patches bank.syx"},
    {"--convert FROM TO, /Xfrom /Oto", "convert a Sample Dump file to WAV, or WAV to a Sample Dump",
     "pellorin --convert wave.syx wave.wav"},
    {"--sample-number=N, /Knumber", "the sample number (0-16383) of a WAV file made a Sample Dump",
     "pellorin --convert kick.wav k.syx --sample-number=9"},
    {"-q, --quiet", "no banner (none either where GNU options do one job)",
     "pellorin -q -p hw:1,0,0"},
    {"-V, --version, /V", "print the version and what the binary was built with; exit", "pellorin --version"},
    {"-h, --help, /?", "print this help and exit", "pellorin --help"},
};
// Counted here because the header declares the array without a size, so sizeof works only where
// the initialiser is visible.
const size_t kOptionHelpCount = sizeof kOptionHelp / sizeof kOptionHelp[0];

namespace {

// The column where meanings and examples start.
constexpr int MEANING_COLUMN = 18;

// A number and its text, kept as plain literals: a status changed elsewhere has to be changed here
// by hand.
struct StatusHelp {
  int status;
  const char* meaning;
};

// Printed in this order. Meanings start after 18 columns, so 61 characters are the most that stay
// within 79.
const StatusHelp kStatusHelp[] = {
    {0, "the last transfer succeeded; help, version, /L, or a clean /I"},
    {1, "standard output could not take the text"},
    {2, "a bad option value or an unknown option (nothing was opened)"},
    {5, "a transfer failed or was aborted; /I or /X refused the file"},
    {99, "the program could not start or go on (a thread, a semaphore)"},
    {100, "the MIDI port did not open"},
};

// Puts option and meaning on one line when the option has at most 14 characters: "--no-reset, /N"
// has exactly 14 and is padded to 16, which after the indent of two puts the meaning at column 18.
// "-V, --version, /V" has 17, so its meaning moves to the next line, at the same column.
void printOptionHelp(const OptionHelp& h) {
  // Two spaces part an option from its meaning; a longer option gets a
  // line of its own.
  if (strlen(h.option) <= MEANING_COLUMN - 4) print("  %-*s%s\n", MEANING_COLUMN - 2, h.option, h.meaning);
  else print("  %s\n%*s%s\n", h.option, MEANING_COLUMN, "", h.meaning);
  print("%*sexample: %s\n", MEANING_COLUMN, "", h.example);
}

}  // namespace

int printHelp() {
  print("Usage: pellorin [options]\n");
  print("Moves MIDI System Exclusive dumps between this computer and an instrument.\n");
  print("It opens the MIDI port and shows its menu unless an option says it exits.\n");
  print("Each GNU-style option is shown first, then its original /X form, which\n");
  print("means the same: the value right after the letter (/Sbank.syx). -- ends the\n");
  print("options; quote '/?' in a shell.\n\nOptions:\n");
  for (size_t i = 0; i < kOptionHelpCount; ++i) {
    const OptionHelp& h = kOptionHelp[i];
    // Compares the text, not the pointer; a second row spelled the same would print the protocols
    // again.
    if (strcmp(h.option, HANDSHAKE_PROTOCOLS_ROW) != 0) {
      printOptionHelp(h);
      continue;
    }
    for (size_t k = 0; k < kHandshakeProtocolCount; ++k) {
      const HandshakeProtocol& p = *kHandshakeProtocols[k];
      // The brackets mark the model ID as optional, matching parseOptions, which reads the same
      // takesModelId flag: "roland" with it set begins "--roland[=MM], ".
      const std::string spellings =
          std::string("--") + p.longOption + (p.takesModelId ? "[=MM], " : ", ") + p.helpOption;
      // The temporary row only borrows the characters of spellings, which must therefore outlive
      // the call.
      printOptionHelp({spellings.c_str(), p.helpMeaning, p.helpExample});
    }
  }
  print("\nUnder --sds (/H2) a sample moves in one step: -r kick.wav receives the\n");
  print("Sample Dump and writes the WAV file, -s kick.wav converts the WAV file and\n");
  print("sends its Sample Dump, each as --convert would. Without --sds a WAV file is\n");
  print("refused: convert it with --convert first.\n");
  print("\nExit status:\n");
  for (const StatusHelp& s : kStatusHelp) print("  %-*d%s\n", MEANING_COLUMN - 2, s.status, s.meaning);
  print("\nMore: man pellorin\n");
  // Buffered text may fail only when it is written out, so the flush has to come before the error
  // check.
  flush();
  // The stream's error mark stays set, so a failure in an earlier print is caught here too.
  return ferror(stdout) ? STATUS_HELP_UNWRITTEN : 0;
}
