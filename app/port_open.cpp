#include "app/port_open.h"

#include "platform/console.h"
#include "platform/midi_backend.h"
#include "platform/midi_port.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The name the program opens when none is given.
const char* const DEFAULT_PORT_NAME = "MPU401";

struct FoundPort {
  std::string device;
  std::string description;
};

// The raw MIDI ports: the ones a machine's interfaces have.
std::vector<FoundPort> machinePorts() {
  std::vector<FoundPort> ports;
  for (const MidiPortEntry& p : midiListPorts()) {
    if (p.kind != MIDI_KIND_RAW) continue;
    std::string description = p.owner + ": " + p.portName;
    if (!(p.input && p.output)) description += p.input ? " (MIDI in only)" : " (MIDI out only)";
    ports.push_back({p.option, description});
  }
  return ports;
}

// The default name was not found: the ports there are, with the options
// that name them, or what to name when there is none.
void listPortsToName(const std::vector<FoundPort>& ports) {
  flush();
  if (ports.empty()) {
    fprintf(stderr, "pellorin: no port named and none is called %s; this machine has no MIDI port to list: name "
            "a serial port or pseudo-terminal by its path (-p /dev/ttyUSB0 or /D/dev/ttyUSB0)\n", DEFAULT_PORT_NAME);
    return;
  }
  fprintf(stderr, "pellorin: no port named and none is called %s; name one of this machine's MIDI ports:\n",
          DEFAULT_PORT_NAME);
  std::vector<std::string> options;
  size_t width = 0;
  for (const FoundPort& p : ports) {
    options.push_back("-p " + p.device + " (or /D" + p.device + ")");
    width = std::max(width, options.back().size());
  }
  for (size_t i = 0; i < ports.size(); ++i)
    fprintf(stderr, "  %-*s  %s\n", static_cast<int>(width), options[i].c_str(), ports[i].description.c_str());
}

// The device node behind a name, where the name says it: a path, or an
// ALSA "hw:card,device" of numbers. Empty otherwise.
std::string deviceNode(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  unsigned card, device;
  char end;
  if (sscanf(name.c_str(), "hw:%u,%u%c", &card, &device, &end) >= 2)
    return "/dev/snd/midiC" + std::to_string(card) + "D" + std::to_string(device);
  return {};
}

bool isSerialPath(const std::string& path) {
  return path.rfind("/dev/tty", 0) == 0 || path.rfind("/dev/serial/", 0) == 0;
}

// The group that the device node gives access to, where it has one other
// than root's; else the group that such devices have on Debian and most
// other systems.
std::string accessGroup(const std::string& node, const char* usual) {
  struct stat st;
  if (!node.empty() && stat(node.c_str(), &st) == 0 && st.st_gid != 0) {
    char buffer[1024];
    group entry;
    group* found = nullptr;
    if (getgrgid_r(st.st_gid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) return found->gr_name;
  }
  return usual;
}

}  // namespace

std::string portRefusalAdvice(const std::string& name, int err) {
  const std::string node = deviceNode(name);
  const bool alsa = name.find('/') == std::string::npos || node.rfind("/dev/snd/", 0) == 0;
  const bool serial = !alsa && isSerialPath(node);
  if (err == EACCES || err == EPERM) {
    if (!alsa && !serial) return "you may not open " + name + ": ask for read and write access to it";
    const std::string group = accessGroup(node, alsa ? "audio" : "dialout");
    return "to open " + name + ", join the group " + group + ": sudo usermod -aG " + group +
           " $USER, then log out and in again (a group counts from the next login)";
  }
  if (err == EBUSY) {
    if (alsa) {
      return "a raw MIDI port serves one program at a time: quit the one that has it (a sound server such as "
             "JACK started with -X raw, a synth or DAW connected to the port through the ALSA sequencer, amidi, "
             "another pellorin; fuser -v " +
             (node.empty() ? std::string("/dev/snd/midi*") : node) + " names it), or choose another port (-l)";
    }
    return "another program has " + name + " (ModemManager, a getty, a terminal program; fuser -v " + name +
           " names it): quit it, or choose another port";
  }
  return {};
}

int openRunPort(MidiPort* port, const std::string& name, bool named, std::string* tried) {
  *tried = name;
  char why[512];
  int err = midiOpen(port, name.c_str(), why, sizeof why);
  if (err != 0 && !named && name == DEFAULT_PORT_NAME && (err == ENODEV || err == ENOTSUP)) {
    const std::vector<FoundPort> ports = machinePorts();
    if (ports.size() != 1) {
      listPortsToName(ports);
      return err;
    }
    flush();
    fprintf(stderr, "pellorin: no port named and none is called %s: using %s (%s), the one MIDI port here\n",
            DEFAULT_PORT_NAME, ports[0].device.c_str(), ports[0].description.c_str());
    *tried = ports[0].device;
    err = midiOpen(port, tried->c_str(), why, sizeof why);
  }
  if (err == 0) {
    // The port opened in place of the one named (a busy raw MIDI port's
    // sequencer port) is said, so the user knows which is in use.
    if (why[0] != '\0') {
      flush();
      fprintf(stderr, "pellorin: %s\n", why);
    }
    return 0;
  }
  flush();
  fprintf(stderr, "pellorin: %s\n", why);
  const std::string advice = portRefusalAdvice(*tried, err);
  if (!advice.empty()) fprintf(stderr, "pellorin: %s\n", advice.c_str());
  return err;
}
