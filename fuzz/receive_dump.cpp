// The receive thread in dump mode: an arbitrary MIDI stream, with and
// without Roland or Sample Dump handshaking.
#include "properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzprops::ReceiveRig rig;
  fuzzprops::abortOnFailure(fuzzprops::checkReceiveDump(rig, data, size));
  return 0;
}
