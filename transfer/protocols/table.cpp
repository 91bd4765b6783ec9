// The program's handshake protocols, one line each, in the order of their
// digits. Only this file lists them: a test build links its own table in
// place of this one (tests/protocols/), so it holds nothing else.
#include "transfer/protocols/protocol.h"

const HandshakeProtocol* const kHandshakeProtocols[] = {
    &rolandProtocol,
    &sampleDumpProtocol,
};
const size_t kHandshakeProtocolCount = sizeof kHandshakeProtocols / sizeof kHandshakeProtocols[0];
