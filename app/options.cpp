#include "app/options.h"

#include "platform/console.h"
#include "platform/midi_port.h"
#include "transfer/protocols/protocol.h"
#include "transfer/sysex_format.h"
#include "transfer/transfer_state.h"

#include <getopt.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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
void applyHandshakeOption(HandshakeChoice* choice, const char* arg, std::string* error) {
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
    choice->modelId = hexPairToByte(high, low) & 0x7F;
  }
  choice->protocol = protocol;
  choice->on = true;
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
  for (size_t i = 0; i < kHandshakeProtocolCount; ++i) {
    const HandshakeProtocol& p = *kHandshakeProtocols[i];
    text += std::string(i == 0 ? "" : ", ") + p.key + " for " + p.usageName;
  }
  text += " handshake.";
  for (size_t i = 0; i < kHandshakeProtocolCount; ++i)
    if (kHandshakeProtocols[i]->takesModelId) text += std::string(" ") + kHandshakeProtocols[i]->modelIdSentence;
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

// The /X letters the program knows, and of them the ones it had from the
// start: a command line of only those keeps ignoring what it does not know,
// as it always has.
constexpr char kKnownLetters[] = "DAHNLV?WTPIXORSMQK";
constexpr char kOriginalLetters[] = "DHN?";

// A GNU-style option: its long name, whether it takes a value, its short
// letter (0: none), and the /X letter whose meaning it has (0 for one that
// has no /X form: it sets `flag` instead, or, for --split, takes a folder).
// valuePrefix goes before the value given to the /X form: the digit of a
// handshake protocol ("--roland=1E" is "/H11E").
struct GnuOption {
  std::string name;
  int hasArg;
  char shortLetter;
  char letter;
  std::string valuePrefix;
  bool StartupSettings::*flag = nullptr;
};

// The code getopt_long gives a long option without a short letter: past
// every character, so that it never stands for one.
constexpr int LONG_ONLY_CODE = 256;

std::vector<GnuOption> gnuOptions() {
  std::vector<GnuOption> options = {
      {"port", required_argument, 'p', 'D', ""},
      {"virtual", optional_argument, 0, 'A', ""},
      {"no-reset", no_argument, 0, 'N', ""},
      {"list", no_argument, 'l', 'L', ""},
      {"interval", required_argument, 'i', 'W', ""},
      {"timeout", required_argument, 't', 'T', ""},
      {"progress", no_argument, 0, 'P', ""},
      {"receive", required_argument, 'r', 'R', ""},
      {"send", required_argument, 's', 'S', ""},
      {"request", required_argument, 'S', 'Q', ""},
      {"monitor", no_argument, 'd', 'M', ""},
      {"inspect", required_argument, 0, 'I', ""},
      {"convert", required_argument, 0, 'X', ""},
      {"sample-number", required_argument, 0, 'K', ""},
      {"help", no_argument, 'h', '?', ""},
      {"version", no_argument, 'V', 'V', ""},
      {"keep-syx", no_argument, 0, 0, "", &StartupSettings::keepSyx},
      {"quiet", no_argument, 'q', 0, "", &StartupSettings::quiet},
      {"split", required_argument, 0, 0, ""},
  };
  for (size_t i = 0; i < kHandshakeProtocolCount; ++i) {
    const HandshakeProtocol& p = *kHandshakeProtocols[i];
    options.push_back({p.longOption, p.takesModelId ? optional_argument : no_argument, 0, 'H', std::string(1, p.key)});
  }
  return options;
}

const GnuOption* byShortLetter(const std::vector<GnuOption>& options, int letter) {
  for (const GnuOption& o : options)
    if (o.shortLetter != 0 && o.shortLetter == letter) return &o;
  return nullptr;
}

const GnuOption* byName(const std::vector<GnuOption>& options, const std::string& name) {
  for (const GnuOption& o : options)
    if (o.name == name) return &o;
  return nullptr;
}

const GnuOption* byLetter(const std::vector<GnuOption>& options, char letter) {
  for (const GnuOption& o : options)
    if (o.letter == letter && o.valuePrefix.empty()) return &o;
  return nullptr;
}

bool pathExists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

char otherCase(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return static_cast<char>(isupper(u) ? tolower(u) : toupper(u));
}

size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// The long option a mistyped one most likely meant: the same in another
// case, one it begins, or one a letter or two away.
std::string longHint(const std::vector<GnuOption>& options, const std::string& word) {
  const size_t equals = word.find('=');
  const std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
  const std::string value = equals == std::string::npos ? "" : word.substr(equals);
  const GnuOption* exact = byName(options, name);
  if (exact != nullptr) return exact->hasArg == no_argument ? "--" + name + " takes no value" : "";
  for (const GnuOption& o : options)
    if (lower(o.name) == lower(name)) return "options are case-sensitive: --" + o.name + value + "?";
  const GnuOption* best = nullptr;
  size_t bestDistance = 3;
  for (const GnuOption& o : options) {
    const size_t d = !name.empty() && o.name.rfind(name, 0) == 0 ? 0 : editDistance(name, o.name);
    if (d < bestDistance) {
      best = &o;
      bestDistance = d;
    }
  }
  return best == nullptr ? "" : "--" + best->name + value + "?";
}

