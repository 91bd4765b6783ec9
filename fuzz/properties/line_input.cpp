// The line helpers: the wave number at any length, and trimming.
#include "properties.h"

#include "app/line_input.h"
#include "properties/report.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzzprops {
namespace {

bool isWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The wave number atoi would read, at any length, reduced modulo 16384:
// the digits go into an unbounded binary number, whose low 14 bits are the
// magnitude's remainder, since 16384 is a power of two.
unsigned referenceWaveNumber(const std::string& line, bool* fitsInt) {
  // Follows atoi's order: white space, at most one sign, then digits up to the first other
  // character. "+-5" therefore reads as 0.
  size_t i = 0;
  while (i < line.size() && isWhiteSpace(line[i])) ++i;
  bool negative = false;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
  std::vector<uint32_t> limbs;  // least significant first
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    // Each digit multiplies the whole number by ten and adds itself, lowest limb first. The carry
    // never exceeds 9, so 64 bits hold every step. 4294967296 ends as the limbs 0 and 1.
    uint64_t carry = static_cast<uint64_t>(line[i] - '0');
    for (uint32_t& limb : limbs) {
      uint64_t v = static_cast<uint64_t>(limb) * 10 + carry;
      limb = static_cast<uint32_t>(v);
      carry = v >> 32;
    }
    // Leading zeros add no limb, so "000" leaves the list empty.
    if (carry != 0) limbs.push_back(static_cast<uint32_t>(carry));
  }
  uint32_t low = limbs.empty() ? 0 : limbs[0];
  *fitsInt = limbs.size() <= 1 && low <= static_cast<uint32_t>(INT_MAX);
  unsigned magnitude = low & 0x3FFF;
  // The low 14 bits of the negative number: -1 gives 16383. The mask brings 16384 back to 0 for
  // "-0" and "-16384".
  return negative ? (16384 - magnitude) & 0x3FFF : magnitude;
}

}  // namespace

std::string checkLineInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);

  unsigned bits = waveNumberBits(line);
  bool fitsInt = false;
  unsigned want = referenceWaveNumber(line, &fitsInt);
  if (bits >= 16384) return "wave number " + std::to_string(bits) + " has more than 14 bits";
  if (bits != want) return "wave number " + std::to_string(bits) + ", expected " + std::to_string(want);
  // atoi is undefined for values outside int, so it is consulted only when the magnitude fits.
  if (fitsInt) {
    unsigned fromAtoi = static_cast<unsigned>(atoi(line.c_str())) & 0x3FFF;
    if (bits != fromAtoi) return "wave number " + std::to_string(bits) + ", atoi gives " + std::to_string(fromAtoi);
  }

  std::string t = trimmed(line);
  if (!t.empty() && (isWhiteSpace(t.front()) || isWhiteSpace(t.back()))) return "white space left at an end";
  size_t lead = 0;
  while (lead < line.size() && isWhiteSpace(line[lead])) ++lead;
  if (t.empty()) {
    // An empty result is right only if the white space reaches the end of the line.
    if (lead != line.size()) return "a line with more than white space trimmed to nothing";
    return "";
  }
  // With the check of both ends above and the loop below, this leaves one acceptable result. A
  // result longer than the rest of the line also compares unequal.
  if (line.compare(lead, t.size(), t) != 0) return "trimmed line is not the line from its first non-space";
  for (size_t k = lead + t.size(); k < line.size(); ++k)
    if (!isWhiteSpace(line[k])) return "trimmed line stops before the last non-space";
  return "";
}

}  // namespace fuzzprops
