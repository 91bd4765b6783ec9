/*
 * Reads a typed line as a trimmed file name or as a number reduced by a modulus.
 */
#include "app/line_input.h"

#include "platform/console.h"
#include "transfer/sysex_format.h"

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

constexpr unsigned WAVE_NUMBER_MODULUS = SDS_MAX_SAMPLE_NUMBER + 1;

}  // namespace

std::string trimmed(const std::string& line) {
  size_t first = 0;
  while (first < line.size() && isSpace(line[first])) ++first;
  size_t last = line.size();
  while (last > first && isSpace(line[last - 1])) --last;
  return line.substr(first, last - first);
}

unsigned waveNumberBits(const std::string& line) { return typedNumber(line, WAVE_NUMBER_MODULUS); }

// The modulus must not be 0, since it divides even for a single digit.
unsigned typedNumber(const std::string& line, unsigned modulus) {
  size_t i = 0;
  while (i < line.size() && isSpace(line[i])) ++i;
  bool negative = false;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
  unsigned value = 0;
  // Reducing at each digit keeps value below modulus, and the 64-bit product cannot overflow:
  // "16385" modulo 16384 ends as 16385 % 16384 = 1.
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
    value = static_cast<unsigned>((uint64_t{value} * 10 + static_cast<unsigned>(line[i] - '0')) % modulus);
  // The outer % turns "-0" into 0 instead of modulus; "-1" modulo 16384 gives 16383.
  if (negative) value = (modulus - value) % modulus;
  return value;
}

bool askFileName(const char* prompt, std::string* name, std::string* typed) {
  print("%s", prompt);
  flush();
  std::string line;
  int got = readLine(&line, FILE_NAME_CAPACITY, LINE_FILE_NAME);
  if (got == LINE_END) return false;
  *name = got == LINE_OK ? trimmed(line) : std::string();
  if (typed != nullptr) *typed = line;
  return true;
}
