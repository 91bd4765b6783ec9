// Helpers for the lines that the commands read.
#pragma once

#include <string>

// The line without leading and trailing white space.
std::string trimmed(const std::string& line);
// The wave number as atoi reads it (white space, sign, digits up to the
// first non-digit; none gives 0), reduced to its low 14 bits. A number of
// any length is taken modulo 16384, which for numbers in int's range is
// exactly the low 14 bits of atoi's result, and is defined for all others.
unsigned waveNumberBits(const std::string& line);
