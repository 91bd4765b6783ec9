// Stand-in for builds without libasound: only device paths can be opened,
// and a name that would be ALSA's is refused with the reason.
#include "platform/midi_backend.h"

#include <cerrno>

namespace {

int noneOpen(const char* name, bool, void**, char* why, size_t whySize) {
  snprintf(why, whySize, "%s: this build has no ALSA support; give a device path", name);
  return -ENOTSUP;
}

int noneWays(void*) { return 0; }
int noneControl(void*, unsigned) { return -ENOTSUP; }
int nonePollDescriptors(void*, bool, pollfd*, int) { return 0; }
int nonePollRevents(void*, bool, pollfd*, int) { return 0; }
int noneRead(void*, uint8_t*, size_t) { return -ENOTSUP; }
int noneWrite(void*, const uint8_t*, size_t) { return -ENOTSUP; }
int noneOutputPending(void*) { return 0; }
void noneClose(void*) {}
int noneList(std::vector<MidiPortEntry>*) { return 0; }

}  // namespace

const MidiBackend alsaMidiBackend = {
    "",              MIDI_KIND_RAW, noneOpen,  noneWays,          noneControl, nonePollDescriptors,
    nonePollRevents, noneRead,  noneWrite, noneOutputPending, noneClose,   noneList,
    nullptr,
};
