// MIDI port backend for the ALSA sequencer (snd_seq_*): a port of another
// client ("20:0"), subscribed both ways it offers, or a virtual port of
// our own that other programs connect to. Bytes become events and events
// bytes through snd_midi_event_*; SysEx goes in events of at most
// SYSEX_CHUNK bytes and comes back whole and in order.
#include "platform/midi_backend.h"

#include "platform/alsa_quiet.h"
#include "platform/midi_port.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace {

// The name the program goes by among the sequencer's clients.
constexpr char CLIENT_NAME[] = "Pellorin";
// Bytes of SysEx in one outgoing event: what the kernel's own raw MIDI
// bridge (snd-seq-midi) uses, so no receiver meets larger events from us.
constexpr size_t SYSEX_CHUNK = 256;
// The kernel's largest pools (SNDRV_SEQ_MAX_CLIENT_EVENTS and
// SNDRV_SEQ_MAX_EVENTS): the input pool is where events wait while the
// reader is away (a file write); a full one drops events, which is how
// large dumps lose kilobytes. 2000 cells hold about 180 events of 256 bytes.
constexpr int INPUT_POOL_CELLS = 2000;
constexpr int OUTPUT_POOL_CELLS = 2000;
// libasound's buffers between us and the kernel: a read takes many events
// at once, and a write call's events queue up without a system call each.
constexpr size_t INPUT_BUFFER_BYTES = 64 * 1024;
constexpr size_t OUTPUT_BUFFER_BYTES = 64 * 1024;
// Room an event needs in the output buffer: its record plus its SysEx.
constexpr size_t EVENT_ROOM = sizeof(snd_seq_event_t) + SYSEX_CHUNK;
// An undefined status byte, put in place of input that the kernel dropped
// (its input fifo overflowed): the message the bytes belonged to is then
// skipped as broken instead of being taken whole.
constexpr uint8_t LOST_BYTES_MARK = 0xF4;
// The sequencer's face of a raw MIDI port numbers its ports
// device * RAWMIDI_PORTS_PER_DEVICE + subdevice (sound/core/seq/seq_midi.c).
constexpr int RAWMIDI_PORTS_PER_DEVICE = 32;

struct SeqDevice {
  snd_seq_t* seq = nullptr;
  int ownPort = -1;
  int client = -1;  // the other client; -1 for a virtual port
  int port = -1;
  std::string clientName;  // to know it again when it comes back
  bool canIn = false;
  bool canOut = false;
  // Its client or port has left: set by the reader, seen by writers.
  std::atomic<bool> gone{false};
  snd_midi_event_t* encoder = nullptr;
  snd_midi_event_t* decoder = nullptr;
  // Bytes the encoder holds that no event carries yet (a message not yet
  // whole): sent as they are when the output is drained.
  std::vector<uint8_t> held;
  // Bytes of events read that did not fit the caller's buffer.
  std::vector<uint8_t> pending;
  size_t pendingPos = 0;
  // Readable while input waits here or in libasound's buffer, where the
  // sequencer's own descriptor cannot see it.
  int readyFd = -1;
};

SeqDevice* asSeq(void* device) { return static_cast<SeqDevice*>(device); }

void freeDevice(SeqDevice* d) {
  if (d->encoder != nullptr) snd_midi_event_free(d->encoder);
  if (d->decoder != nullptr) snd_midi_event_free(d->decoder);
  if (d->seq != nullptr) snd_seq_close(d->seq);
  if (d->readyFd >= 0) close(d->readyFd);
  delete d;
}

bool offersInput(unsigned caps) {
  return (caps & SND_SEQ_PORT_CAP_READ) != 0 && (caps & SND_SEQ_PORT_CAP_SUBS_READ) != 0;
}
bool offersOutput(unsigned caps) {
  return (caps & SND_SEQ_PORT_CAP_WRITE) != 0 && (caps & SND_SEQ_PORT_CAP_SUBS_WRITE) != 0;
}

int openClient(snd_seq_t** seq) {
  quietAlsaMessages();
  int err = snd_seq_open(seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);
  if (err < 0) return err;
  snd_seq_set_client_name(*seq, CLIENT_NAME);
  return 0;
}

