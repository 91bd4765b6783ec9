// The command line, arguments separated by NUL bytes.
#include "properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzprops::abortOnFailure(fuzzprops::checkOptions(data, size));
  return 0;
}
