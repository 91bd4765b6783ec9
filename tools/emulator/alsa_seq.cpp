// The umockdev test bed and the handlers behind SeqBed. Structures, request
// numbers, event types and flags come from the kernel's <sound/asequencer.h>;
// what the header does not say (client numbers, pool sizes, the order of
// announcements) follows the kernel source file named where it is used.
//
// umockdev 0.17 faults this works around:
//  - every failed open of a /dev path takes a slot of a 50-entry table
//    through the _default handler: it is removed, as for the raw MIDI card;
//  - a device node becomes a pseudo-terminal, a byte stream that would
//    split event records: reads and writes are answered by the handle-read
//    and handle-write signals, and the pty only serves poll (one byte sits
//    in it while a user client's input fifo holds events; every open shares
//    it, so poll is right for one reading client at a time, which is what
//    the program is);
//  - closes are not signalled: the bed looks every REAP_MS whether each
//    user client is still connected;
//  - open flags are not passed: every read is answered as non-blocking
//    (the program opens the sequencer with SND_SEQ_NONBLOCK).
#include "emulator/alsa_seq.h"

#include "emulator/alsa_card.h"
#include "emulator/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <sound/asequencer.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef PELLORIN_UMOCKDEV_PRELOAD
#define PELLORIN_UMOCKDEV_PRELOAD "libumockdev-preload.so.0"
#endif

namespace emu {

namespace {

// sound/core/seq/seq_clientmgr.h and seq_system.c: the first client number
// a user client gets, the last there is, and the kernel clients' numbering
// by card (SNDRV_SEQ_GLOBAL_CLIENTS + card * SNDRV_SEQ_CLIENTS_PER_CARD).
constexpr int FIRST_USER_CLIENT = 128;
constexpr int CLIENT_COUNT = 192;
constexpr int GLOBAL_CLIENTS = 16;
constexpr int CLIENTS_PER_CARD = 4;
constexpr int MIDI_THROUGH_CLIENT = 14;  // snd-seq-dummy
// sound/core/seq/seq_memory.h: a user client's pools unless it sets others
// (SNDRV_SEQ_DEFAULT_EVENTS, SNDRV_SEQ_DEFAULT_CLIENT_EVENTS), and the most
// it may set (seq_clientmgr.c, snd_seq_ioctl_set_client_pool).
constexpr int DEFAULT_OUTPUT_POOL = 500;
constexpr int DEFAULT_INPUT_POOL = 1000;
constexpr int MAX_POOL = 2000;
// sound/core/seq/seq_midi.c: the SysEx pieces snd-seq-midi makes of a raw
// MIDI port's input (MAX_MIDI_EVENT_BUF).
constexpr size_t SYSEX_PIECE = 256;
// How often the bed looks for user clients that have closed the device.
constexpr int REAP_MS = 50;
constexpr size_t EVENT_SIZE = sizeof(snd_seq_event);
// The kernel's own flag bits in ext.len (include/sound/asequencer.h, not
// the uapi header): cleared from what a writer gives.
constexpr unsigned EXT_FLAG_BITS = 0xC0000000u;

// A variable-length event takes its own cell plus one for each 28 bytes of
// data (sound/core/seq/seq_memory.c, snd_seq_event_dup).
size_t cellsFor(size_t dataLength) { return 1 + (dataLength + EVENT_SIZE - 1) / EVENT_SIZE; }

struct Port {
  std::string name;
  unsigned caps = 0;
  unsigned type = 0;
  int channels = 0;
};

// One event as it travels: the record and its SysEx data.
struct Event {
  snd_seq_event ev{};
  std::vector<uint8_t> data;
};

struct Client {
  int number = 0;
  std::string name;
  int type = USER_CLIENT;
  int card = -1;
  std::map<int, Port> ports;
  int instrument = -1;  // the instrument it is the face of, or -1
  // A user client's input fifo: whole records as a read hands them out.
  std::deque<std::vector<uint8_t>> fifo;
  size_t fifoCells = 0;
  bool overflow = false;
  int inputPool = DEFAULT_INPUT_POOL;
  int outputPool = DEFAULT_OUTPUT_POOL;
  unsigned filter = 0;
  unsigned char eventFilter[32] = {};
};

struct Subscription {
  snd_seq_addr sender;
  snd_seq_addr dest;
};

// Bytes to events, as the kernel's snd_midi_event_encode_byte does
// (sound/core/seq/seq_midi_event.c) with a 256-byte buffer.
struct Encoder {
  std::vector<uint8_t> sysex;
  bool inSysex = false;
  uint8_t status = 0;  // running status of a channel message, or a common one being read
  uint8_t bytes[3] = {};
  size_t have = 0;
  size_t need = 0;
};

struct Instrument {
  SeqClientSpec spec;
  int number = -1;
  bool present = true;
  int master = -1;  // the Instrument's side, kept for masterFd()
  int slave = -1;   // the bed's side
  std::string slavePath;
  Encoder encoder;
  std::vector<uint8_t> toInstrument;  // bytes waiting for room in the pty
};

bool equal(const snd_seq_addr& a, const snd_seq_addr& b) { return a.client == b.client && a.port == b.port; }

template <size_t N>
void putName(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

std::string nameOf(const char* field, size_t n) { return std::string(field, strnlen(field, n)); }

int kernelClientNumber(int card) { return GLOBAL_CLIENTS + card * CLIENTS_PER_CARD; }

// Copies the caller's structure in, lets change() edit it, and hands it
// back when change() returns true. False when the argument cannot be had.
template <typename T, typename Change>
bool exchange(UMockdevIoctlData* arg, Change change, int* err) {
  GError* error = nullptr;
  UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(T), &error);
  if (data == nullptr) {
    if (error != nullptr) g_error_free(error);
    *err = EFAULT;
    return false;
  }
  T value{};
  std::memcpy(&value, data->data, std::min(sizeof value, static_cast<size_t>(data->data_len)));
  *err = 0;
  const bool keep = change(value, err);
  if (keep && *err == 0) umockdev_ioctl_data_update(data, 0, reinterpret_cast<guint8*>(&value), sizeof value);
  g_object_unref(data);
  return *err == 0;
}

}  // namespace

struct SeqBed::State {
  UMockdevTestbed* bed = nullptr;
  bool ownBed = true;  // false: the cards' test bed, whose directory is theirs
  UMockdevIoctlBase* handler = nullptr;
  std::string root;
  int doorbellMaster = -1;  // umockdev's, for the pty behind /dev/snd/seq
  int doorbellSlave = -1;   // ours
  mutable std::mutex mutex;
  std::map<int, Client> clients;
  std::vector<Subscription> subscriptions;
  std::map<UMockdevIoctlClient*, int> users;
  std::vector<Instrument> instruments;
  SeqActivity activity;
  int wakeFd = -1;
  std::atomic<bool> stopping{false};
  std::thread bridge;

