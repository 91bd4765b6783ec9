// Names for the manufacturer IDs of SysEx messages, from the MIDI
// Manufacturers Association's table: one-byte IDs and the three-byte ones
// (00 xx yy), a selection of the makers a user is likely to meet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The ID as it starts a message (its byte after F0, or 00 xx yy), taking
// n bytes of it that are there; the name and the ID in hexadecimal,
// "Roland (41)", "unknown (00 20 7F)". *idBytes gets 1 or 3.
std::string manufacturerName(const uint8_t* id, size_t n, size_t* idBytes);
