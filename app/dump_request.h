// "/Qrequest": the messages that make an instrument dump, for instruments
// that cannot start a dump from their panel. Given as hexadecimal bytes
// or as a .syx file, they are read and checked before the port opens and
// sent whenever a receive (or the monitor) begins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct TransferState;

// A request is a few messages; a file longer than this is not a request
// but most likely a bank named by mistake.
constexpr size_t MAX_REQUEST_BYTES = 65536;

struct DumpRequest {
  std::vector<std::vector<uint8_t>> messages;  // each F0 ... F7
  std::string source;                          // "/Q" or the file's name, for messages
};

// Reads the option's text: hexadecimal bytes (spaces allowed) when it holds
// nothing else and starts with F0, else the name of a file. Returns false
// with an "ERROR: ...\n" line in *error when it is not whole SysEx
// messages or the file cannot be read; *warnings gets a line for each
// Roland RQ1 or RQD whose checksum is wrong (it is sent all the same).
bool loadDumpRequest(const std::string& text, DumpRequest* request, std::string* error, std::string* warnings);

// The request every receive sends is start-up's, in the run's settings
// (RunSettings::request), paced /W after each message but the last; an
// empty one sends nothing.
bool haveDumpRequest(const TransferState& ts);
// Says what goes out, then sends it in order. Returns 0 or an errno value
// (the message that did not go out stops the rest). While a paced request
// waits between its messages, a key the user types that ends what the
// request is for (Esc, or with anyKeyEnds any key) stops it: the rest does
// not go out, and the key is given back in *key, -1 when none came.
int sendDumpRequest(TransferState& ts, bool anyKeyEnds, int* key);