  // All under mutex.
  int deliver(const Event& e);
  int deliverTo(const Event& e, const snd_seq_addr& dest);
  void toFifo(Client& c, const Event& e);
  void announce(int type, snd_seq_addr addr);
  void notifySubscription(int type, const Subscription& s);
  void clientExit(int number);
  void addInstrumentClient(size_t index, int number);
  void ringDoorbell();
  void fillClientInfo(const Client& c, snd_seq_client_info* info) const;
  void fillPortInfo(int client, int port, const Port& p, snd_seq_port_info* info) const;
  long answerIoctl(UMockdevIoctlClient* who, unsigned long request, UMockdevIoctlData* arg, int* err);
  void answerRead(UMockdevIoctlClient* who);
  void answerWrite(UMockdevIoctlClient* who);
  void connected(UMockdevIoctlClient* who);
  void encode(size_t index, const uint8_t* bytes, size_t n);
  void emit(size_t index, Event e);
  void decodeToInstrument(Instrument& inst, const Event& e);
  void flushToInstrument(Instrument& inst);
  size_t roomForInstrument(size_t index) const;

  void bridgeLoop();
};

namespace {

Event shortEvent(int type, snd_seq_addr source) {
  Event e;
  e.ev.type = static_cast<snd_seq_event_type_t>(type);
  e.ev.flags = SNDRV_SEQ_EVENT_LENGTH_FIXED;
  e.ev.queue = SNDRV_SEQ_QUEUE_DIRECT;
  e.ev.source = source;
  e.ev.dest = {SNDRV_SEQ_ADDRESS_SUBSCRIBERS, 0};
  return e;
}

// The record a read hands out (seq_clientmgr.c, snd_seq_read with
// snd_seq_expand_var_event): the event with the length alone in ext.len,
// then its data padded to whole records.
std::vector<uint8_t> record(const Event& e) {
  snd_seq_event ev = e.ev;
  const bool variable = (ev.flags & SNDRV_SEQ_EVENT_LENGTH_MASK) == SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
  if (variable) {
    ev.data.ext.len = static_cast<unsigned>(e.data.size());
    ev.data.ext.ptr = nullptr;
  }
  std::vector<uint8_t> out(reinterpret_cast<const uint8_t*>(&ev), reinterpret_cast<const uint8_t*>(&ev) + EVENT_SIZE);
  if (variable) {
    out.insert(out.end(), e.data.begin(), e.data.end());
    out.resize(EVENT_SIZE + (e.data.size() + EVENT_SIZE - 1) / EVENT_SIZE * EVENT_SIZE, 0);
  }
  return out;
}

// Bytes of one channel or common message of each status (seq_midi_event.c).
size_t messageLength(uint8_t status) {
  if (status < 0xF0) {
    const uint8_t kind = status & 0xF0;
    return kind == 0xC0 || kind == 0xD0 ? 2 : 3;
  }
  switch (status) {
    case 0xF1: case 0xF3: return 2;
    case 0xF2: return 3;
    case 0xF6: return 1;
    default: return 0;  // F4, F5: undefined, dropped
  }
}

int realtimeType(uint8_t byte) {
  switch (byte) {
    case 0xF8: return SNDRV_SEQ_EVENT_CLOCK;
    case 0xFA: return SNDRV_SEQ_EVENT_START;
    case 0xFB: return SNDRV_SEQ_EVENT_CONTINUE;
    case 0xFC: return SNDRV_SEQ_EVENT_STOP;
    case 0xFE: return SNDRV_SEQ_EVENT_SENSING;
    case 0xFF: return SNDRV_SEQ_EVENT_RESET;
    default: return -1;
  }
}

// The event for a whole channel or common message.
Event messageEvent(const uint8_t* m, snd_seq_addr source) {
  Event e = shortEvent(SNDRV_SEQ_EVENT_NONE, source);
  const uint8_t status = m[0];
  const unsigned char channel = status & 0x0F;
  switch (status >= 0xF0 ? status : status & 0xF0) {
    case 0x80: case 0x90: case 0xA0:
      e.ev.type = status < 0x90 ? SNDRV_SEQ_EVENT_NOTEOFF : status < 0xA0 ? SNDRV_SEQ_EVENT_NOTEON : SNDRV_SEQ_EVENT_KEYPRESS;
      e.ev.data.note.channel = channel;
      e.ev.data.note.note = m[1];
      e.ev.data.note.velocity = m[2];
      break;
    case 0xB0:
      e.ev.type = SNDRV_SEQ_EVENT_CONTROLLER;
      e.ev.data.control.channel = channel;
      e.ev.data.control.param = m[1];
      e.ev.data.control.value = m[2];
      break;
    case 0xC0: case 0xD0:
      e.ev.type = (status & 0xF0) == 0xC0 ? SNDRV_SEQ_EVENT_PGMCHANGE : SNDRV_SEQ_EVENT_CHANPRESS;
      e.ev.data.control.channel = channel;
      e.ev.data.control.value = m[1];
      break;
    case 0xE0:
      e.ev.type = SNDRV_SEQ_EVENT_PITCHBEND;
      e.ev.data.control.channel = channel;
      e.ev.data.control.value = (m[1] | (m[2] << 7)) - 8192;
      break;
    case 0xF1: e.ev.type = SNDRV_SEQ_EVENT_QFRAME; e.ev.data.control.value = m[1]; break;
    case 0xF2: e.ev.type = SNDRV_SEQ_EVENT_SONGPOS; e.ev.data.control.value = m[1] | (m[2] << 7); break;
    case 0xF3: e.ev.type = SNDRV_SEQ_EVENT_SONGSEL; e.ev.data.control.value = m[1]; break;
    case 0xF6: e.ev.type = SNDRV_SEQ_EVENT_TUNE_REQUEST; break;
    default: break;
  }
  return e;
}

// The bytes of an event, for the instrument: snd_midi_event_decode
// (seq_midi_event.c) without running status, as snd-seq-midi sends them.
std::vector<uint8_t> eventBytes(const Event& e) {
  const snd_seq_event& ev = e.ev;
  const uint8_t ch = ev.data.note.channel & 0x0F;
  auto b = [](int v) { return static_cast<uint8_t>(v & 0x7F); };
  switch (ev.type) {
    case SNDRV_SEQ_EVENT_SYSEX: return e.data;
    case SNDRV_SEQ_EVENT_NOTEOFF: return {static_cast<uint8_t>(0x80 | ch), b(ev.data.note.note), b(ev.data.note.velocity)};
    case SNDRV_SEQ_EVENT_NOTEON: return {static_cast<uint8_t>(0x90 | ch), b(ev.data.note.note), b(ev.data.note.velocity)};
    case SNDRV_SEQ_EVENT_KEYPRESS: return {static_cast<uint8_t>(0xA0 | ch), b(ev.data.note.note), b(ev.data.note.velocity)};
    case SNDRV_SEQ_EVENT_CONTROLLER:
      return {static_cast<uint8_t>(0xB0 | (ev.data.control.channel & 0x0F)), b(static_cast<int>(ev.data.control.param)),
              b(ev.data.control.value)};
    case SNDRV_SEQ_EVENT_PGMCHANGE: return {static_cast<uint8_t>(0xC0 | (ev.data.control.channel & 0x0F)), b(ev.data.control.value)};
    case SNDRV_SEQ_EVENT_CHANPRESS: return {static_cast<uint8_t>(0xD0 | (ev.data.control.channel & 0x0F)), b(ev.data.control.value)};
    case SNDRV_SEQ_EVENT_PITCHBEND: {
      const int v = ev.data.control.value + 8192;
      return {static_cast<uint8_t>(0xE0 | (ev.data.control.channel & 0x0F)), b(v), b(v >> 7)};
    }
    case SNDRV_SEQ_EVENT_QFRAME: return {0xF1, b(ev.data.control.value)};
    case SNDRV_SEQ_EVENT_SONGPOS: return {0xF2, b(ev.data.control.value), b(ev.data.control.value >> 7)};
    case SNDRV_SEQ_EVENT_SONGSEL: return {0xF3, b(ev.data.control.value)};
    case SNDRV_SEQ_EVENT_TUNE_REQUEST: return {0xF6};
    case SNDRV_SEQ_EVENT_CLOCK: return {0xF8};
    case SNDRV_SEQ_EVENT_START: return {0xFA};
    case SNDRV_SEQ_EVENT_CONTINUE: return {0xFB};
    case SNDRV_SEQ_EVENT_STOP: return {0xFC};
    case SNDRV_SEQ_EVENT_SENSING: return {0xFE};
    case SNDRV_SEQ_EVENT_RESET: return {0xFF};
    default: return {};
  }
}

}  // namespace

void SeqBed::State::ringDoorbell() {
  bool waiting = false;
  for (const auto& [number, c] : clients)
    if (c.type == USER_CLIENT && !c.fifo.empty()) waiting = true;
  int queued = 0;
  if (::ioctl(doorbellSlave, FIONREAD, &queued) != 0) queued = 0;
  if (waiting && queued == 0) {
    const uint8_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(doorbellMaster, &one, 1);  // a full pty still polls readable
    // The tty layer hands the byte over later: wait for it, so that a poll
    // made after this call sees it.
    pollfd fd = {doorbellSlave, POLLIN, 0};
    ::poll(&fd, 1, 100);
  } else if (!waiting && queued > 0) {
    uint8_t sink[64];
    while (::read(doorbellSlave, sink, sizeof sink) > 0) {
    }
  }
}

void SeqBed::State::toFifo(Client& c, const Event& e) {
  // seq_fifo.c, snd_seq_fifo_event_in: the cells come from the client's
  // input pool without waiting; when it is full the event is lost and the
  // next read says so (ENOSPC).
  const size_t cells = (e.ev.flags & SNDRV_SEQ_EVENT_LENGTH_MASK) == SNDRV_SEQ_EVENT_LENGTH_VARIABLE ? cellsFor(e.data.size()) : 1;
  if (c.fifoCells + cells > static_cast<size_t>(c.inputPool)) {
    c.overflow = true;
    ++activity.inputOverflows;
    return;
  }
  c.fifo.push_back(record(e));
  c.fifoCells += cells;
  ++activity.eventsToProgram;
  activity.largestEventToProgram = std::max(activity.largestEventToProgram, e.data.size());
}

int SeqBed::State::deliverTo(const Event& in, const snd_seq_addr& dest) {
  // seq_clientmgr.c, snd_seq_deliver_single_event.
  auto c = clients.find(dest.client);
  if (c == clients.end() || c->second.ports.count(dest.port) == 0) return -ENOENT;
  if ((c->second.ports[dest.port].caps & SNDRV_SEQ_PORT_CAP_WRITE) == 0) return -EPERM;
  Event e = in;
  e.ev.dest = dest;
  Client& client = c->second;
  if (client.instrument >= 0) {
    decodeToInstrument(instruments[static_cast<size_t>(client.instrument)], e);
  } else if (client.type == USER_CLIENT) {
    toFifo(client, e);
  } else if (client.number == MIDI_THROUGH_CLIENT) {
    // snd-seq-dummy: what comes in goes out to its own subscribers.
    Event through = e;
    through.ev.source = dest;
    through.ev.dest = {SNDRV_SEQ_ADDRESS_SUBSCRIBERS, 0};
    deliver(through);
  }
  return 1;
}

int SeqBed::State::deliver(const Event& e) {
  // seq_clientmgr.c, snd_seq_deliver_event and deliver_to_subscribers.
  if (e.ev.dest.client != SNDRV_SEQ_ADDRESS_SUBSCRIBERS) return deliverTo(e, e.ev.dest);
  std::vector<snd_seq_addr> targets;
  for (const Subscription& s : subscriptions)
    if (equal(s.sender, e.ev.source)) targets.push_back(s.dest);
  for (const snd_seq_addr& t : targets) deliverTo(e, t);
  ringDoorbell();
  return static_cast<int>(targets.size());
}

void SeqBed::State::announce(int type, snd_seq_addr addr) {
  // seq_system.c, snd_seq_system_broadcast.
  Event e = shortEvent(type, {SNDRV_SEQ_CLIENT_SYSTEM, SNDRV_SEQ_PORT_SYSTEM_ANNOUNCE});
  e.ev.data.addr = addr;
  deliver(e);
}

void SeqBed::State::notifySubscription(int type, const Subscription& s) {
  // seq_clientmgr.c, snd_seq_client_notify_subscription: broadcast.
  Event e = shortEvent(type, {SNDRV_SEQ_CLIENT_SYSTEM, SNDRV_SEQ_PORT_SYSTEM_ANNOUNCE});
  e.ev.data.connect.sender = s.sender;
  e.ev.data.connect.dest = s.dest;
  deliver(e);
}

void SeqBed::State::clientExit(int number) {
  // seq_clientmgr.c, seq_free_client: its ports go first (PORT_EXIT, their
  // subscriptions undone with PORT_UNSUBSCRIBED), then CLIENT_EXIT.
  auto c = clients.find(number);
  if (c == clients.end()) return;
  std::vector<int> ports;
  for (const auto& [p, port] : c->second.ports) ports.push_back(p);
  for (int p : ports) {
    const snd_seq_addr addr = {static_cast<unsigned char>(number), static_cast<unsigned char>(p)};
    announce(SNDRV_SEQ_EVENT_PORT_EXIT, addr);
    std::vector<Subscription> gone;
    for (const Subscription& s : subscriptions)
      if (equal(s.sender, addr) || equal(s.dest, addr)) gone.push_back(s);
    subscriptions.erase(std::remove_if(subscriptions.begin(), subscriptions.end(),
                                       [&](const Subscription& s) { return equal(s.sender, addr) || equal(s.dest, addr); }),
                        subscriptions.end());
    for (const Subscription& s : gone) notifySubscription(SNDRV_SEQ_EVENT_PORT_UNSUBSCRIBED, s);
  }
  clients.erase(number);
  announce(SNDRV_SEQ_EVENT_CLIENT_EXIT, {static_cast<unsigned char>(number), 0});
  ringDoorbell();
}

void SeqBed::State::addInstrumentClient(size_t index, int number) {
  Instrument& inst = instruments[index];
  Client c;
  c.number = number;
  c.name = inst.spec.name;
  c.type = inst.spec.card >= 0 ? KERNEL_CLIENT : USER_CLIENT;
  c.card = inst.spec.card;
  c.instrument = static_cast<int>(index);
  Port p;
  p.name = inst.spec.portName;
  // seq_midi.c, snd_seq_midisynth_probe: the capabilities of a raw MIDI
  // port's face, by the ways the port has.
  if (inst.spec.input) p.caps |= SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_SYNC_READ | SNDRV_SEQ_PORT_CAP_SUBS_READ;
  if (inst.spec.output) p.caps |= SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SYNC_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_WRITE;
  if (inst.spec.input && inst.spec.output) p.caps |= SNDRV_SEQ_PORT_CAP_DUPLEX;
  p.type = SNDRV_SEQ_PORT_TYPE_MIDI_GENERIC | SNDRV_SEQ_PORT_TYPE_PORT |
           (inst.spec.card >= 0 ? SNDRV_SEQ_PORT_TYPE_HARDWARE : SNDRV_SEQ_PORT_TYPE_SOFTWARE);
  p.channels = 16;
  c.ports[0] = p;
  // An instrument that is a user client holds no input fifo: its events go
  // to its pty, so it is kept apart from the program's clients.
  c.type = inst.spec.card >= 0 ? KERNEL_CLIENT : USER_CLIENT;
  clients[number] = c;
  inst.number = number;
  inst.present = true;
  inst.encoder = Encoder{};
  announce(SNDRV_SEQ_EVENT_CLIENT_START, {static_cast<unsigned char>(number), 0});
  announce(SNDRV_SEQ_EVENT_PORT_START, {static_cast<unsigned char>(number), 0});
}

void SeqBed::State::fillClientInfo(const Client& c, snd_seq_client_info* info) const {
  // seq_clientmgr.c, get_client_info.
  std::memset(info, 0, sizeof *info);
  info->client = c.number;
  info->type = static_cast<snd_seq_client_type_t>(c.type);
  putName(info->name, c.name);
  info->filter = c.filter;
  std::memcpy(info->event_filter, c.eventFilter, sizeof info->event_filter);
  info->num_ports = static_cast<int>(c.ports.size());
  info->card = c.card;
  info->pid = c.type == USER_CLIENT && c.instrument < 0 ? 0 : -1;
}

void SeqBed::State::fillPortInfo(int client, int port, const Port& p, snd_seq_port_info* info) const {
  // seq_ports.c, snd_seq_get_port_info.
  std::memset(info, 0, sizeof *info);
  info->addr = {static_cast<unsigned char>(client), static_cast<unsigned char>(port)};
  putName(info->name, p.name);
  info->capability = p.caps;
  info->type = p.type;
  info->midi_channels = p.channels;
  for (const Subscription& s : subscriptions) {
    if (equal(s.sender, info->addr)) ++info->read_use;
    if (equal(s.dest, info->addr)) ++info->write_use;
  }
}

// The instrument behind a user client that is not the program: events to
// it become bytes in its pty, written as room comes.
void SeqBed::State::decodeToInstrument(Instrument& inst, const Event& e) {
  std::vector<uint8_t> bytes = eventBytes(e);
  inst.toInstrument.insert(inst.toInstrument.end(), bytes.begin(), bytes.end());
  flushToInstrument(inst);
}

void SeqBed::State::flushToInstrument(Instrument& inst) {
  while (!inst.toInstrument.empty() && inst.slave >= 0) {
    const ssize_t n = ::write(inst.slave, inst.toInstrument.data(), inst.toInstrument.size());
    if (n <= 0) break;  // full: the bridge writes the rest when there is room
    inst.toInstrument.erase(inst.toInstrument.begin(), inst.toInstrument.begin() + n);
  }
}

void SeqBed::State::emit(size_t index, Event e) {
  const Instrument& inst = instruments[index];
  e.ev.source = {static_cast<unsigned char>(inst.number), 0};
  e.ev.dest = {SNDRV_SEQ_ADDRESS_SUBSCRIBERS, 0};
  e.ev.queue = SNDRV_SEQ_QUEUE_DIRECT;
  deliver(e);
}

void SeqBed::State::encode(size_t index, const uint8_t* bytes, size_t n) {
  Encoder& en = instruments[index].encoder;
  const snd_seq_addr none = {0, 0};
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = bytes[i];
    if (c >= 0xF8) {
      const int type = realtimeType(c);
      if (type >= 0) emit(index, shortEvent(type, none));
      continue;
    }
    if (c == 0xF0) {
      en.inSysex = true;
      en.sysex.assign(1, c);
      en.status = 0;
      continue;
    }
    if (en.inSysex) {
      if (c < 0x80 || c == 0xF7) {
        en.sysex.push_back(c);
        if (c == 0xF7 || en.sysex.size() == SYSEX_PIECE) {
          Event e = shortEvent(SNDRV_SEQ_EVENT_SYSEX, none);
          e.ev.flags = SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
          e.data = en.sysex;
          emit(index, e);
          en.sysex.clear();
          if (c == 0xF7) en.inSysex = false;
        }
        continue;
      }
      // A status byte ends the SysEx: seq_midi_event.c starts the new
      // message and the piece not yet sent is dropped with it.
      en.inSysex = false;
      en.sysex.clear();
    }
    if (c >= 0x80) {
      en.status = c;
      en.bytes[0] = c;
      en.have = 1;
      en.need = messageLength(c);
      if (en.need == 0) {
        en.status = 0;
        continue;
      }
    } else {
      if (en.status == 0) continue;  // data without a status: dropped
      if (en.have == 0) {  // running status
        en.bytes[0] = en.status;
        en.have = 1;
      }
      en.bytes[en.have++] = c;
    }
    if (en.have == en.need) {
      emit(index, messageEvent(en.bytes, none));
      en.have = 0;
      if (en.status >= 0xF0) en.status = 0;  // common messages have no running status
    }
  }
}

