// Running the help and the manual page as a user reads them, shared by the
// checks of what they list, of the help's spellings and of the manual
// page's examples and rendering.
#pragma once

#include "e2e_support.h"

#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// A section of a rendered manual page: the lines after its heading up to
// the next heading.
inline std::vector<std::string> manSection(const std::string& page, const std::string& heading) {
  std::vector<std::string> section;
  bool in = false;
  for (const std::string& line : lines(page)) {
    if (!line.empty() && line[0] != ' ') {
      in = line == heading;
      continue;
    }
    if (in) section.push_back(line);
  }
  return section;
}

inline rig::RunResult runHelp(const std::vector<std::string>& args = {"/?"}) {
  rig::RunResult r = rig::runToEnd(args);
  EXPECT_FALSE(r.timedOut);
  return r;
}

// The rendered page as a user reads it in a terminal of 80 columns; plain
// ASCII so the test reads "-" and "'" as typed.
inline rig::RunResult runMan(const std::vector<std::string>& args, const std::string& locale = "C") {
  rig::Options options;
  options.binary = "man";
  options.env = {"LC_ALL=" + locale, "MANWIDTH=80", "MANPAGER", "PAGER", "MAN_KEEP_FORMATTING"};
  options.separateStderr = true;
  using namespace std::chrono_literals;
  rig::RunResult r = rig::runToEnd(args, {}, 20000ms, options);
  EXPECT_FALSE(r.timedOut);
  return r;
}

inline bool haveMan() { return access("/usr/bin/man", X_OK) == 0; }

}  // namespace e2e
