// The option parser against the option table read afresh.
#include "properties.h"

#include "app/options.h"
#include "properties/report.h"
#include "transfer/transfer_state.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fuzzprops {
namespace {

// A whole decimal number from low to high, as the option table in the
// README has it; leading zeros are fine.
bool optionNumber(const std::string& text, int low, int high, int* value) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  // Leading zeros go before the length is judged, so "0000000012" is 12, while a text of zeros
  // alone becomes "0".
  size_t first = text.find_first_not_of('0');
  std::string digits = first == std::string::npos ? "0" : text.substr(first);
  // Nine digits make at most 999999999, which fits an int, so std::stoi below cannot throw on a
  // long argument.
  if (digits.size() > 9) return false;
  int v = std::stoi(digits);
  if (v < low || v > high) return false;
  *value = v;
  return true;
}

// Takes both cases and returns -1 for any other character, which the /H case tests before it uses
// the digits.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Works out the expected settings in want with its own reading of the arguments, runs parseOptions
// on the same arguments, then compares field by field. The first difference found is the one
// reported.
std::string checkOptions(const uint8_t* data, size_t size) {
  // There is always one argument, even for empty input, and every NUL starts another: "/L", NUL,
  // "/P" gives two. A NUL at the very end leaves an empty argument, which ends the check in the
  // loop below.
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      args.emplace_back();
    else
      args.back() += static_cast<char>(data[i]);
  }
  // The model is of the /X forms: a GNU-style word, a bare name, or a name
  // of this machine's files (which may stand for a file after /S or /I)
  // leaves the property nothing to say.
  for (const std::string& a : args) {
    struct stat st;
    // The length test also guards what follows: from here on every argument has a letter at a[1],
    // and substr(2) is in range.
    if (a.size() < 2 || a[0] != '/' || stat(a.c_str(), &st) == 0) return "";
  }
  std::vector<char*> argv = {const_cast<char*>("pellorin")};
  // The pointers lead into the strings of args, so args must not grow or shrink while argv is in
  // use.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  StartupSettings got;
  // The count leaves out the closing null pointer but includes the program name.
  parseOptions(static_cast<int>(argv.size() - 1), argv.data(), &got);
  const bool handshakeOn = got.handshake.on;
  const HandshakeProtocol* protocol = got.handshake.protocol;
  const unsigned model = got.handshake.modelId;

  StartupSettings want;
  bool wantHandshake = false;
  const HandshakeProtocol* wantProtocol = &rolandProtocol;
  int wantModel = DEFAULT_MODEL_ID;
  std::string firstBad;
  std::string firstUnknown;
  size_t unknowns = 0;
  bool newer = false;
  for (const std::string& a : args) {
    std::string value = a.substr(2);
    // The search is case-sensitive, so "/d" counts as unknown. strchr would also find the
    // terminating NUL, but a[1] is never NUL because the arguments were split there.
    if (strchr("DHNLV?WTPIXORSMQK", a[1]) == nullptr) {
      if (firstUnknown.empty()) firstUnknown = a;
      ++unknowns;
      continue;
    }
    // Every known letter but D, H, N and ? counts as newer. One anywhere on the line is enough,
    // before or after the unknown letter, so the verdict waits until all arguments are read.
    if (strchr("DHN?", a[1]) == nullptr) newer = true;
    int number;
    switch (a[1]) {
      case 'D': want.driverName = value; break;
      case 'N': want.resetDriver = false; break;
      case 'L': want.listPorts = true; break;
      case 'P': want.run.progress = true; break;
      case 'H':
        // "/H1" and "/H15" turn Roland on and keep the model so far, since a model takes two
        // digits after the 1. A value starting with neither 1 nor 2 changes nothing and is no
        // error.
        if (value.size() >= 1 && value[0] == '1') {
          if (value.size() >= 3) {
            int high = hexDigit(value[1]), low = hexDigit(value[2]);
            // Not two hexadecimal digits: an error, and nothing changes.
            if (high < 0 || low < 0) {
              if (firstBad.empty()) firstBad = a.substr(0, 2);
              break;
            }
            // Only seven bits are kept: "/H190" gives 0x90, 144, and so model 16. Characters after
            // the second digit are not looked at.
            wantModel = (high * 16 + low) & 0x7F;
          }
          wantHandshake = true;
          wantProtocol = &rolandProtocol;
        } else if (value.size() >= 1 && value[0] == '2') {
          // The model stays as an earlier /H1 left it, so "/H110 /H2" expects Sample Dump with
          // model 16.
          wantHandshake = true;
          wantProtocol = &sampleDumpProtocol;
        }
        break;
      case 'W':
        // A number that is refused leaves the earlier setting in place, and firstBad keeps only
        // the first such option, as its two characters "/W".
        if (optionNumber(value, 0, MAX_MESSAGE_PAUSE_MS, &number))
          want.run.messagePauseMs = number;
        else if (firstBad.empty())
          firstBad = a.substr(0, 2);
        break;
      case 'T':
        if (optionNumber(value, 1, MAX_QUIET_END_SECONDS, &number))
          want.run.quietEndSeconds = number;
        else if (firstBad.empty())
          firstBad = a.substr(0, 2);
        break;
      case 'K':
        // A sample number has the 14 bits of a Sample Dump header.
        if (optionNumber(value, 0, 16383, &number))
          want.sampleNumber = number;
        else if (firstBad.empty())
          firstBad = a.substr(0, 2);
        break;
      case 'M': want.monitor = true; break;
      // Each /S adds a file, while /I replaces the list with its one name. Both fall through to
      // share the test for an empty value.
      case 'S': want.sendFiles.push_back(value); [[fallthrough]];
      case 'I':
        if (a[1] == 'I') want.inspectFiles.assign(1, value);
        [[fallthrough]];
      case 'X':
      case 'O':
      case 'R':
      case 'Q': {
        // Each names a file (/Q: a request), and nothing names none.
        std::string ignored;
        // /S and /I have stored their value already, so here theirs goes into a throwaway string.
        std::string& file = a[1] == 'X'   ? want.convertFrom
                            : a[1] == 'O' ? want.convertTo
                            : a[1] == 'R' ? want.receiveInto
                            : a[1] == 'Q' ? want.request
                                          : ignored;
        // An empty value is stored too: "/Xa /X" leaves convertFrom empty and makes "/X" the bad
        // option.
        file = value;
        if (value.empty() && firstBad.empty()) firstBad = a.substr(0, 2);
        break;
      }
      // /V and /? come here: they change none of the settings compared below.
      default: break;
    }
  }
  // The options that cannot go together, whatever their order.
  const bool unpaired = want.convertFrom.empty() != want.convertTo.empty();
  const bool receives = !want.receiveInto.empty(), sends = !want.sendFiles.empty();
  // Judged on the final values: "/Xa" without /O is a clash, and so is "/K5" without /X.
  const bool clash = unpaired || (receives && sends) || (want.monitor && (receives || sends)) ||
                     (want.sampleNumber >= 0 && want.convertFrom.empty());

  auto differs = [](const char* what, const std::string& g, const std::string& w) {
    return std::string(what) + " \"" + g + "\", expected \"" + w + "\"";
  };
  // The settings are compared before any message, so they must match even when the line is refused
  // or has an error.
  if (got.driverName != want.driverName) return differs("driver", got.driverName, want.driverName);
  if (model > 0x7F) return "model ID " + std::to_string(model) + " is not a 7-bit byte";
  if (model != static_cast<unsigned>(wantModel))
    return "model ID " + std::to_string(model) + ", expected " + std::to_string(wantModel);
  if (handshakeOn != wantHandshake || protocol != wantProtocol) return "handshake setting differs";
  if (got.resetDriver != want.resetDriver || got.listPorts != want.listPorts || got.run.progress != want.run.progress)
    return "/N, /L or /P setting differs";
  if (got.run.messagePauseMs != want.run.messagePauseMs || got.run.quietEndSeconds != want.run.quietEndSeconds)
    return "/W " + std::to_string(got.run.messagePauseMs) + " /T " + std::to_string(got.run.quietEndSeconds) +
           ", expected " + std::to_string(want.run.messagePauseMs) + " " + std::to_string(want.run.quietEndSeconds);
  if (got.inspectFiles != want.inspectFiles) return std::to_string(got.inspectFiles.size()) + " files to inspect, expected " +
                                                    std::to_string(want.inspectFiles.size());
  if (got.convertFrom != want.convertFrom) return differs("/X", got.convertFrom, want.convertFrom);
  if (got.convertTo != want.convertTo) return differs("/O", got.convertTo, want.convertTo);
  if (got.receiveInto != want.receiveInto) return differs("/R", got.receiveInto, want.receiveInto);
  if (got.sendFiles != want.sendFiles) return std::to_string(got.sendFiles.size()) + " files to send, expected " +
                                              std::to_string(want.sendFiles.size());
  if (got.request != want.request) return differs("/Q", got.request, want.request);
  if (got.monitor != want.monitor) return "/M setting differs";
  if (got.sampleNumber != want.sampleNumber)
    return "/K " + std::to_string(got.sampleNumber) + ", expected " + std::to_string(want.sampleNumber);
  // An unknown letter is refused where a newer option is given, and
  // otherwise ignored with one warning line each.
  if (newer && unknowns > 0) {
    // rfind with position 0 tests only the start of the text, so whatever follows the option's
    // name is left open. The return then skips the checks on warnings and errors.
    if (got.refused.rfind("pellorin: unknown option " + firstUnknown, 0) != 0)
      return "refusal \"" + got.refused + "\" is not about " + firstUnknown;
    return "";
  }
  if (!got.refused.empty()) return "refusal \"" + got.refused + "\" where nothing is refused";
  if (got.ignored.size() != unknowns)
    return std::to_string(got.ignored.size()) + " warnings, expected " + std::to_string(unknowns);
  if (!firstBad.empty()) {
    // A bad value comes before a clash: when a line has both, the error must start with the bad
    // option.
    if (got.error.rfind("ERROR: " + firstBad, 0) != 0) return "error \"" + got.error + "\" is not about " + firstBad;
  } else if (got.error.empty() == clash) {
    return "error \"" + got.error + "\"" + (clash ? ", expected one about options that go together" : ", expected none");
  }
  return "";
}

}  // namespace fuzzprops