// Input pool cells free at the fullest of the instrument's listeners.
size_t SeqBed::State::roomForInstrument(size_t index) const {
  const snd_seq_addr source = {static_cast<unsigned char>(instruments[index].number), 0};
  size_t room = SIZE_MAX;
  for (const Subscription& s : subscriptions) {
    if (!equal(s.sender, source)) continue;
    auto c = clients.find(s.dest.client);
    if (c == clients.end() || c->second.type != USER_CLIENT || c->second.instrument >= 0) continue;
    const size_t pool = static_cast<size_t>(c->second.inputPool);
    room = std::min(room, pool > c->second.fifoCells ? pool - c->second.fifoCells : 0);
  }
  return room;
}

long SeqBed::State::answerIoctl(UMockdevIoctlClient* who, unsigned long request, UMockdevIoctlData* arg, int* err) {
  std::lock_guard lock(mutex);
  auto user = users.find(who);
  if (user == users.end()) {
    *err = EBADF;
    return -1;
  }
  const int me = user->second;
  Client* self = clients.count(me) != 0 ? &clients[me] : nullptr;
  if (self == nullptr) {
    *err = ENOENT;
    return -1;
  }
  bool ok = true;
  switch (request) {
    case SNDRV_SEQ_IOCTL_PVERSION:
      ok = exchange<int>(arg, [](int& v, int*) { v = SNDRV_SEQ_VERSION; return true; }, err);
      break;
    case SNDRV_SEQ_IOCTL_CLIENT_ID:
      ok = exchange<int>(arg, [&](int& v, int*) { v = me; return true; }, err);
      break;
    case SNDRV_SEQ_IOCTL_USER_PVERSION:
      break;
    case SNDRV_SEQ_IOCTL_SYSTEM_INFO:
      ok = exchange<snd_seq_system_info>(arg, [&](snd_seq_system_info& v, int*) {
        std::memset(&v, 0, sizeof v);
        v.queues = 32;
        v.clients = CLIENT_COUNT;
        v.ports = 254;
        v.channels = 256;
        v.cur_clients = static_cast<int>(clients.size());
        return true;
      }, err);
      break;
    case SNDRV_SEQ_IOCTL_RUNNING_MODE:
      ok = exchange<snd_seq_running_info>(arg, [&](snd_seq_running_info& v, int* e) {
        if (clients.count(v.client) == 0) *e = ENOENT;
        else if (v.big_endian != 0 || v.cpu_mode > sizeof(long)) *e = EINVAL;
        return false;
      }, err);
      break;
    case SNDRV_SEQ_IOCTL_GET_CLIENT_INFO:
    case SNDRV_SEQ_IOCTL_QUERY_NEXT_CLIENT:
      ok = exchange<snd_seq_client_info>(arg, [&](snd_seq_client_info& v, int* e) {
        auto c = request == SNDRV_SEQ_IOCTL_GET_CLIENT_INFO ? clients.find(v.client) : clients.upper_bound(std::max(v.client, -1));
        if (c == clients.end()) {
          *e = ENOENT;
          return false;
        }
        fillClientInfo(c->second, &v);
        return true;
      }, err);
      break;
    case SNDRV_SEQ_IOCTL_SET_CLIENT_INFO:
      ok = exchange<snd_seq_client_info>(arg, [&](snd_seq_client_info& v, int* e) {
        // seq_clientmgr.c, snd_seq_ioctl_set_client_info.
        if (v.client != me) *e = EPERM;
        else if (v.type != self->type) *e = EINVAL;
        else {
          if (v.name[0] != '\0') self->name = nameOf(v.name, sizeof v.name);
          self->filter = v.filter;
          std::memcpy(self->eventFilter, v.event_filter, sizeof self->eventFilter);
        }
        return false;
      }, err);
      break;
    case SNDRV_SEQ_IOCTL_CREATE_PORT:
      ok = exchange<snd_seq_port_info>(arg, [&](snd_seq_port_info& v, int* e) {
        // seq_clientmgr.c, snd_seq_ioctl_create_port; seq_ports.c,
        // snd_seq_create_port: the lowest free number unless one is given.
        if (v.addr.client != me) {
          *e = EPERM;
          return false;
        }
        int p = (v.flags & SNDRV_SEQ_PORT_FLG_GIVEN_PORT) != 0 ? v.addr.port : 0;
        while ((v.flags & SNDRV_SEQ_PORT_FLG_GIVEN_PORT) == 0 && self->ports.count(p) != 0) ++p;
        Port port;
        port.name = v.name[0] != '\0' ? nameOf(v.name, sizeof v.name) : "port-" + std::to_string(p);
        port.caps = v.capability;
        port.type = v.type;
        port.channels = v.midi_channels;
        self->ports[p] = port;
        fillPortInfo(me, p, port, &v);
        announce(SNDRV_SEQ_EVENT_PORT_START, {static_cast<unsigned char>(me), static_cast<unsigned char>(p)});
        return true;
      }, err);
      break;
    case SNDRV_SEQ_IOCTL_DELETE_PORT:
      ok = exchange<snd_seq_port_info>(arg, [&](snd_seq_port_info& v, int* e) {
        if (v.addr.client != me) *e = EPERM;
        else if (self->ports.erase(v.addr.port) == 0) *e = ENOENT;
        else {
          subscriptions.erase(std::remove_if(subscriptions.begin(), subscriptions.end(),
                                             [&](const Subscription& s) { return equal(s.sender, v.addr) || equal(s.dest, v.addr); }),
                              subscriptions.end());
          announce(SNDRV_SEQ_EVENT_PORT_EXIT, v.addr);
        }
        return false;
      }, err);
      break;
    case SNDRV_SEQ_IOCTL_GET_PORT_INFO:
    case SNDRV_SEQ_IOCTL_QUERY_NEXT_PORT:
      ok = exchange<snd_seq_port_info>(arg, [&](snd_seq_port_info& v, int* e) {
        auto c = clients.find(v.addr.client);
        if (c == clients.end()) {
          *e = request == SNDRV_SEQ_IOCTL_GET_PORT_INFO ? ENOENT : ENXIO;
          return false;
        }
        auto& ports = c->second.ports;
        auto p = request == SNDRV_SEQ_IOCTL_GET_PORT_INFO ? ports.find(v.addr.port) : ports.lower_bound((v.addr.port + 1) % 256);
        if (p == ports.end()) {
          *e = ENOENT;
          return false;
        }
        fillPortInfo(c->first, p->first, p->second, &v);
        return true;
      }, err);
      break;
    case SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT:
    case SNDRV_SEQ_IOCTL_UNSUBSCRIBE_PORT:
      ok = exchange<snd_seq_port_subscribe>(arg, [&](snd_seq_port_subscribe& v, int* e) {
        // seq_clientmgr.c, snd_seq_ioctl_subscribe_port and
        // check_subscription_permission; seq_ports.c, snd_seq_port_connect.
        const bool subscribe = request == SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT;
        auto sc = clients.find(v.sender.client);
        auto dc = clients.find(v.dest.client);
        const Port* sp = sc != clients.end() && sc->second.ports.count(v.sender.port) ? &sc->second.ports[v.sender.port] : nullptr;
        const Port* dp = dc != clients.end() && dc->second.ports.count(v.dest.port) ? &dc->second.ports[v.dest.port] : nullptr;
        if (sp == nullptr || dp == nullptr) {
          *e = subscribe ? EINVAL : ENXIO;
          return false;
        }
        const unsigned readCaps = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_SUBS_READ;
        const unsigned writeCaps = SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_WRITE;
        if ((me != v.sender.client && (sp->caps & readCaps) != readCaps) ||
            (me != v.dest.client && (dp->caps & writeCaps) != writeCaps)) {
          *e = EPERM;
          return false;
        }
        auto same = std::find_if(subscriptions.begin(), subscriptions.end(), [&](const Subscription& s) {
          return equal(s.sender, v.sender) && equal(s.dest, v.dest);
        });
        const Subscription s = {v.sender, v.dest};
        if (subscribe) {
          if (same != subscriptions.end()) {
            *e = EBUSY;
            return false;
          }
          subscriptions.push_back(s);
          notifySubscription(SNDRV_SEQ_EVENT_PORT_SUBSCRIBED, s);
        } else {
          if (same == subscriptions.end()) {
            *e = ENOENT;
            return false;
          }
          subscriptions.erase(same);
          notifySubscription(SNDRV_SEQ_EVENT_PORT_UNSUBSCRIBED, s);
        }
        return false;
      }, err);
      break;
    case SNDRV_SEQ_IOCTL_GET_CLIENT_POOL:
      ok = exchange<snd_seq_client_pool>(arg, [&](snd_seq_client_pool& v, int* e) {
        // seq_clientmgr.c, snd_seq_ioctl_get_client_pool. Events go out
        // direct and are delivered at the write: no output cell is in use.
        auto c = clients.find(v.client);
        if (c == clients.end()) {
          *e = ENOENT;
          return false;
        }
        const Client& k = c->second;
        const bool isUser = k.type == USER_CLIENT;
        std::memset(&v, 0, sizeof v);
        v.client = k.number;
        v.output_pool = isUser ? k.outputPool : 0;
        v.input_pool = isUser ? k.inputPool : 0;
        v.output_room = isUser ? (k.outputPool + 1) / 2 : 0;
        v.output_free = v.output_pool;
        v.input_free = isUser ? k.inputPool - static_cast<int>(k.fifoCells) : 0;
        return true;
      }, err);
      break;
    case SNDRV_SEQ_IOCTL_SET_CLIENT_POOL:
      ok = exchange<snd_seq_client_pool>(arg, [&](snd_seq_client_pool& v, int* e) {
        // seq_clientmgr.c, snd_seq_ioctl_set_client_pool: sizes out of
        // range are left as they were.
        if (v.client != me) {
          *e = EINVAL;
          return false;
        }
        if (v.output_pool >= 1 && v.output_pool <= MAX_POOL) self->outputPool = v.output_pool;
        if (v.input_pool >= 1 && v.input_pool <= MAX_POOL) self->inputPool = v.input_pool;
        return false;
      }, err);
      break;
    case SNDRV_SEQ_IOCTL_REMOVE_EVENTS:
      ok = exchange<snd_seq_remove_events>(arg, [&](snd_seq_remove_events& v, int*) {
        // seq_clientmgr.c, snd_seq_ioctl_remove_events: the input fifo is
        // cleared; no queue holds output here.
        if ((v.remove_mode & SNDRV_SEQ_REMOVE_INPUT) != 0) {
          self->fifo.clear();
          self->fifoCells = 0;
          self->overflow = false;
          ringDoorbell();
        }
        return false;
      }, err);
      break;
    default:
      *err = ENOTTY;
      return -1;
  }
  return ok ? 0 : -1;
}

