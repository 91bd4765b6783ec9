// How a property says what broke: bytes in hexadecimal and the stream
// byte a failure came after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzprops {

using Bytes = std::vector<uint8_t>;

std::string hex(const uint8_t* p, size_t n);

inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

std::string atByte(size_t i, uint8_t b);

}  // namespace fuzzprops
