// What must hold for any input to the receive framing, the option parser,
// the key decoder and the line helpers. The fuzz targets check it on every
// input they make up; tests/unit/fuzz_corpus_test.cpp checks it again on the
// committed corpus under the ordinary build, so that an input that once
// broke something keeps being tried. Every check returns an empty string
// when the input passes, otherwise what broke and where.
//
// The references in the suites are written from what the MIDI stream, the
// command line and the terminal mean, not from the program's code, so that
// the two can disagree.
//
// Each suite is one source file in fuzz/properties/, with the reference it
// checks against; the rig and the helpers they share are beside them.
#pragma once

#include "properties/receive_rig.h"
#include "properties/report.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzprops {

// For the fuzz targets: a broken property is a finding just like a crash.
void abortOnFailure(const std::string& failure);

// Dump mode (no send running). Input: a byte of settings (bit 0 handshake,
// bit 1 Sample Dump instead of Roland, bits 2-7 a count k: the stream comes
// in reads of k bytes, after each of which the input falls quiet and the
// file is written out, as the receive thread then does; 0 for reads of one
// byte that never fall quiet), the model ID (Roland) or the first packet
// number (Sample Dump), then the MIDI stream.
std::string checkReceiveDump(ReceiveRig& rig, const uint8_t* data, size_t size);

// Reply mode (a send is running). Input: a byte of settings (bit 0 Sample
// Dump instead of Roland, bit 1 no message awaiting a reply at the start),
// the model ID, then the MIDI stream.
std::string checkReceiveReply(const uint8_t* data, size_t size);

// Input: the arguments, separated by NUL bytes.
std::string checkOptions(const uint8_t* data, size_t size);

// Input: bytes as the terminal sends them.
std::string checkKeyDecoder(const uint8_t* data, size_t size);

// Input: one line as typed.
std::string checkLineInput(const uint8_t* data, size_t size);

}  // namespace fuzzprops
