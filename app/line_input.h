// Helpers for the lines that the commands read.
#pragma once

#include <string>

// The longest line a file name may be; longer lines cannot name a file.
constexpr unsigned FILE_NAME_CAPACITY = 4095;

// The opening of the commands that ask for a file name: shows prompt and
// reads the answer. False when the input ends before a line (the command
// then returns to the menu). Otherwise *name is the line without the white
// space around it, empty when the line was too long to name a file, and
// *typed (when asked for) the line as it came.
bool askFileName(const char* prompt, std::string* name, std::string* typed = nullptr);

// The line without leading and trailing white space.
std::string trimmed(const std::string& line);
// The wave number as atoi reads it (white space, sign, digits up to the
// first non-digit; none gives 0), reduced to its low 14 bits. A number of
// any length is taken modulo 16384, which for numbers in int's range is
// exactly the low 14 bits of atoi's result, and is defined for all others.
unsigned waveNumberBits(const std::string& line);
// The same modulo any modulus: the number a protocol's dump request asks
// for (transfer/protocols/protocol.h, ProtocolRequest).
unsigned typedNumber(const std::string& line, unsigned modulus);
