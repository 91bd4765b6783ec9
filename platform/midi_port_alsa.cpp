// MIDI port backend for libasound's raw MIDI API: ALSA names ("hw:1,0,0",
// "virtual") and ports found by card and port name ("UM-ONE").
#include "platform/midi_backend.h"

#include <alsa/asoundlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

// libasound prints its own complaints to standard error; the port reports
// failures in one line of its own instead.
void quietAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

void silenceAlsa() {
  static bool done = false;
  if (!done) snd_lib_error_set_handler(quietAlsaErrors);
  done = true;
}

// "MPU-401 UART" and "mpu401" compare alike: case and every character that
// is not a letter or digit are ignored.
std::string foldName(const char* name) {
  std::string folded;
  for (const char* c = name; *c != '\0'; ++c) {
    unsigned char u = static_cast<unsigned char>(*c);
    if (isalnum(u)) folded += static_cast<char>(tolower(u));
  }
  return folded;
}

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

}  // namespace

bool alsaAvailable() { return true; }

int alsaOpen(MidiPort* port, const char* name, bool lookUp, char* why, size_t whySize) {
  silenceAlsa();
  std::string device = name;
  if (lookUp) {
    std::string wanted = foldName(name);
    std::string found;
    if (!wanted.empty()) {
      forEachPort([&](const PortInfo& p) {
        if (foldName(p.cardName.c_str()).find(wanted) == std::string::npos &&
            foldName(p.portName.c_str()).find(wanted) == std::string::npos)
          return false;
        found = p.device;
        return true;
      });
    }
    if (found.empty()) {
      // A name the ALSA configuration defines ("virtual") is still worth a try.
      snd_rawmidi_t* in = nullptr;
      snd_rawmidi_t* out = nullptr;
      if (snd_rawmidi_open(&in, &out, name, SND_RAWMIDI_NONBLOCK) == 0) {
        port->alsaIn = in;
        port->alsaOut = out;
        port->kind = MIDI_PORT_ALSA;
        return 0;
      }
      snprintf(why, whySize, "%s: no ALSA raw MIDI port has this name (see /L)", name);
      return ENODEV;
    }
    device = found;
  }
  snd_rawmidi_t* in = nullptr;
  snd_rawmidi_t* out = nullptr;
  int err = openOneOrBothWays(device.c_str(), &in, &out);
  if (err < 0) {
    snprintf(why, whySize, "%s: %s%s", device.c_str(), snd_strerror(err),
             err == -EBUSY ? " (another program has this port open)" : "");
    return -err;
  }
  port->alsaIn = in;
  port->alsaOut = out;
  port->kind = MIDI_PORT_ALSA;
  return 0;
}

int alsaControl(MidiPort* port, unsigned function) {
  if (function == MIDI_CONTROL_RESET) {
    int err = port->alsaOut != nullptr ? snd_rawmidi_drop(port->alsaOut) : 0;
    if (err == 0 && port->alsaIn != nullptr) err = snd_rawmidi_drop(port->alsaIn);
    return err < 0 ? -err : 0;
  }
  if (function == MIDI_CONTROL_BYTE_MODE) return 0;  // raw MIDI is byte for byte already
  return EINVAL;
}

int alsaPollDescriptors(MidiPort* port, pollfd* fds, int room, bool forInput) {
  snd_rawmidi_t* handle = forInput ? port->alsaIn : port->alsaOut;
  // A way the port lacks is never ready: only the wake ends the wait.
  if (handle == nullptr) return 0;
  int n = snd_rawmidi_poll_descriptors(handle, fds, static_cast<unsigned>(room));
  return n < 0 ? 0 : n;
}

int alsaRead(MidiPort* port, uint8_t* buffer, size_t room) {
  if (port->alsaIn == nullptr) return -EAGAIN;
  ssize_t n = snd_rawmidi_read(port->alsaIn, buffer, room);
  return n >= 0 ? static_cast<int>(n) : static_cast<int>(n);
}

int alsaWrite(MidiPort* port, const uint8_t* bytes, size_t n) {
  if (port->alsaOut == nullptr) return -EBADF;
  ssize_t done = snd_rawmidi_write(port->alsaOut, bytes, n);
  return static_cast<int>(done);
}

int alsaOutputPending(MidiPort* port) {
  if (port->alsaOut == nullptr) return 0;
  snd_rawmidi_params_t* params;
  snd_rawmidi_params_alloca(&params);
  snd_rawmidi_status_t* status;
  snd_rawmidi_status_alloca(&status);
  int err = snd_rawmidi_params_current(port->alsaOut, params);
  if (err == 0) err = snd_rawmidi_status(port->alsaOut, status);
  if (err < 0) return err;
  size_t size = snd_rawmidi_params_get_buffer_size(params);
  size_t avail = snd_rawmidi_status_get_avail(status);
  return avail >= size ? 0 : static_cast<int>(size - avail);
}

void alsaClose(MidiPort* port) {
  if (port->alsaIn != nullptr) snd_rawmidi_close(port->alsaIn);
  if (port->alsaOut != nullptr) snd_rawmidi_close(port->alsaOut);
  port->alsaIn = port->alsaOut = nullptr;
}

int alsaListPorts(FILE* out) {
  silenceAlsa();
  int count = 0;
  forEachPort([&](const PortInfo& p) {
    if (count == 0) fprintf(out, "Dir   Port        Card: port name\n");
    const char* dir = p.input && p.output ? "both" : p.input ? "in" : "out";
    fprintf(out, "%-4s  /D%-10s %s: %s\n", dir, p.device.c_str(), p.cardName.c_str(), p.portName.c_str());
    ++count;
    return false;
  });
  return count;
}
