/*
 * Formats bytes and stream positions for failure messages; an empty message means the property
 * held, and any other is printed before the process aborts.
 */
#include "properties/report.h"

#include "properties.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzprops {

std::string hex(const uint8_t* p, size_t n) {
  constexpr size_t SHOWN = 48;
  std::string s;
  char two[4];
  for (size_t i = 0; i < n && i < SHOWN; ++i) {
    snprintf(two, sizeof two, "%02X", p[i]);
    if (!s.empty()) s += ' ';
    s += two;
  }
  // Gives the full length, not the number left out: 50 bytes print as 48 and "(50 bytes)".
  if (n > SHOWN) s += " ... (" + std::to_string(n) + " bytes)";
  return "[" + s + "]";
}

std::string atByte(size_t i, uint8_t b) {
  char s[64];
  snprintf(s, sizeof s, "after stream byte %zu (%02X): ", i, b);
  return s;
}

void abortOnFailure(const std::string& failure) {
  if (failure.empty()) return;
  fprintf(stderr, "\nPROPERTY FAILED: %s\n", failure.c_str());
  abort();
}

}  // namespace fuzzprops