// The same for a word of short letters: "-help" for "--help", "-H" for
// "-h", "-N" for "/N".
std::string shortHint(const std::vector<GnuOption>& options, const std::string& word) {
  if (byName(options, word.substr(1)) != nullptr) return "-" + word + "?";
  if (byShortLetter(options, otherCase(word[1])) != nullptr)
    return "options are case-sensitive: -" + std::string(1, otherCase(word[1])) + word.substr(2) + "?";
  if (isalpha(static_cast<unsigned char>(word[1])) && strchr(kKnownLetters, word[1]) != nullptr)
    return "/" + word.substr(1) + "?";
  return "";
}

std::string slashHint(const std::string& word) {
  if (word.size() >= 2 && strchr(kKnownLetters, otherCase(word[1])) != nullptr && otherCase(word[1]) != word[1])
    return "options are case-sensitive: /" + std::string(1, otherCase(word[1])) + word.substr(2) + "?";
  return "";
}

// A word that getopt_long would take for an option, checked before it
// does: a long name must be given whole (getopt_long takes any unique
// beginning, and "--h" would be the help), and every letter of a word of
// short options must be one. Gives the hint for one that is not.
bool knownGnuWord(const std::vector<GnuOption>& options, const std::string& word, std::string* hint) {
  if (word.rfind("--", 0) == 0) {
    const std::string name = word.substr(2, word.find('=') == std::string::npos ? std::string::npos : word.find('=') - 2);
    const GnuOption* o = byName(options, name);
    if (o != nullptr && !(o->hasArg == no_argument && word.find('=') != std::string::npos)) return true;
    *hint = longHint(options, word);
    return false;
  }
  for (size_t i = 1; i < word.size(); ++i) {
    const GnuOption* o = byShortLetter(options, word[i]);
    if (o == nullptr) {
      *hint = shortHint(options, word);
      return false;
    }
    if (o->hasArg != no_argument) return true;  // the rest of the word is its value
  }
  return true;
}

struct Unknown {
  std::string word;
  std::string hint;
};

struct Parse {
  StartupSettings* settings;
  const std::vector<GnuOption>& options;
  bool newer = false;                          // a GNU option or a /X option the first version did not have
  bool valueTaken = false;                     // the next argument was the value of "/S bank.syx"
  std::vector<Unknown> unknown;                // in the order given
  std::vector<std::string>* fileList = nullptr;  // where the names after -s or --inspect go
};

// "/S bank.syx": the value belongs right after the letter.
bool spaceAfterLetter(Parse& p, const char* arg, const char* next) {
  if (arg[2] != '\0' || strchr("DRSQIXOWTK", arg[1]) == nullptr || next == nullptr) return false;
  if (next[0] == '-' || next[0] == '\0' || (next[0] == '/' && !pathExists(next))) return false;
  p.valueTaken = true;
  if (!p.settings->error.empty()) return true;
  std::string message = std::string("pellorin: no space between ") + arg + " and its value: " + arg + next;
  const GnuOption* gnu = byLetter(p.options, arg[1]);
  if (gnu != nullptr && arg[1] != 'X')
    message += gnu->shortLetter != 0 ? std::string(", or -") + gnu->shortLetter + " " + next
                                     : ", or --" + gnu->name + " " + next;
  p.settings->error = message + "\n";
  p.valueTaken = true;
  return true;
}