void SeqBed::State::answerRead(UMockdevIoctlClient* who) {
  std::lock_guard lock(mutex);
  auto user = users.find(who);
  auto c = user != users.end() ? clients.find(user->second) : clients.end();
  if (c == clients.end()) {
    umockdev_ioctl_client_complete(who, -1, EBADF);
    return;
  }
  Client& client = c->second;
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(who);
  const size_t room = static_cast<size_t>(arg->data_len);
  // seq_clientmgr.c, snd_seq_read: an overflow is told once, and the fifo
  // is cleared with it.
  if (client.overflow) {
    client.overflow = false;
    client.fifo.clear();
    client.fifoCells = 0;
    ringDoorbell();
    umockdev_ioctl_client_complete(who, -1, ENOSPC);
    return;
  }
  std::vector<uint8_t> out;
  while (!client.fifo.empty() && out.size() + client.fifo.front().size() <= room) {
    const std::vector<uint8_t>& rec = client.fifo.front();
    const snd_seq_event* ev = reinterpret_cast<const snd_seq_event*>(rec.data());
    const bool variable = (ev->flags & SNDRV_SEQ_EVENT_LENGTH_MASK) == SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
    client.fifoCells -= variable ? cellsFor(ev->data.ext.len) : 1;
    out.insert(out.end(), rec.begin(), rec.end());
    client.fifo.pop_front();
  }
  ringDoorbell();
  if (out.empty()) {
    umockdev_ioctl_client_complete(who, -1, EAGAIN);
    return;
  }
  umockdev_ioctl_data_update(arg, 0, out.data(), static_cast<gint>(out.size()));
  umockdev_ioctl_client_complete(who, static_cast<glong>(out.size()), 0);
}

