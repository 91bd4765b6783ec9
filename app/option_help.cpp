#include "app/option_help.h"

#include "platform/console.h"
#include "transfer/protocols.h"

#include <cstdio>
#include <cstring>

// Keep each meaning short enough that option and meaning fit in 79
// columns: the help is read on a terminal of 80.
const OptionHelp kOptionHelp[] = {
    {"/Dname", "the MIDI port: a device, an ALSA name, or a card or port name", "pellorin /Dhw:1,0,0"},
    {HANDSHAKE_PROTOCOLS_ROW, "one row for each handshake protocol", ""},
    {"/N", "do not send the two reset requests at start-up", "pellorin /D/dev/ttyUSB0 /N"},
    {"/L", "list this machine's ALSA raw MIDI ports and exit", "pellorin /L"},
    {"/Wms", "without handshake, pause ms (0-10000) after each message sent", "pellorin /Dhw:1,0,0 /W150"},
    {"/Tsec", "a receive ends after sec seconds (1-3600) with no SysEx byte", "pellorin /Dhw:1,0,0 /T3"},
    {"/P", "a progress line on standard error while a dump moves", "pellorin /Dhw:1,0,0 /P"},
    {"/Rfile", "receive one dump into file, then exit (0 received, 5 not)", "pellorin /Dhw:1,0,0 /Rbank.syx /T3"},
    {"/Sfile", "send file at once, then exit; several /S go in order", "pellorin /Dhw:1,0,0 /Sa.syx /Sb.syx"},
    {"/M", "show what the port receives instead of the menu, until Esc", "pellorin /Dhw:1,0,0 /M"},
    {"/Qrequest", "at each receive, first send request: hex bytes or a .syx file",
     "pellorin /H110 /QF04100104100000000100070F7"},
    {"/Ifile", "summarise a dump file; exit 0 if it is clean, 5 if not", "pellorin /Ibackup.syx"},
    {"/Xfrom /Oto", "convert a Sample Dump file to WAV, or WAV to a Sample Dump",
     "pellorin /Xwave.syx /Owave.wav"},
    {"/Knumber", "with /X of a WAV file: the dump's sample number (0-16383)",
     "pellorin /Xkick.wav /Okick.syx /K12"},
    {"/V, --version", "print the version and what the binary was built with; exit", "pellorin /V"},
    {"/?, --help, -h", "print this help and exit", "pellorin --help"},
};
const size_t kOptionHelpCount = sizeof kOptionHelp / sizeof kOptionHelp[0];

namespace {

// The column where meanings and examples start.
constexpr int MEANING_COLUMN = 18;

struct StatusHelp {
  int status;
  const char* meaning;
};

const StatusHelp kStatusHelp[] = {
    {0, "the last transfer succeeded; help, version, /L, or a clean /I"},
    {1, "standard output could not take the text"},
    {2, "a bad option value (nothing was opened)"},
    {5, "a transfer failed or was aborted; /I or /X refused the file"},
    {99, "the program could not start or go on (a thread, a semaphore)"},
    {100, "the MIDI port did not open"},
};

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
  print("Each option is a separate argument; quote '/?' in a shell.\n\nOptions:\n");
  for (size_t i = 0; i < kOptionHelpCount; ++i) {
    const OptionHelp& h = kOptionHelp[i];
    if (strcmp(h.option, HANDSHAKE_PROTOCOLS_ROW) != 0) {
      printOptionHelp(h);
      continue;
    }
    for (size_t k = 0; k < kHandshakeProtocolCount; ++k) {
      const HandshakeProtocol& p = *kHandshakeProtocols[k];
      printOptionHelp({p.helpOption, p.helpMeaning, p.helpExample});
    }
  }
  print("\nExit status:\n");
  for (const StatusHelp& s : kStatusHelp) print("  %-*d%s\n", MEANING_COLUMN - 2, s.status, s.meaning);
  print("\nMore: man pellorin\n");
  flush();
  return ferror(stdout) ? STATUS_HELP_UNWRITTEN : 0;
}