// One /X option; false when its letter is none the program knows.
bool applySlashOption(Parse& p, const char* arg, const char* next) {
  StartupSettings* settings = p.settings;
  if (arg[1] == '\0' || strchr(kKnownLetters, arg[1]) == nullptr) return false;
  if (strchr(kOriginalLetters, arg[1]) == nullptr) p.newer = true;
  if (spaceAfterLetter(p, arg, next)) return true;
  switch (arg[1]) {
    case 'D':
      settings->driverName = arg + 2;
      settings->portNamed = true;
      break;
    // A sequencer port of our own, named as given (or after the program).
    case 'A': settings->driverName = std::string(MIDI_VIRTUAL_PREFIX) + (arg + 2); break;
    case 'H': applyHandshakeOption(&settings->handshake, arg, &settings->error); break;
    case 'N': settings->resetDriver = false; break;
    case 'L': settings->listPorts = true; break;
    case 'V': settings->showVersion = true; break;
    case '?': settings->showHelp = true; break;
    case 'W':
      numberOption(arg, 0, MAX_MESSAGE_PAUSE_MS, "a pause in milliseconds", &settings->run.messagePauseMs,
                   &settings->error);
      break;
    case 'T':
      numberOption(arg, 1, MAX_QUIET_END_SECONDS, "a time in seconds", &settings->run.quietEndSeconds,
                   &settings->error);
      break;
    case 'P': settings->run.progress = true; break;
    case 'I':
      // A later /I overrides an earlier one, as it always has; the names
      // after it are inspected too.
      settings->inspectFiles.assign(1, std::string());
      fileOption(arg, &settings->inspectFiles.back(), &settings->error);
      p.fileList = &settings->inspectFiles;
      break;
    case 'X': fileOption(arg, &settings->convertFrom, &settings->error); break;
    case 'O': fileOption(arg, &settings->convertTo, &settings->error); break;
    case 'R': fileOption(arg, &settings->receiveInto, &settings->error); break;
    case 'S':
      settings->sendFiles.emplace_back();
      fileOption(arg, &settings->sendFiles.back(), &settings->error);
      p.fileList = &settings->sendFiles;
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
    default: return false;
  }
  return true;
}

// A GNU option is its /X form with the same value, so that it means the
// same and a bad value gives the same error.
void applyGnuOption(Parse& p, const GnuOption& o, const char* value, const char* word) {
  p.settings->gnuStyle = true;
  p.newer = true;
  // The options with no /X form.
  if (o.letter == 0 && o.name == "split") {
    p.settings->splitDir = value == nullptr ? "" : value;
    if ((value == nullptr || *value == '\0') && p.settings->error.empty())
      p.settings->error = std::string("ERROR: ") + word + " needs a folder and a dump file: --split DIR FILE!\n";
    p.fileList = &p.settings->splitFiles;
    return;
  }
  if (o.letter == 0) {
    p.settings->*o.flag = true;
    return;
  }
  // "--inspect FILE --list": /L keeps its meaning, the port list.
  if (o.letter == 'L') p.settings->listGnu = true;
  const std::string x = std::string("/") + o.letter + o.valuePrefix + (value == nullptr ? "" : value);
  applySlashOption(p, x.c_str(), nullptr);
  // "/D" alone names the port "", as it always has; "-p" at the end of the
  // line has lost its value.
  if (o.letter == 'D' && value == nullptr && p.settings->error.empty())
    p.settings->error = std::string("ERROR: ") + word + " needs a MIDI port name!\n";
}

// A name after the options: a file for -s or --inspect, or else unknown;
// an ALSA port's name was most likely meant for -p ("-d hw:1,0,0").
void applyOperand(Parse& p, const char* arg) {
  if (p.fileList != nullptr) p.fileList->push_back(arg);
  else p.unknown.push_back({arg, strncmp(arg, "hw:", 3) == 0 ? std::string("-p ") + arg + "?" : ""});
}

}  // namespace

std::vector<std::string> gnuOptionSpellings() {
  std::vector<std::string> spellings;
  for (const GnuOption& o : gnuOptions()) {
    spellings.push_back("--" + o.name);
    if (o.shortLetter != 0) spellings.push_back(std::string("-") + o.shortLetter);
  }
  return spellings;
}