void SeqBed::State::answerWrite(UMockdevIoctlClient* who) {
  std::lock_guard lock(mutex);
  auto user = users.find(who);
  if (user == users.end() || clients.count(user->second) == 0) {
    umockdev_ioctl_client_complete(who, -1, EBADF);
    return;
  }
  const int me = user->second;
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(who);
  const uint8_t* buf = arg->data;
  const size_t length = static_cast<size_t>(arg->data_len);
  // seq_clientmgr.c, snd_seq_write: whole events only; the sender's number
  // goes into source.client; a variable event's data follows it unpadded.
  size_t written = 0;
  int error = EINVAL;
  while (length - written >= EVENT_SIZE) {
    Event e;
    std::memcpy(&e.ev, buf + written, EVENT_SIZE);
    e.ev.source.client = static_cast<unsigned char>(me);
    size_t size = EVENT_SIZE;
    const unsigned lengthKind = e.ev.flags & SNDRV_SEQ_EVENT_LENGTH_MASK;
    if (lengthKind == SNDRV_SEQ_EVENT_LENGTH_VARIABLE) {
      const size_t ext = e.ev.data.ext.len & ~EXT_FLAG_BITS;
      if (written + EVENT_SIZE + ext > length) break;
      e.data.assign(buf + written + EVENT_SIZE, buf + written + EVENT_SIZE + ext);
      size += ext;
    } else if (lengthKind == SNDRV_SEQ_EVENT_LENGTH_VARUSR) {
      break;  // a pointer into the writer's memory: not emulated
    }
    if (e.ev.type != SNDRV_SEQ_EVENT_NONE) {
      if (e.ev.queue == SNDRV_SEQ_ADDRESS_SUBSCRIBERS) {
        e.ev.dest.client = SNDRV_SEQ_ADDRESS_SUBSCRIBERS;
        e.ev.queue = SNDRV_SEQ_QUEUE_DIRECT;
      }
      if (e.ev.queue != SNDRV_SEQ_QUEUE_DIRECT) break;  // no queues emulated
      if (e.ev.dest.client == SNDRV_SEQ_ADDRESS_SUBSCRIBERS && clients[me].ports.count(e.ev.source.port) == 0) break;
      ++activity.eventsFromProgram;
      const int r = deliver(e);
      if (r < 0) {
        error = -r;
        break;
      }
    }
    written += size;
  }
  if (written > 0) umockdev_ioctl_client_complete(who, static_cast<glong>(written), 0);
  else umockdev_ioctl_client_complete(who, -1, error);
}