// Pools, buffers and the byte/event converters.
int prepare(SeqDevice* d) {
  int err = snd_seq_set_client_pool_input(d->seq, INPUT_POOL_CELLS);
  if (err == 0) err = snd_seq_set_client_pool_output(d->seq, OUTPUT_POOL_CELLS);
  if (err == 0) err = snd_seq_set_input_buffer_size(d->seq, INPUT_BUFFER_BYTES);
  if (err == 0) err = snd_seq_set_output_buffer_size(d->seq, OUTPUT_BUFFER_BYTES);
  if (err == 0) err = snd_midi_event_new(SYSEX_CHUNK, &d->encoder);
  if (err == 0) err = snd_midi_event_new(SYSEX_CHUNK, &d->decoder);
  if (err < 0) return err;
  // Every message with its status byte: the receive framer wants them so.
  snd_midi_event_no_status(d->decoder, 1);
  d->readyFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return d->readyFd < 0 ? -errno : 0;
}

int fail(SeqDevice* d, int err, const char* name, const char* what, char* why, size_t whySize) {
  snprintf(why, whySize, "%s: %s%s", name, what != nullptr ? what : snd_strerror(err),
           err == -ENOENT && what == nullptr ? " (no ALSA sequencer here)" : "");
  freeDevice(d);
  return err;
}

// "20:0" (the front end has resolved every other form).
bool parseAddress(const char* name, int* client, int* port) {
  char tail = 0;
  return sscanf(name, "%d:%d%c", client, port, &tail) == 2 && *client >= 0 && *port >= 0;
}

int seqOpen(const char* name, bool, void** device, char* why, size_t whySize) {
  SeqDevice* d = new (std::nothrow) SeqDevice;
  if (d == nullptr) {
    snprintf(why, whySize, "%s: %s", name, strerror(ENOMEM));
    return -ENOMEM;
  }
  const bool isVirtual = strncmp(name, MIDI_VIRTUAL_PREFIX, strlen(MIDI_VIRTUAL_PREFIX)) == 0;
  if (!isVirtual && !parseAddress(name, &d->client, &d->port)) {
    snprintf(why, whySize, "%s: not a sequencer port (client:port, as in 20:0)", name);
    delete d;
    return -EINVAL;
  }
  int err = openClient(&d->seq);
  if (err < 0) return fail(d, err, name, nullptr, why, whySize);
  err = prepare(d);
  if (err < 0) return fail(d, err, name, nullptr, why, whySize);
  const unsigned caps =
      SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ | SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
  const unsigned type = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION;
  if (isVirtual) {
    const char* portName = name + strlen(MIDI_VIRTUAL_PREFIX);
    if (portName[0] != '\0') snd_seq_set_client_name(d->seq, portName);
    d->ownPort = snd_seq_create_simple_port(d->seq, portName[0] != '\0' ? portName : CLIENT_NAME, caps, type);
    if (d->ownPort < 0) return fail(d, d->ownPort, name, nullptr, why, whySize);
    d->canIn = d->canOut = true;
    *device = d;
    return 0;
  }
  snd_seq_port_info_t* info;
  snd_seq_port_info_alloca(&info);
  snd_seq_client_info_t* clientInfo;
  snd_seq_client_info_alloca(&clientInfo);
  if (snd_seq_get_any_port_info(d->seq, d->client, d->port, info) < 0 ||
      snd_seq_get_any_client_info(d->seq, d->client, clientInfo) < 0)
    return fail(d, -ENODEV, name, "no such ALSA sequencer port (see /L)", why, whySize);
  d->clientName = snd_seq_client_info_get_name(clientInfo);
  const unsigned theirs = snd_seq_port_info_get_capability(info);
  d->canIn = offersInput(theirs);
  d->canOut = offersOutput(theirs);
  if (!d->canIn && !d->canOut)
    return fail(d, -EPERM, name, "this sequencer port takes no connection", why, whySize);
  d->ownPort = snd_seq_create_simple_port(d->seq, CLIENT_NAME, caps, type);
  if (d->ownPort < 0) return fail(d, d->ownPort, name, nullptr, why, whySize);
  // The announce port tells when the other client leaves.
  err = snd_seq_connect_from(d->seq, d->ownPort, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE);
  if (err == 0 && d->canIn) err = snd_seq_connect_from(d->seq, d->ownPort, d->client, d->port);
  if (err == 0 && d->canOut) err = snd_seq_connect_to(d->seq, d->ownPort, d->client, d->port);
  if (err < 0) return fail(d, err, name, nullptr, why, whySize);
  *device = d;
  return 0;
}

