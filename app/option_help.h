// The help text of /?, --help and -h: every option with one line of
// meaning and an example, the exit statuses, and where to read more. The
// table is the one place an option is described for the help text; the
// manual page (pellorin.1) says the same at length.
#pragma once

#include <cstddef>

struct OptionHelp {
  const char* option;   // as typed, with a placeholder for its value: "/Wms"
  const char* meaning;  // one line
  const char* example;  // a whole command line
};

// Where in the table the handshake protocols' rows go: each protocol's
// descriptor (transfer/protocols/protocol.h) has its own.
constexpr char HANDSHAKE_PROTOCOLS_ROW[] = "/H";

extern const OptionHelp kOptionHelp[];
extern const size_t kOptionHelpCount;

// The help did not reach standard output (closed, full, a broken pipe).
constexpr int STATUS_HELP_UNWRITTEN = 1;

// Prints the help and flushes it; returns 0 once it is out, or
// STATUS_HELP_UNWRITTEN.
int printHelp();