void SeqBed::State::connected(UMockdevIoctlClient* who) {
  // seq_clientmgr.c, seq_create_client1: the lowest free user number.
  std::lock_guard lock(mutex);
  int number = FIRST_USER_CLIENT;
  while (number < CLIENT_COUNT && clients.count(number) != 0) ++number;
  if (number == CLIENT_COUNT) return;
  Client c;
  c.number = number;
  c.name = "Client-" + std::to_string(number);
  c.type = USER_CLIENT;
  clients[number] = c;
  g_object_ref(who);
  users[who] = number;
  ++activity.openClients;
  announce(SNDRV_SEQ_EVENT_CLIENT_START, {static_cast<unsigned char>(number), 0});
}

namespace {

gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
  auto* state = static_cast<SeqBed::State*>(data);
  int err = 0;
  const long result =
      state->answerIoctl(client, umockdev_ioctl_client_get_request(client), umockdev_ioctl_client_get_arg(client), &err);
  umockdev_ioctl_client_complete(client, result, err);
  return TRUE;
}

gboolean onRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
  static_cast<SeqBed::State*>(data)->answerRead(client);
  return TRUE;
}

gboolean onWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
  static_cast<SeqBed::State*>(data)->answerWrite(client);
  return TRUE;
}

void onConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
  static_cast<SeqBed::State*>(data)->connected(client);
}

}  // namespace