int seqWays(void* device) {
  SeqDevice* d = asSeq(device);
  return (d->canIn ? MIDI_WAY_IN : 0) | (d->canOut ? MIDI_WAY_OUT : 0);
}

int seqControl(void* device, unsigned function) {
  SeqDevice* d = asSeq(device);
  if (function == MIDI_CONTROL_RESET) {
    int err = snd_seq_drop_output(d->seq);
    if (err == 0) err = snd_seq_drop_input(d->seq);
    snd_midi_event_reset_encode(d->encoder);
    snd_midi_event_reset_decode(d->decoder);
    d->held.clear();
    d->pending.clear();
    d->pendingPos = 0;
    return err < 0 ? err : 0;
  }
  if (function == MIDI_CONTROL_BYTE_MODE) return 0;  // events carry bytes unchanged
  return -EINVAL;
}

int seqPollDescriptors(void* device, bool forInput, pollfd* fds, int room) {
  SeqDevice* d = asSeq(device);
  // Input is watched for the announcements too, even from a port that
  // only takes MIDI.
  if ((forInput ? !d->canIn && d->client < 0 : !d->canOut) || room < 2) return 0;
  int n = snd_seq_poll_descriptors(d->seq, fds, static_cast<unsigned>(room - 1), forInput ? POLLIN : POLLOUT);
  if (n < 0) n = 0;
  if (forInput) fds[n++] = {d->readyFd, POLLIN, 0};
  return n;
}

int seqPollRevents(void* device, bool forInput, pollfd* fds, int count) {
  SeqDevice* d = asSeq(device);
  if (count <= 0) return 0;
  int own = count;
  int extra = 0;
  if (forInput && fds[count - 1].fd == d->readyFd) {
    own = count - 1;
    if (fds[count - 1].revents & POLLIN) extra = POLLIN;
  }
  unsigned short revents = 0;
  if (own > 0) {
    int err = snd_seq_poll_descriptors_revents(d->seq, fds, static_cast<unsigned>(own), &revents);
    if (err < 0) return err;
  }
  return revents | extra;
}

// Whether an announcement says the other client or its port has left.
bool tellsLoss(const SeqDevice* d, const snd_seq_event_t* ev) {
  if (ev->type == SND_SEQ_EVENT_CLIENT_EXIT) return ev->data.addr.client == d->client;
  if (ev->type == SND_SEQ_EVENT_PORT_EXIT)
    return ev->data.addr.client == d->client && ev->data.addr.port == d->port;
  return false;
}

// The MIDI bytes an event carries, added to out.
void eventBytes(SeqDevice* d, const snd_seq_event_t* ev, std::vector<uint8_t>* out) {
  if (ev->type == SND_SEQ_EVENT_SYSEX) {
    const uint8_t* bytes = static_cast<const uint8_t*>(ev->data.ext.ptr);
    out->insert(out->end(), bytes, bytes + ev->data.ext.len);
    return;
  }
  unsigned char bytes[16];
  long n = snd_midi_event_decode(d->decoder, bytes, sizeof bytes, ev);
  if (n > 0) out->insert(out->end(), bytes, bytes + n);
}

void setReady(SeqDevice* d, bool ready) {
  uint64_t count = 1;
  // Full or empty counters are fine either way: only readability counts.
  [[maybe_unused]] ssize_t r = ready ? write(d->readyFd, &count, sizeof count) : read(d->readyFd, &count, sizeof count);
}

