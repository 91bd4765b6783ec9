#include "app/options.h"

#include "platform/console.h"
#include "transfer/transfer_state.h"

#include <cstring>

namespace {

void applyHandshakeOption(const char* arg) {
  if (arg[2] == '1') {
    transferState.protocol = &rolandProtocol;
    // With fewer than two characters after "/H1" the model ID stays.
    if (arg[3] != '\0' && arg[4] != '\0') setModelId(hexPairToByte(arg[3], arg[4]) & 0x7F);
    transferState.handshakeOn = true;
  } else if (arg[2] == '2') {
    transferState.protocol = &sampleDumpProtocol;
    transferState.handshakeOn = true;
  }
}

}  // namespace

void parseOptions(int argc, char** argv, StartupSettings* settings) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '/') continue;
    switch (arg[1]) {
      case 'D': settings->driverName = arg + 2; break;
      case 'H': applyHandshakeOption(arg); break;
      case 'N': settings->resetDriver = false; break;
      case 'L': settings->listPorts = true; break;
      default: break;
    }
  }
}

void printUsage() {
  print("\nSyntax: Pellorin [Options]\n    where Options are\n");
  print("\n    /DDriverName    DriverName is the INTERNAL name of a driver which returns");
  print("\n                    MIDI data for DosRead() and outputs MIDI for DosWrite().\n");
  print("\n    /Hxmm           Turn on handshaking. x is a 1 for Roland, 2 for MIDI Sample");
  print("\n                    Dump Standard handshake. If Roland, then mm is the Model ID.\n");
  print("\n    /N              Not using a driver that needs to be reset.\n");
}
