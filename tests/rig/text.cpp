/*
 * Gives the tests their data paths, their scaled time limits and readable forms of raw bytes and
 * exit statuses. PrintTo and operator<< both go through describe(), so a status reads the same in
 * a gtest message as in a stream.
 */
#include "rig/console_rig.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rig {

std::filesystem::path testData(std::string_view name) { return std::filesystem::path(PELLORIN_TEST_DATA) / name; }

Millis scaled(Millis timeout) {
  // The environment is read on the first call only. Unset, not a number or below 1.0 all give 1.0,
  // so limits can grow but not shrink: with 2.5, 200 becomes 500.
  static const double factor = [] {
    const char* text = getenv("PELLORIN_RIG_TIME_SCALE");
    double value = text != nullptr ? atof(text) : 1.0;
    return value >= 1.0 ? value : 1.0;
  }();
  return Millis{static_cast<Millis::rep>(static_cast<double>(timeout.count()) * factor)};
}

std::string normalizeNewlines(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // Only the CR of a CR LF pair is dropped: "a\r\r\n" becomes "a\r\n", and a CR at the very end
    // stays.
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text.push_back(raw[i]);
  }
  return text;
}

std::string escapeText(std::string_view bytes, bool breakLines) {
  std::string out;
  for (unsigned char c : bytes) {
    switch (c) {
      case '\n':
        out += breakLines ? "\\n\n    " : "\\n";
        break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case 0x1b: out += "\\e"; break;
      default:
        // Bytes from 0x7f up are escaped one by one, so a two-byte UTF-8 letter shows as two \x
        // groups.
        if (c < 0x20 || c >= 0x7f) {
          char hex[8];
          snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

std::string ExitStatus::describe() const {
  // A signal takes precedence; code is looked at only when signal is 0, and a negative code then
  // means that neither is known.
  if (signal != 0) {
    std::string text = "killed by signal " + std::to_string(signal);
    if (const char* name = sigabbrev_np(signal)) text += std::string(" (SIG") + name + ")";
    if (coreDumped) text += ", core dumped";
    return text;
  }
  if (code >= 0) return "exited with code " + std::to_string(code);
  return "ended in an unknown way";
}

void PrintTo(const ExitStatus& status, std::ostream* out) { *out << status.describe(); }

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) { return out << status.describe(); }

}  // namespace rig