int seqRead(void* device, uint8_t* buffer, size_t room) {
  SeqDevice* d = asSeq(device);
  if (!d->canIn && d->client < 0) return -EAGAIN;
  // What the events read here carry, in order, before it goes out.
  std::vector<uint8_t>& pending = d->pending;
  if (d->pendingPos == pending.size()) {
    pending.clear();
    d->pendingPos = 0;
  }
  // Take events while they can be had at once and the caller has room.
  while (pending.size() - d->pendingPos < room && !d->gone) {
    snd_seq_event_t* ev = nullptr;
    int r = snd_seq_event_input(d->seq, &ev);
    if (r == -EAGAIN) break;
    if (r == -ENOSPC) {
      pending.push_back(LOST_BYTES_MARK);
      continue;
    }
    if (r < 0) {
      if (pending.size() > d->pendingPos) break;
      return r;
    }
    if (ev == nullptr) continue;
    if (ev->source.client == SND_SEQ_CLIENT_SYSTEM) {
      if (d->client >= 0 && tellsLoss(d, ev)) d->gone = true;
      continue;
    }
    eventBytes(d, ev, &pending);
  }
  const size_t n = std::min(room, pending.size() - d->pendingPos);
  if (n > 0) memcpy(buffer, pending.data() + d->pendingPos, n);  // an empty vector's data() may be null
  d->pendingPos += n;
  setReady(d, d->pendingPos < pending.size() || snd_seq_event_input_pending(d->seq, 0) > 0);
  if (n > 0) return static_cast<int>(n);
  return d->gone ? -ENODEV : -EAGAIN;
}

// MIDI's real-time bytes, which may come anywhere, even inside a message.
constexpr uint8_t MIDI_REALTIME_FIRST = 0xF8;

int sendEvent(SeqDevice* d, snd_seq_event_t* ev) {
  snd_seq_ev_set_source(ev, d->ownPort);
  snd_seq_ev_set_subs(ev);
  snd_seq_ev_set_direct(ev);
  return snd_seq_event_output_buffer(d->seq, ev);
}

// The bytes of a message that is not whole (a SysEx without its F7, a
// note without its velocity) go out as they are, in a SysEx event, which
// carries any bytes: a raw MIDI port's face writes them unchanged. So
// every byte counted as sent is sent.
int sendHeld(SeqDevice* d) {
  if (d->held.empty()) return 0;
  const size_t bufferSize = snd_seq_get_output_buffer_size(d->seq);
  if (bufferSize - static_cast<size_t>(snd_seq_event_output_pending(d->seq)) < EVENT_ROOM) return -EAGAIN;
  snd_seq_event_t ev;
  snd_seq_ev_clear(&ev);
  snd_seq_ev_set_sysex(&ev, static_cast<unsigned>(d->held.size()), d->held.data());
  int r = sendEvent(d, &ev);
  if (r < 0) return r;
  d->held.clear();
  snd_midi_event_reset_encode(d->encoder);
  return 0;
}

int seqWrite(void* device, const uint8_t* bytes, size_t n) {
  SeqDevice* d = asSeq(device);
  if (!d->canOut) return -EBADF;
  if (d->gone) return -ENODEV;
  const size_t bufferSize = snd_seq_get_output_buffer_size(d->seq);
  size_t done = 0;
  while (done < n) {
    // Only bytes whose event has room are taken, so none is lost.
    if (bufferSize - static_cast<size_t>(snd_seq_event_output_pending(d->seq)) < EVENT_ROOM) {
      int r = snd_seq_drain_output(d->seq);
      if (r < 0 && r != -EAGAIN) return done > 0 ? static_cast<int>(done) : r;
      if (bufferSize - static_cast<size_t>(snd_seq_event_output_pending(d->seq)) < EVENT_ROOM) break;
    }
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    long used = snd_midi_event_encode(d->encoder, bytes + done, static_cast<long>(n - done), &ev);
    if (used <= 0) return done > 0 ? static_cast<int>(done) : (used < 0 ? static_cast<int>(used) : -EIO);
    const uint8_t last = bytes[done + static_cast<size_t>(used) - 1];
    d->held.insert(d->held.end(), bytes + done, bytes + done + used);
    done += static_cast<size_t>(used);
    if (ev.type == SND_SEQ_EVENT_NONE) continue;
    // A real-time byte makes its own event and leaves the held bytes held.
    if (last >= MIDI_REALTIME_FIRST) d->held.pop_back();
    else d->held.clear();
    int r = sendEvent(d, &ev);
    if (r < 0) return r;
  }
  int r = snd_seq_drain_output(d->seq);
  if (r < 0 && r != -EAGAIN && done == 0) return r;
  return done > 0 ? static_cast<int>(done) : -EAGAIN;
}

