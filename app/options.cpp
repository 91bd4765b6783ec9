#include "app/options.h"

#include "platform/console.h"
#include "transfer/sysex_format.h"
#include "transfer/transfer_state.h"

#include <cctype>
#include <cstring>
#include <string>

namespace {

// The H menu reads upper-case digits only (hexPairToByte); on the command
// line "/H11e" is as good as "/H11E", so the case is folded here.
bool upperHexPair(char high, char low, char* upperHigh, char* upperLow) {
  if (!isxdigit(static_cast<unsigned char>(high)) || !isxdigit(static_cast<unsigned char>(low))) return false;
  *upperHigh = static_cast<char>(toupper(static_cast<unsigned char>(high)));
  *upperLow = static_cast<char>(toupper(static_cast<unsigned char>(low)));
  return true;
}

// "/Hx" picks the protocol whose digit x is; one that takes a model ID
// takes it from the two characters after the digit.
void applyHandshakeOption(TransferState& ts, const char* arg, std::string* error) {
  const HandshakeProtocol* protocol = protocolForKey(arg[2]);
  if (protocol == nullptr) return;
  // With fewer than two characters after the digit the model ID stays.
  if (protocol->takesModelId && arg[3] != '\0' && arg[4] != '\0') {
    char high, low;
    if (!upperHexPair(arg[3], arg[4], &high, &low)) {
      if (error->empty())
        *error = "ERROR: " + std::string(arg, 3) + " needs a model ID of two hexadecimal digits, not \"" +
                 std::string(arg + 3) + "\"!\n";
      return;
    }
    setModelId(ts, hexPairToByte(high, low) & 0x7F);
  }
  ts.protocol = protocol;
  ts.handshakeOn = true;
}

// Words of the usage text, laid out to the width of an 80-column terminal
// after the option column.
void printWrapped(const std::string& text, int indent) {
  constexpr size_t WIDTH = 80;
  std::string line;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find(' ', from);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(from, end - from);
    if (!line.empty() && indent + line.size() + 1 + word.size() > WIDTH) {
      print("%s\n%*s", line.c_str(), indent, "");
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    from = end + 1;
  }
  print("%s\n", line.c_str());
}

// "x is a 1 for Roland, 2 for ... handshake. If Roland, then mm is the Model ID."
std::string handshakeUsage() {
  std::string text = "Turn on handshaking. x is a ";
  std::string withModel;
  for (size_t i = 0; i < kHandshakeProtocolCount; ++i) {
    const HandshakeProtocol& p = *kHandshakeProtocols[i];
    text += std::string(i == 0 ? "" : ", ") + p.key + " for " + p.usageName;
    if (p.takesModelId && withModel.empty()) withModel = p.usageName;
  }
  text += " handshake.";
  if (!withModel.empty()) text += " If " + withModel + ", then mm is the Model ID.";
  return text;
}

// A whole decimal number from low to high, or -1.
int boundedNumber(const char* text, int low, int high) {
  if (*text == '\0') return -1;
  long value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return -1;
    value = value * 10 + (*c - '0');
    if (value > high) return -1;
  }
  return value < low ? -1 : static_cast<int>(value);
}

void numberOption(const char* arg, int low, int high, const char* what, int* out, std::string* error) {
  int value = boundedNumber(arg + 2, low, high);
  if (value >= 0) {
    *out = value;
  } else if (error->empty()) {
    *error = "ERROR: " + std::string(arg, 2) + " needs " + what + " from " + std::to_string(low) + " to " +
             std::to_string(high) + ", not \"" + (arg + 2) + "\"!\n";
  }
}

void fileOption(const char* arg, std::string* out, std::string* error) {
  *out = arg + 2;
  if (out->empty() && error->empty()) *error = "ERROR: " + std::string(arg, 2) + " needs a file name!\n";
}

}  // namespace

void parseOptions(TransferState& ts, int argc, char** argv, StartupSettings* settings) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // The spelling scripts try first on any program.
    if (strcmp(arg, "--version") == 0) settings->showVersion = true;
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) settings->showHelp = true;
    if (arg[0] != '/') continue;
    switch (arg[1]) {
      case 'D': settings->driverName = arg + 2; break;
      case 'H': applyHandshakeOption(ts, arg, &settings->error); break;
      case 'N': settings->resetDriver = false; break;
      case 'L': settings->listPorts = true; break;
      case 'V': settings->showVersion = true; break;
      case '?': settings->showHelp = true; break;
      case 'W':
        numberOption(arg, 0, MAX_MESSAGE_PAUSE_MS, "a pause in milliseconds", &settings->messagePauseMs,
                     &settings->error);
        break;
      case 'T':
        numberOption(arg, 1, MAX_QUIET_END_SECONDS, "a time in seconds", &settings->quietEndSeconds,
                     &settings->error);
        break;
      case 'P': settings->progress = true; break;
      case 'I': fileOption(arg, &settings->inspectFile, &settings->error); break;
      case 'X': fileOption(arg, &settings->convertFrom, &settings->error); break;
      case 'O': fileOption(arg, &settings->convertTo, &settings->error); break;
      case 'R': fileOption(arg, &settings->receiveInto, &settings->error); break;
      case 'S':
        settings->sendFiles.emplace_back();
        fileOption(arg, &settings->sendFiles.back(), &settings->error);
        break;
      case 'M': settings->monitor = true; break;
      case 'Q':
        settings->request = arg + 2;
        if (settings->request.empty() && settings->error.empty())
          settings->error = "ERROR: /Q needs a request: hexadecimal bytes (/QF07E7F0601F7) or a .syx file!\n";
        break;
      case 'K':
        numberOption(arg, 0, static_cast<int>(SDS_MAX_SAMPLE_NUMBER), "a sample number", &settings->sampleNumber,
                     &settings->error);
        break;
      default: break;
    }
  }
  if (settings->error.empty() && settings->convertFrom.empty() != settings->convertTo.empty())
    settings->error = "ERROR: /X and /O go together: /Xfrom /Oto converts a Sample Dump file to WAV or back!\n";
  if (settings->error.empty() && !settings->receiveInto.empty() && !settings->sendFiles.empty())
    settings->error = "ERROR: /R and /S do not go together: a run either receives one dump or sends files!\n";
  if (settings->error.empty() && settings->monitor && (!settings->receiveInto.empty() || !settings->sendFiles.empty()))
    settings->error = "ERROR: /M goes with neither /R nor /S: the monitor only shows what comes in!\n";
  if (settings->error.empty() && settings->sampleNumber >= 0 && settings->convertFrom.empty())
    settings->error = "ERROR: /K goes with /X: /Knumber gives a WAV file converted to a Sample Dump its sample number!\n";
}

void printUsage() {
  print("\nSyntax: Pellorin [Options]\n    where Options are\n");
  print("\n    /DDriverName    DriverName is the INTERNAL name of a driver which returns");
  print("\n                    MIDI data for DosRead() and outputs MIDI for DosWrite().\n");
  print("\n    /Hxmm           ");
  printWrapped(handshakeUsage(), 20);
  print("\n    /N              Not using a driver that needs to be reset.\n");
}