void SeqBed::State::bridgeLoop() {
  std::vector<uint8_t> chunk(4096);
  while (!stopping) {
    std::vector<pollfd> fds = {{wakeFd, POLLIN, 0}};
    std::vector<size_t> which;
    bool starved = false;
    {
      std::lock_guard lock(mutex);
      // The program's clients that have closed the device leave
      // (seq_clientmgr.c, snd_seq_release).
      for (auto u = users.begin(); u != users.end();) {
        if (umockdev_ioctl_client_get_connected(u->first)) {
          ++u;
          continue;
        }
        clientExit(u->second);
        g_object_unref(u->first);
        u = users.erase(u);
        --activity.openClients;
      }
      for (size_t i = 0; i < instruments.size(); ++i) {
        Instrument& inst = instruments[i];
        if (!inst.present || inst.slave < 0) continue;
        flushToInstrument(inst);
        short events = 0;
        // The instrument's bytes are taken only while every listener has
        // room for the events they make: a real interface's 3,125 bytes a
        // second never fill a reader's pool, the emulated one sends as fast
        // as a pty goes, and the dump must not be lost to the emulation.
        if (roomForInstrument(i) >= cellsFor(SYSEX_PIECE) * (chunk.size() / SYSEX_PIECE + 2)) events |= POLLIN;
        else starved = true;
        if (!inst.toInstrument.empty()) events |= POLLOUT;
        if (events == 0) continue;
        fds.push_back({inst.slave, events, 0});
        which.push_back(i);
      }
    }
    // A listener short of room is looked at again soon.
    ::poll(fds.data(), fds.size(), starved ? 1 : REAP_MS);
    if (fds[0].revents != 0) break;
    for (size_t k = 0; k < which.size(); ++k) {
      const pollfd& fd = fds[k + 1];
      if (fd.revents == 0) continue;
      std::lock_guard lock(mutex);
      Instrument& inst = instruments[which[k]];
      if (!inst.present || inst.slave != fd.fd) continue;
      if (fd.revents & POLLOUT) flushToInstrument(inst);
      if (fd.revents & POLLIN) {
        const ssize_t n = ::read(inst.slave, chunk.data(), chunk.size());
        if (n > 0) encode(which[k], chunk.data(), static_cast<size_t>(n));
      }
    }
  }
}

SeqClientSpec defaultSeqClient() { return {"UM-ONE", "UM-ONE MIDI 1", 1, true, true}; }

bool seqEmulationAvailable(std::string* why) {
  if (::access(PELLORIN_UMOCKDEV_PRELOAD, R_OK) != 0) {
    if (why != nullptr) *why = std::string("umockdev's preload library ") + PELLORIN_UMOCKDEV_PRELOAD + " is missing";
    return false;
  }
  return true;
}

namespace {

void openInstrumentPty(Instrument& inst) {
  auto fail = [](const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); };
  inst.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (inst.master < 0) fail("posix_openpt");
  char name[256];
  if (::grantpt(inst.master) != 0 || ::unlockpt(inst.master) != 0 || ::ptsname_r(inst.master, name, sizeof name) != 0)
    fail("pty for " + inst.spec.name);
  inst.slavePath = name;
  inst.slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (inst.slave < 0) fail(inst.slavePath);
  makeRaw(inst.slave);
}

void closeInstrumentPty(Instrument& inst) {
  if (inst.slave >= 0) ::close(inst.slave);
  if (inst.master >= 0) ::close(inst.master);
  inst.slave = inst.master = -1;
}

}  // namespace

SeqBed::SeqBed(std::vector<SeqClientSpec> specs) : SeqBed(std::move(specs), nullptr) {}

SeqBed::SeqBed(std::vector<SeqClientSpec> specs, const AlsaBed& beside) : SeqBed(std::move(specs), beside.testbed()) {}