// What is still on its way: bytes in libasound's buffer, then events the
// sequencer holds for us. snd_seq_sync_output_queue waits for the latter
// without end; the front end waits itself, so this asks the pool as that
// call does and returns at once.
int seqOutputPending(void* device) {
  SeqDevice* d = asSeq(device);
  if (!d->canOut) return 0;
  int r = sendHeld(d);
  if (r == -EAGAIN) r = 0;  // room comes as the buffer drains
  if (r < 0) return r;
  if (!d->held.empty()) return static_cast<int>(d->held.size());
  r = snd_seq_drain_output(d->seq);
  if (r < 0 && r != -EAGAIN) return r;
  int buffered = snd_seq_event_output_pending(d->seq);
  if (buffered > 0) return buffered;
  snd_seq_client_pool_t* pool;
  snd_seq_client_pool_alloca(&pool);
  r = snd_seq_get_client_pool(d->seq, pool);
  if (r < 0) return r;
  const size_t size = snd_seq_client_pool_get_output_pool(pool);
  const size_t free = snd_seq_client_pool_get_output_free(pool);
  return free >= size ? 0 : static_cast<int>(size - free);
}

void seqClose(void* device) { freeDevice(asSeq(device)); }

// The raw MIDI port a kernel client's port stands for, or empty.
std::string rawFace(snd_seq_client_info_t* client, snd_seq_port_info_t* port) {
  const int card = snd_seq_client_info_get_card(client);
  const unsigned type = snd_seq_port_info_get_type(port);
  if (card < 0 || snd_seq_client_info_get_type(client) != SND_SEQ_KERNEL_CLIENT ||
      (type & SND_SEQ_PORT_TYPE_MIDI_GENERIC) == 0)
    return {};
  const int number = snd_seq_port_info_get_port(port);
  return "hw:" + std::to_string(card) + "," + std::to_string(number / RAWMIDI_PORTS_PER_DEVICE) + "," +
         std::to_string(number % RAWMIDI_PORTS_PER_DEVICE);
}

int seqList(std::vector<MidiPortEntry>* ports) {
  snd_seq_t* seq = nullptr;
  if (openClient(&seq) < 0) return 0;
  const int self = snd_seq_client_id(seq);
  snd_seq_client_info_t* client;
  snd_seq_client_info_alloca(&client);
  snd_seq_port_info_t* port;
  snd_seq_port_info_alloca(&port);
  int count = 0;
  snd_seq_client_info_set_client(client, -1);
  while (snd_seq_query_next_client(seq, client) == 0) {
    const int number = snd_seq_client_info_get_client(client);
    if (number == SND_SEQ_CLIENT_SYSTEM || number == self) continue;
    snd_seq_port_info_set_client(port, number);
    snd_seq_port_info_set_port(port, -1);
    while (snd_seq_query_next_port(seq, port) == 0) {
      const unsigned caps = snd_seq_port_info_get_capability(port);
      if ((caps & SND_SEQ_PORT_CAP_NO_EXPORT) != 0 || (!offersInput(caps) && !offersOutput(caps))) continue;
      MidiPortEntry entry;
      entry.kind = MIDI_KIND_SEQUENCER;
      entry.option = std::to_string(number) + ":" + std::to_string(snd_seq_port_info_get_port(port));
      entry.owner = snd_seq_client_info_get_name(client);
      entry.portName = snd_seq_port_info_get_name(port);
      entry.input = offersInput(caps);
      entry.output = offersOutput(caps);
      entry.faceOf = rawFace(client, port);
      ports->push_back(std::move(entry));
      ++count;
    }
  }
  snd_seq_close(seq);
  return count;
}

// Once its client has left, the port is looked for by the client's name
// and the port's number: a device plugged in again may get a new client
// number.
std::string seqLookAgainName(void* device) {
  SeqDevice* d = asSeq(device);
  if (d->client < 0 || d->clientName.empty()) return {};
  return std::string(MIDI_SEQUENCER_PREFIX) + d->clientName + ":" + std::to_string(d->port);
}

}  // namespace

const MidiBackend seqMidiBackend = {
    "ALSA sequencer", MIDI_KIND_SEQUENCER, seqOpen,   seqWays,          seqControl, seqPollDescriptors,
    seqPollRevents,   seqRead,             seqWrite,  seqOutputPending, seqClose,   seqList,
    seqLookAgainName,
};
