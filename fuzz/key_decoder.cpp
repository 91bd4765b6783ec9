// Whatever a terminal, or something pretending to be one, sends as keys.
#include "properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzprops::abortOnFailure(fuzzprops::checkKeyDecoder(data, size));
  return 0;
}
