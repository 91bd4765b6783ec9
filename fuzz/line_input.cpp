// A line typed at the wave-number or file-name prompt.
#include "properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzprops::abortOnFailure(fuzzprops::checkLineInput(data, size));
  return 0;
}
