// The test builds' table of handshake protocols: the program's own two
// (transfer/protocols/table.cpp) and the test-only one, linked in place of
// the program's table into pellorin-protocols and pellorin_protocol_tests.
#include "transfer/protocols/protocol.h"

extern const HandshakeProtocol yamahaBulkProtocol;

const HandshakeProtocol* const kHandshakeProtocols[] = {
    &rolandProtocol,
    &sampleDumpProtocol,
    &yamahaBulkProtocol,
};
const size_t kHandshakeProtocolCount = sizeof kHandshakeProtocols / sizeof kHandshakeProtocols[0];