SeqBed::SeqBed(std::vector<SeqClientSpec> specs, UMockdevTestbed* shared) : state_(std::make_unique<State>()) {
  std::string why;
  if (!seqEmulationAvailable(&why)) throw std::runtime_error(why);
  State& s = *state_;
  s.ownBed = shared == nullptr;
  s.bed = shared != nullptr ? static_cast<UMockdevTestbed*>(g_object_ref(shared)) : umockdev_testbed_new();
  gchar* root = umockdev_testbed_get_root_dir(s.bed);
  s.root = root;
  g_free(root);
  std::filesystem::remove(s.root + "/ioctl/_default");
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(s.bed, "P: /devices/virtual/sound/seq\nN: snd/seq\nE: SUBSYSTEM=sound\nA: dev=116:1\n",
                                        &error)) {
    std::string text = std::string("/dev/snd/seq: ") + (error != nullptr ? error->message : "cannot add");
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error(text);
  }
  s.handler = umockdev_ioctl_base_new();
  g_signal_connect(s.handler, "handle-ioctl", G_CALLBACK(onIoctl), &s);
  g_signal_connect(s.handler, "handle-read", G_CALLBACK(onRead), &s);
  g_signal_connect(s.handler, "handle-write", G_CALLBACK(onWrite), &s);
  g_signal_connect(s.handler, "client-connected", G_CALLBACK(onConnected), &s);
  if (!umockdev_testbed_attach_ioctl(s.bed, "/dev/snd/seq", s.handler, &error)) {
    std::string text = std::string("/dev/snd/seq: ") + (error != nullptr ? error->message : "cannot attach");
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error(text);
  }
  s.doorbellMaster = umockdev_testbed_get_dev_fd(s.bed, "/dev/snd/seq");
  std::error_code ec;
  const std::string slave = std::filesystem::read_symlink(s.root + "/dev/snd/seq", ec).string();
  if (s.doorbellMaster < 0 || ec) throw std::runtime_error("/dev/snd/seq: no pseudo-terminal");
  s.doorbellSlave = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (s.doorbellSlave < 0) throw std::runtime_error(slave + ": " + std::strerror(errno));
  s.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  std::lock_guard lock(s.mutex);
  // seq_system.c, snd_seq_system_client_init; snd-seq-dummy's client 14.
  Client system;
  system.number = SNDRV_SEQ_CLIENT_SYSTEM;
  system.name = "System";
  system.type = KERNEL_CLIENT;
  system.ports[SNDRV_SEQ_PORT_SYSTEM_TIMER] = {"Timer", SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_READ, 0, 0};
  system.ports[SNDRV_SEQ_PORT_SYSTEM_ANNOUNCE] = {"Announce", SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_SUBS_READ, 0, 0};
  s.clients[0] = system;
  Client through;
  through.number = MIDI_THROUGH_CLIENT;
  through.name = "Midi Through";
  through.type = KERNEL_CLIENT;
  through.ports[0] = {"Midi Through Port-0",
                      SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_READ |
                          SNDRV_SEQ_PORT_CAP_SUBS_WRITE,
                      SNDRV_SEQ_PORT_TYPE_MIDI_GENERIC | SNDRV_SEQ_PORT_TYPE_SOFTWARE | SNDRV_SEQ_PORT_TYPE_PORT, 16};
  s.clients[MIDI_THROUGH_CLIENT] = through;
  s.instruments.resize(specs.size());
  int nextUser = FIRST_USER_CLIENT;
  for (size_t i = 0; i < specs.size(); ++i) {
    Instrument& inst = s.instruments[i];
    inst.spec = specs[i];
    openInstrumentPty(inst);
    // Software instruments were started before the program: they hold the
    // first user numbers.
    s.addInstrumentClient(i, inst.spec.card >= 0 ? kernelClientNumber(inst.spec.card) : nextUser++);
  }
  s.bridge = std::thread(&State::bridgeLoop, &s);
}

SeqBed::~SeqBed() {
  State& s = *state_;
  s.stopping = true;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(s.wakeFd, &one, sizeof one);
  if (s.bridge.joinable()) s.bridge.join();
  if (s.bed != nullptr) g_object_unref(s.bed);
  if (s.handler != nullptr) g_object_unref(s.handler);
  {
    std::lock_guard lock(s.mutex);
    for (auto& [who, number] : s.users) g_object_unref(who);
    s.users.clear();
    for (Instrument& inst : s.instruments) closeInstrumentPty(inst);
    if (s.doorbellSlave >= 0) ::close(s.doorbellSlave);
    s.doorbellSlave = -1;
  }
  if (s.wakeFd >= 0) ::close(s.wakeFd);
  std::error_code ec;
  if (s.ownBed && !s.root.empty()) std::filesystem::remove_all(s.root, ec);
}

std::vector<std::string> SeqBed::environment() const {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {std::string("LD_PRELOAD=") + PELLORIN_UMOCKDEV_PRELOAD, "UMOCKDEV_DIR=" + state_->root,
          std::string("ASAN_OPTIONS=") + (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
              "verify_asan_link_order=0"};
}

std::string SeqBed::address(size_t client) const {
  std::lock_guard lock(state_->mutex);
  return std::to_string(state_->instruments.at(client).number) + ":0";
}

int SeqBed::masterFd(size_t client) const {
  std::lock_guard lock(state_->mutex);
  return state_->instruments.at(client).master;
}

std::string SeqBed::slavePath(size_t client) const {
  std::lock_guard lock(state_->mutex);
  return state_->instruments.at(client).slavePath;
}

void SeqBed::removeClient(size_t client) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  Instrument& inst = s.instruments.at(client);
  if (!inst.present) return;
  inst.present = false;
  inst.toInstrument.clear();
  s.clientExit(inst.number);
}

void SeqBed::addClientAgain(size_t client) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  Instrument& inst = s.instruments.at(client);
  if (inst.present) return;
  closeInstrumentPty(inst);
  openInstrumentPty(inst);
  // A USB interface plugged in again comes as the next card: the kernel
  // gives its client the number of that card (seq_clientmgr.c).
  int number = inst.number + (inst.spec.card >= 0 ? CLIENTS_PER_CARD : 1);
  while (s.clients.count(number) != 0) ++number;
  s.addInstrumentClient(client, number);
}

bool SeqBed::connectToPortNamed(size_t client, const std::string& portName) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  const Instrument& inst = s.instruments.at(client);
  if (!inst.present) return false;
  for (const auto& [number, c] : s.clients) {
    if (c.type != USER_CLIENT || c.instrument >= 0) continue;
    for (const auto& [p, port] : c.ports) {
      if (port.name != portName) continue;
      const snd_seq_addr theirs = {static_cast<unsigned char>(number), static_cast<unsigned char>(p)};
      const snd_seq_addr ours = {static_cast<unsigned char>(inst.number), 0};
      for (const Subscription& sub : {Subscription{ours, theirs}, Subscription{theirs, ours}}) {
        s.subscriptions.push_back(sub);
        s.notifySubscription(SNDRV_SEQ_EVENT_PORT_SUBSCRIBED, sub);
      }
      return true;
    }
  }
  return false;
}

SeqActivity SeqBed::activity() const {
  std::lock_guard lock(state_->mutex);
  return state_->activity;
}

}  // namespace emu
