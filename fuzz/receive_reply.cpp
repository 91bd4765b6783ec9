// The receive thread in reply mode: whatever the instrument answers while
// a send waits for its Roland or Sample Dump replies.
#include "properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzprops::abortOnFailure(fuzzprops::checkReceiveReply(data, size));
  return 0;
}