void parseOptions(int argc, char** argv, StartupSettings* settings) {
  const std::vector<GnuOption> gnu = gnuOptions();
  // "-": every other argument comes back in its place, so that the /X
  // forms apply in order among the GNU ones; ":": a missing value is told
  // apart from an unknown option.
  std::string shortOptions = "-:";
  std::vector<option> longOptions;
  for (size_t i = 0; i < gnu.size(); ++i) {
    const GnuOption& o = gnu[i];
    if (o.shortLetter != 0) shortOptions += std::string(1, o.shortLetter) + (o.hasArg == required_argument ? ":" : "");
    longOptions.push_back({o.name.c_str(), o.hasArg, nullptr,
                           o.shortLetter != 0 ? o.shortLetter : LONG_ONLY_CODE + static_cast<int>(i)});
  }
  longOptions.push_back({nullptr, 0, nullptr, 0});

  Parse p{settings, gnu, false, false, {}, nullptr};
  opterr = 0;
  optind = 0;  // glibc starts afresh
  int checked = 0;
  bool stopped = false;
  for (;;) {
    const int at = optind == 0 ? 1 : optind;
    if (at < argc && at != checked && argv[at][0] == '-' && argv[at][1] != '\0' && strcmp(argv[at], "--") != 0) {
      checked = at;
      std::string hint;
      if (!knownGnuWord(gnu, argv[at], &hint)) {
        p.newer = true;
        p.unknown.push_back({argv[at], hint});
        stopped = true;
        break;
      }
    }
    const int before = at;
    const int code = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr);
    if (code == -1) break;
    const char* word = argv[before];
    const char* next = optind < argc ? argv[optind] : nullptr;
    if (code == 1) {
      // A /X option, or a file name after -s or --inspect (which may start
      // with "/" too: an existing file is taken for one).
      if (optarg[0] == '/' && !(p.fileList != nullptr && pathExists(optarg))) {
        if (!applySlashOption(p, optarg, next)) p.unknown.push_back({optarg, slashHint(optarg)});
        if (p.valueTaken) ++optind;
        p.valueTaken = false;
      } else {
        applyOperand(p, optarg);
      }
      continue;
    }
    const bool missing = code == ':';
    const int which = missing ? optopt : code;
    const GnuOption* o = which >= LONG_ONLY_CODE ? &gnu[static_cast<size_t>(which - LONG_ONLY_CODE)]
                                                  : byShortLetter(gnu, which);
    if (o == nullptr) {
      // Checked above; kept so that nothing getopt_long refuses is lost.
      p.newer = true;
      p.unknown.push_back({word, ""});
      stopped = true;
      break;
    }
    applyGnuOption(p, *o, missing ? nullptr : optarg, word);
    if (o->letter == 'X' && !missing && optind < argc && argv[optind][0] != '-') {
      // --convert FROM TO: the name after FROM is TO.
      const std::string to = std::string("/O") + argv[optind++];
      applySlashOption(p, to.c_str(), nullptr);
    }
  }
  if (!stopped && optind > 1 && optind <= argc && strcmp(argv[optind - 1], "--") == 0) p.newer = true;
  // After "--" every argument is a name.
  for (int i = optind; !stopped && i < argc; ++i) applyOperand(p, argv[i]);

  for (const Unknown& u : p.unknown) {
    const std::string hint = u.hint.empty() ? "" : " (" + u.hint + ")";
    const bool option = u.word[0] == '/' || u.word[0] == '-';
    if (p.newer) {
      settings->refused = "pellorin: unknown " + std::string(option ? "option " : "argument ") + u.word + hint + "\n";
      return;
    }
    settings->ignored.push_back("pellorin: ignoring " + u.word + hint + "\n");
  }
  if (settings->listGnu && !settings->inspectFiles.empty()) {
    settings->listPorts = false;
    settings->inspectList = true;
  }
  if (settings->error.empty() && !settings->splitDir.empty() && settings->splitFiles.empty())
    settings->error = "ERROR: --split needs a dump file after its folder: --split DIR FILE!\n";
  if (settings->error.empty() && !settings->splitDir.empty() && !settings->inspectFiles.empty())
    settings->error = "ERROR: --split and --inspect do not go together: a run either splits files or inspects them!\n";
  if (settings->error.empty() && settings->convertFrom.empty() != settings->convertTo.empty())
    settings->error = "ERROR: /X and /O go together: /Xfrom /Oto converts a Sample Dump file to WAV or back!\n";
  if (settings->error.empty() && !settings->receiveInto.empty() && !settings->sendFiles.empty())
    settings->error = "ERROR: /R and /S do not go together: a run either receives one dump or sends files!\n";
  if (settings->error.empty() && settings->monitor && (!settings->receiveInto.empty() || !settings->sendFiles.empty()))
    settings->error = "ERROR: /M goes with neither /R nor /S: the monitor only shows what comes in!\n";
  if (settings->error.empty() && settings->keepSyx && !namesWavFile(settings->receiveInto))
    settings->error = "ERROR: --keep-syx goes with the receive of a WAV file: --sds --receive kick.wav --keep-syx "
                      "keeps kick.syx beside it!\n";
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

bool namesWavFile(const std::string& name) {
  const size_t slash = name.rfind('/');
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  return base.size() > 4 && lower(base.substr(base.size() - 4)) == ".wav";
}

bool showsBanner(const StartupSettings& s) {
  if (s.quiet) return false;
  if (!s.gnuStyle) return true;
  const bool menu = s.error.empty() && !s.listPorts && s.inspectFiles.empty() && s.splitDir.empty() && s.convertFrom.empty() &&
                    s.convertTo.empty() && s.receiveInto.empty() && s.sendFiles.empty() && !s.monitor;
  return menu;
}

ErrorLines errorLinesFor(const StartupSettings& settings) {
  return settings.gnuStyle ? ErrorLines::STANDARD_ERROR : ErrorLines::STANDARD_OUTPUT;
}

void sayCommandLineError(const StartupSettings& settings, bool afterBanner, const std::string& message) {
  if (errorLinesFor(settings) == ErrorLines::STANDARD_ERROR || message.rfind("pellorin: ", 0) == 0) {
    if (afterBanner) print("\n");
    flush();
    fputs(message.c_str(), stderr);
  } else {
    print("\n%s", message.c_str());
    flush();
  }
}
