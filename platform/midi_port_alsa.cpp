// MIDI port backend for libasound's raw MIDI API: ALSA names ("hw:1,0,0",
// "virtual"); the front end has looked names such as "UM-ONE" up in the
// list this backend gives.
#include "platform/midi_backend.h"

#include "platform/alsa_quiet.h"
#include "platform/midi_port.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

namespace {

struct AlsaDevice {
  snd_rawmidi_t* in = nullptr;  // null when the port only takes MIDI in
  snd_rawmidi_t* out = nullptr;  // null when it only sends MIDI out
};

AlsaDevice* asAlsa(void* device) { return static_cast<AlsaDevice*>(device); }

struct PortInfo {
  std::string device;  // e.g. "hw:1,0,0"
  std::string cardName;
  std::string portName;
  bool input = false;
  bool output = false;
};

// Calls visit for each raw MIDI subdevice of each card; stops when visit
// returns true. Returns true if a visit did.
template <typename Visit>
bool forEachPort(Visit visit) {
  int card = -1;
  while (snd_card_next(&card) == 0 && card >= 0) {
    char ctlName[32];
    snprintf(ctlName, sizeof ctlName, "hw:%d", card);
    snd_ctl_t* ctl = nullptr;
    if (snd_ctl_open(&ctl, ctlName, 0) < 0) continue;
    snd_ctl_card_info_t* cardInfo;
    snd_ctl_card_info_alloca(&cardInfo);
    std::string cardName = snd_ctl_card_info(ctl, cardInfo) == 0 ? snd_ctl_card_info_get_name(cardInfo) : "";
    int device = -1;
    while (snd_ctl_rawmidi_next_device(ctl, &device) == 0 && device >= 0) {
      snd_rawmidi_info_t* info;
      snd_rawmidi_info_alloca(&info);
      snd_rawmidi_info_set_device(info, device);
      unsigned subdevices = 0;
      for (snd_rawmidi_stream_t stream : {SND_RAWMIDI_STREAM_INPUT, SND_RAWMIDI_STREAM_OUTPUT}) {
        snd_rawmidi_info_set_stream(info, stream);
        snd_rawmidi_info_set_subdevice(info, 0);
        if (snd_ctl_rawmidi_info(ctl, info) == 0) {
          unsigned n = snd_rawmidi_info_get_subdevices_count(info);
          if (n > subdevices) subdevices = n;
        }
      }
      for (unsigned sub = 0; sub < subdevices; ++sub) {
        PortInfo port;
        port.device = "hw:" + std::to_string(card) + "," + std::to_string(device) + "," + std::to_string(sub);
        port.cardName = cardName;
        snd_rawmidi_info_set_subdevice(info, sub);
        snd_rawmidi_info_set_stream(info, SND_RAWMIDI_STREAM_INPUT);
        if (snd_ctl_rawmidi_info(ctl, info) == 0) {
          port.input = true;
          port.portName = snd_rawmidi_info_get_subdevice_name(info);
          if (port.portName.empty()) port.portName = snd_rawmidi_info_get_name(info);
        }
        snd_rawmidi_info_set_stream(info, SND_RAWMIDI_STREAM_OUTPUT);
        if (snd_ctl_rawmidi_info(ctl, info) == 0) {
          port.output = true;
          if (port.portName.empty()) port.portName = snd_rawmidi_info_get_subdevice_name(info);
          if (port.portName.empty()) port.portName = snd_rawmidi_info_get_name(info);
        }
        if (visit(port)) {
          snd_ctl_close(ctl);
          return true;
        }
      }
    }
    snd_ctl_close(ctl);
  }
  return false;
}

// Opens both ways; a port that has only one (ENXIO for the other) is
// opened for the way it has, so it can still send or still receive.
int openOneOrBothWays(const char* device, snd_rawmidi_t** in, snd_rawmidi_t** out) {
  int err = snd_rawmidi_open(in, out, device, SND_RAWMIDI_NONBLOCK);
  if (err != -ENXIO) return err;
  if (snd_rawmidi_open(nullptr, out, device, SND_RAWMIDI_NONBLOCK) == 0) return 0;
  if (snd_rawmidi_open(in, nullptr, device, SND_RAWMIDI_NONBLOCK) == 0) return 0;
  return err;
}

// Keeps the handles, or closes them when no state can be had.
int adopt(snd_rawmidi_t* in, snd_rawmidi_t* out, void** device, const char* name, char* why, size_t whySize) {
  AlsaDevice* d = new (std::nothrow) AlsaDevice;
  if (d == nullptr) {
    if (in != nullptr) snd_rawmidi_close(in);
    if (out != nullptr) snd_rawmidi_close(out);
    snprintf(why, whySize, "%s: %s", name, strerror(ENOMEM));
    return -ENOMEM;
  }
  d->in = in;
  d->out = out;
  *device = d;
  return 0;
}

// A name in ALSA syntax ("hw:1,0,0") is opened as it is. A plain name
// reaches here only when no listed port has it: one the ALSA configuration
// defines ("virtual") is still worth a try.
int alsaOpen(const char* name, bool, void** device, char* why, size_t whySize) {
  quietAlsaMessages();
  snd_rawmidi_t* in = nullptr;
  snd_rawmidi_t* out = nullptr;
  if (midiNameIsPlain(name)) {
    if (snd_rawmidi_open(&in, &out, name, SND_RAWMIDI_NONBLOCK) == 0) return adopt(in, out, device, name, why, whySize);
    snprintf(why, whySize, "%s: no ALSA raw MIDI port has this name (see /L)", name);
    return -ENODEV;
  }
  int err = openOneOrBothWays(name, &in, &out);
  if (err < 0) {
    snprintf(why, whySize, "%s: %s%s", name, snd_strerror(err),
             err == -EBUSY ? " (another program has this port open)" : "");
    return err;
  }
  return adopt(in, out, device, name, why, whySize);
}

int alsaWays(void* device) {
  AlsaDevice* d = asAlsa(device);
  return (d->in != nullptr ? MIDI_WAY_IN : 0) | (d->out != nullptr ? MIDI_WAY_OUT : 0);
}

int alsaControl(void* device, unsigned function) {
  AlsaDevice* d = asAlsa(device);
  if (function == MIDI_CONTROL_RESET) {
    int err = d->out != nullptr ? snd_rawmidi_drop(d->out) : 0;
    if (err == 0 && d->in != nullptr) err = snd_rawmidi_drop(d->in);
    return err < 0 ? err : 0;
  }
  if (function == MIDI_CONTROL_BYTE_MODE) return 0;  // raw MIDI is byte for byte already
  return -EINVAL;
}

int alsaPollDescriptors(void* device, bool forInput, pollfd* fds, int room) {
  snd_rawmidi_t* handle = forInput ? asAlsa(device)->in : asAlsa(device)->out;
  if (handle == nullptr || room < 1) return 0;
  int n = snd_rawmidi_poll_descriptors(handle, fds, static_cast<unsigned>(room));
  return n < 0 ? 0 : n;
}

// A plug-in port ("virtual") polls descriptors that are not the device's
// own: libasound says what their events mean.
int alsaPollRevents(void* device, bool forInput, pollfd* fds, int count) {
  snd_rawmidi_t* handle = forInput ? asAlsa(device)->in : asAlsa(device)->out;
  if (handle == nullptr || count <= 0) return 0;
  unsigned short revents = 0;
  int err = snd_rawmidi_poll_descriptors_revents(handle, fds, static_cast<unsigned>(count), &revents);
  return err < 0 ? err : revents;
}

int alsaRead(void* device, uint8_t* buffer, size_t room) {
  snd_rawmidi_t* in = asAlsa(device)->in;
  if (in == nullptr) return -EAGAIN;
  return static_cast<int>(snd_rawmidi_read(in, buffer, room));
}

int alsaWrite(void* device, const uint8_t* bytes, size_t n) {
  snd_rawmidi_t* out = asAlsa(device)->out;
  if (out == nullptr) return -EBADF;
  return static_cast<int>(snd_rawmidi_write(out, bytes, n));
}

int alsaOutputPending(void* device) {
  snd_rawmidi_t* out = asAlsa(device)->out;
  if (out == nullptr) return 0;
  snd_rawmidi_params_t* params;
  snd_rawmidi_params_alloca(&params);
  snd_rawmidi_status_t* status;
  snd_rawmidi_status_alloca(&status);
  int err = snd_rawmidi_params_current(out, params);
  if (err == 0) err = snd_rawmidi_status(out, status);
  if (err < 0) return err;
  size_t size = snd_rawmidi_params_get_buffer_size(params);
  size_t avail = snd_rawmidi_status_get_avail(status);
  return avail >= size ? 0 : static_cast<int>(size - avail);
}

void alsaClose(void* device) {
  AlsaDevice* d = asAlsa(device);
  if (d->in != nullptr) snd_rawmidi_close(d->in);
  if (d->out != nullptr) snd_rawmidi_close(d->out);
  delete d;
}

int alsaList(std::vector<MidiPortEntry>* ports) {
  quietAlsaMessages();
  int count = 0;
  forEachPort([&](const PortInfo& p) {
    MidiPortEntry entry;
    entry.kind = MIDI_KIND_RAW;
    entry.option = p.device;
    entry.owner = p.cardName;
    entry.portName = p.portName;
    entry.input = p.input;
    entry.output = p.output;
    ports->push_back(std::move(entry));
    ++count;
    return false;
  });
  return count;
}

}  // namespace

const MidiBackend alsaMidiBackend = {
    "ALSA",          MIDI_KIND_RAW, alsaOpen,  alsaWays,          alsaControl, alsaPollDescriptors,
    alsaPollRevents, alsaRead,      alsaWrite, alsaOutputPending, alsaClose,   alsaList,
    nullptr,
};
