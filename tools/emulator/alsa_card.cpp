// The umockdev test bed and the ioctl handler behind AlsaBed. Structures
// and request numbers come from the kernel's <sound/asound.h>, so they are
// right for the machine the tests run on.
#include "emulator/alsa_card.h"

#include "emulator/pty.h"

#include <dirent.h>
#include <fcntl.h>
#include <sound/asound.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <umockdev.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#ifndef PELLORIN_UMOCKDEV_PRELOAD
// The same name serves the check in alsaEmulationAvailable() and LD_PRELOAD in environment(), so
// the library looked for is the one loaded.
#define PELLORIN_UMOCKDEV_PRELOAD "libumockdev-preload.so.0"
#endif

namespace emu {

namespace {

// What a raw MIDI port's buffer holds unless the program sets another
// size; the kernel's default.
constexpr size_t kDefaultBufferSize = 4096;

// One raw MIDI port, played by a pseudo-terminal: the program under test opens the slave side
// through the node, and the test plays the instrument on the master side.
struct PortState {
  AlsaPortSpec spec;
  std::string node;   // "/dev/snd/midiC0D0"
  int master = -1;    // owned by the test bed, or by us once the card came back
  bool ownMaster = false;
  int slave = -1;     // ours: counts and flushes what waits in the pty
  std::string slavePath;
  // The stream constants of the kernel header are the indexes: output is 0, input is 1.
  size_t bufferSize[2] = {kDefaultBufferSize, kDefaultBufferSize};  // by stream
  bool outputStuck = false;
  // Called with the bed's mutex held, so it must not call back into a method of the bed that locks
  // it.
  std::function<size_t()> outputHeld;  // what the instrument has not taken yet
  AlsaPortActivity activity;
};

struct CardState {
  AlsaCardSpec spec;
  std::string controlNode;  // "/dev/snd/controlC0"
  std::vector<PortState> ports;
  // Makes a second removal, or a return without a removal, do nothing.
  bool removed = false;
};

// Where a removed card's control node waits to come back.
std::string parkedPath(const std::string& root, const std::string& node) {
  // "/dev/snd/controlC0" becomes "/dev/snd/.controlC0.unplugged" under the root. It stays in the
  // same directory, so parking and bringing back are plain renames.
  const std::filesystem::path path(root + node);
  return (path.parent_path() / ("." + path.filename().string() + ".unplugged")).string();
}

// Fixed-size C string fields of the ALSA structures: cut to fit, NUL-ended.
template <size_t N>
void putName(unsigned char (&field)[N], const std::string& text) {
  // The zero fill supplies the ending NUL, since at most N - 1 characters are copied: a
  // 20-character text in a 16-byte field keeps 15.
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

}  // namespace

// Lives on the heap behind state_, so the address handed to the ioctl handler stays the same for
// the bed's whole life. The mutex guards the cards and their ports; requests and the test's calls
// both take it.
struct AlsaBed::State {
  UMockdevTestbed* bed = nullptr;
  UMockdevIoctlBase* handler = nullptr;
  std::string root;
  // Kept apart from the card states because cards() hands out a reference without locking: this
  // list is left alone once the constructor has filled it.
  std::vector<AlsaCardSpec> specs;
  mutable std::mutex mutex;  // the handler's thread against the test's
  std::vector<CardState> cards;

  // Returns 0, or -1 with the errno value in *err, as an ioctl would; onIoctl passes both on to
  // the program.
  long answer(const std::string& node, unsigned long request, UMockdevIoctlData* arg, int* err);
  long answerControl(CardState& card, size_t cardNumber, unsigned long request, UMockdevIoctlData* arg,
                     int* err);
  long answerPort(CardState& card, size_t cardNumber, PortState& port, size_t device, unsigned long request,
                  UMockdevIoctlData* arg, int* err);
};

namespace {

// Clears the whole structure first, so device and stream come in by value: callers read them from
// the very structure that is wiped here.
void fillRawmidiInfo(snd_rawmidi_info* info, size_t card, size_t device, int stream, const std::string& cardId,
                     const AlsaPortSpec& port) {
  std::memset(info, 0, sizeof *info);
  info->device = static_cast<unsigned>(device);
  info->subdevice = 0;
  info->stream = stream;
  info->card = static_cast<int>(card);
  // The duplex flag is set on top of the two direction flags, for a port that has both.
  info->flags = (port.output ? SNDRV_RAWMIDI_INFO_OUTPUT : 0) | (port.input ? SNDRV_RAWMIDI_INFO_INPUT : 0) |
                (port.input && port.output ? SNDRV_RAWMIDI_INFO_DUPLEX : 0);
  putName(info->id, cardId);
  putName(info->name, port.name);
  putName(info->subname, port.name);
  info->subdevices_count = 1;
  info->subdevices_avail = 1;
}

// A stream number that is neither input nor output counts as absent, like a direction the port
// lacks.
bool streamExists(const AlsaPortSpec& port, int stream) {
  return stream == SNDRV_RAWMIDI_STREAM_INPUT ? port.input : stream == SNDRV_RAWMIDI_STREAM_OUTPUT && port.output;
}

// Copies the caller's structure in, lets change() edit it, and hands it back.
template <typename T, typename Change>
bool exchange(UMockdevIoctlData* arg, Change change) {
  // False means the argument could not be read, which the callers turn into EFAULT. A change()
  // that returns false is no failure: the caller's memory is just not written back.
  GError* error = nullptr;
  UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(T), &error);
  if (data == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  // Fewer bytes than the structure holds may arrive; the rest then stays zero.
  T value{};
  std::memcpy(&value, data->data, std::min(sizeof value, static_cast<size_t>(data->data_len)));
  const bool keep = change(value);
  if (keep) umockdev_ioctl_data_update(data, 0, reinterpret_cast<guint8*>(&value), sizeof value);
  g_object_unref(data);
  return true;
}

// How other processes hold the port: the kernel allows one opener per
// direction and none for a direction the port lacks. The test bed cannot
// see opens, so the first request after one (PVERSION) looks at every open
// descriptor of the slave side through /proc.
struct Openers {
  // Counts descriptors, not processes: one opened for reading and writing adds to both numbers.
  int readers = 0;
  int writers = 0;
};

// Walks /proc/<pid>/fd for links to the slave and reads each one's access mode from fdinfo.
// Processes and descriptors that vanish or can't be read on the way are passed over, so the result
// is what could be seen at that moment.
Openers countOpeners(const std::string& slavePath) {
  Openers openers;
  const pid_t self = getpid();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return openers;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Names that aren't numbers, such as "self", stop strtol before their end. Our own process is
    // left out because port.slave is open for both directions and would look like a second reader
    // and writer.
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    const std::string fdDir = std::string("/proc/") + entry->d_name + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (fds == nullptr) continue;  // gone, or not ours to look at
    while (dirent* fd = readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      char target[256];
      const ssize_t n = readlinkat(dirfd(fds), fd->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      // readlinkat writes no NUL; the size passed above keeps a byte free for it.
      target[n] = '\0';
      if (slavePath != target) continue;
      const std::string info = std::string("/proc/") + entry->d_name + "/fdinfo/" + fd->d_name;
      FILE* f = std::fopen(info.c_str(), "r");
      if (f == nullptr) continue;
      char line[128];
      while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long flags = 0;
        // fdinfo gives the flags in octal: "flags: 0100002" masked with O_ACCMODE leaves 2,
        // O_RDWR, and counts as a reader and a writer. The mode is compared, not tested by bits,
        // because O_RDONLY is 0.
        if (std::sscanf(line, "flags: %lo", &flags) != 1) continue;
        const unsigned long mode = flags & O_ACCMODE;
        if (mode == O_RDONLY || mode == O_RDWR) ++openers.readers;
        if (mode == O_WRONLY || mode == O_RDWR) ++openers.writers;
        break;
      }
      std::fclose(f);
    }
    closedir(fds);
  }
  closedir(proc);
  return openers;
}

// A closed port (-1) or a failed query counts as an empty queue, so a status request for a removed
// card still gets a number.
size_t queuedFor(int fd, unsigned long request) {
  int n = 0;
  if (fd < 0 || ::ioctl(fd, request, &n) != 0 || n < 0) return 0;
  return static_cast<size_t>(n);
}

// Runs for each ioctl on an attached node. The request is completed here, also when it fails,
// because the program waits in its ioctl for the result; TRUE tells umockdev that it has been
// handled.
gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
  auto* state = static_cast<AlsaBed::State*>(data);
  int err = 0;
  const long result = state->answer(umockdev_ioctl_client_get_devnode(client),
                                    umockdev_ioctl_client_get_request(client),
                                    umockdev_ioctl_client_get_arg(client), &err);
  umockdev_ioctl_client_complete(client, result, err);
  return TRUE;
}

}  // namespace

// Finds the card or port by its node name. The lock is held until the answer is complete, so the
// references passed on stay valid while a test removes a card or the bed is torn down.
long AlsaBed::State::answer(const std::string& node, unsigned long request, UMockdevIoctlData* arg, int* err) {
  std::lock_guard lock(mutex);
  for (size_t c = 0; c < cards.size(); ++c) {
    CardState& card = cards[c];
    if (node == card.controlNode) return answerControl(card, c, request, arg, err);
    for (size_t d = 0; d < card.ports.size(); ++d)
      if (node == card.ports[d].node) return answerPort(card, c, card.ports[d], d, request, arg, err);
  }
  *err = ENOTTY;
  return -1;
}

// Answers what a card scan asks of the control node: the card's name, then its raw MIDI devices
// and what each direction offers.
long AlsaBed::State::answerControl(CardState& card, size_t cardNumber, unsigned long request,
                                   UMockdevIoctlData* arg, int* err) {
  bool ok = true;
  switch (request) {
    case SNDRV_CTL_IOCTL_PVERSION:
      ok = exchange<int>(arg, [](int& v) { v = SNDRV_CTL_VERSION; return true; });
      break;
    case SNDRV_CTL_IOCTL_CARD_INFO:
      ok = exchange<snd_ctl_card_info>(arg, [&](snd_ctl_card_info& info) {
        std::memset(&info, 0, sizeof info);
        info.card = static_cast<int>(cardNumber);
        putName(info.id, card.spec.id);
        putName(info.driver, "USB-Audio");
        putName(info.name, card.spec.name);
        putName(info.longname, card.spec.name + " (emulated)");
        return true;
      });
      break;
    case SNDRV_CTL_IOCTL_RAWMIDI_NEXT_DEVICE:
      ok = exchange<int>(arg, [&](int& device) {
        // The caller starts with -1 and passes back each answer. With two ports it gets 0, then 1,
        // then -1, which ends the walk.
        const int next = device < 0 ? 0 : device + 1;
        device = next < static_cast<int>(card.ports.size()) ? next : -1;
        return true;
      });
      break;
    case SNDRV_CTL_IOCTL_RAWMIDI_INFO: {
      // Tells two failures apart: an argument that can't be read gives EFAULT below, a device or
      // direction that doesn't exist gives ENXIO here.
      bool found = false;
      ok = exchange<snd_rawmidi_info>(arg, [&](snd_rawmidi_info& info) {
        // The device number comes from the program, so it is checked before it is used as an
        // index.
        if (info.device >= card.ports.size() || info.subdevice != 0) return false;
        const AlsaPortSpec& port = card.ports[info.device].spec;
        if (!streamExists(port, info.stream)) return false;
        fillRawmidiInfo(&info, cardNumber, info.device, info.stream, card.spec.id, port);
        found = true;
        return true;
      });
      if (ok && !found) {
        *err = ENXIO;
        return -1;
      }
      break;
    }
    // Accepted without being stored: each port has a single subdevice, so there is nothing to
    // choose.
    case SNDRV_CTL_IOCTL_RAWMIDI_PREFER_SUBDEVICE:
      break;
    default:
      *err = ENOTTY;
      return -1;
  }
  if (!ok) {
    *err = EFAULT;
    return -1;
  }
  return 0;
}

// Answers for an open port. Byte counts are taken from the pseudo-terminal's own queues, while
// buffer sizes and activity counts live in the port's state.
long AlsaBed::State::answerPort(CardState& card, size_t cardNumber, PortState& port, size_t device,
                                unsigned long request, UMockdevIoctlData* arg, int* err) {
  bool ok = true;
  switch (request) {
    case SNDRV_RAWMIDI_IOCTL_PVERSION: {
      // The first request after an open: the kernel's open-time checks.
      const Openers openers = countOpeners(port.slavePath);
      // Comes before the busy check, so a direction the port lacks gives ENXIO however many have
      // it open.
      if ((openers.readers > 0 && !port.spec.input) || (openers.writers > 0 && !port.spec.output)) {
        *err = ENXIO;
        return -1;
      }
      // The asking program's own descriptor is among those counted, so one reader and one writer
      // are fine and a second of either is refused.
      if (openers.readers > 1 || openers.writers > 1) {
        *err = EBUSY;
        return -1;
      }
      ok = exchange<int>(arg, [](int& v) { v = SNDRV_RAWMIDI_VERSION; return true; });
      break;
    }
    case SNDRV_RAWMIDI_IOCTL_USER_PVERSION:
      break;
    case SNDRV_RAWMIDI_IOCTL_INFO: {
      bool found = false;
      ok = exchange<snd_rawmidi_info>(arg, [&](snd_rawmidi_info& info) {
        if (!streamExists(port.spec, info.stream)) return false;
        fillRawmidiInfo(&info, cardNumber, device, info.stream, card.spec.id, port.spec);
        found = true;
        return true;
      });
      if (ok && !found) {
        *err = ENXIO;
        return -1;
      }
      break;
    }
    case SNDRV_RAWMIDI_IOCTL_PARAMS:
      // Keeps the buffer size for the output status below. The stream is checked first because it
      // indexes bufferSize; nothing is written back to the caller.
      ok = exchange<snd_rawmidi_params>(arg, [&](snd_rawmidi_params& params) {
        if (params.stream == SNDRV_RAWMIDI_STREAM_INPUT || params.stream == SNDRV_RAWMIDI_STREAM_OUTPUT)
          port.bufferSize[params.stream] = params.buffer_size;
        return false;
      });
      break;
    case SNDRV_RAWMIDI_IOCTL_STATUS:
      ok = exchange<snd_rawmidi_status>(arg, [&](snd_rawmidi_status& status) {
        if (status.stream == SNDRV_RAWMIDI_STREAM_INPUT) {
          status.avail = queuedFor(port.slave, FIONREAD);
        } else {
          ++port.activity.outputStatusQueries;
          const size_t size = port.bufferSize[SNDRV_RAWMIDI_STREAM_OUTPUT];
          // Free room is the buffer size less what waits in the pty and what the instrument holds:
          // 4096 with 100 and 50 waiting gives 3946. A stuck output counts as full and gives 0,
          // and more waiting than the size also gives 0 instead of wrapping round.
          size_t queued = port.outputStuck ? size : queuedFor(port.slave, TIOCOUTQ);
          if (!port.outputStuck && port.outputHeld) queued += port.outputHeld();
          status.avail = queued < size ? size - queued : 0;
        }
        status.xruns = 0;
        return true;
      });
      break;
    case SNDRV_RAWMIDI_IOCTL_DROP:
      ok = exchange<int>(arg, [&](int& stream) {
        if (stream == SNDRV_RAWMIDI_STREAM_INPUT) {
          ++port.activity.dropsIn;
          // Counted before the flush, which empties the queue and would leave nothing to count.
          port.activity.droppedToProgram += queuedFor(port.slave, FIONREAD);
          ::tcflush(port.slave, TCIFLUSH);
        } else {
          ++port.activity.dropsOut;
          ::tcflush(port.slave, TCOFLUSH);
        }
        return false;
      });
      break;
    // Returns at once without waiting for the output to empty; the test sees only that it was
    // asked.
    case SNDRV_RAWMIDI_IOCTL_DRAIN:
      ++port.activity.drains;
      break;
    default:
      *err = ENOTTY;
      return -1;
  }
  if (!ok) {
    *err = EFAULT;
    return -1;
  }
  return 0;
}

AlsaCardSpec defaultAlsaCard() { return {"UMONE", "UM-ONE", {{"UM-ONE MIDI 1"}}}; }

// The reason is written only on failure, and a caller that doesn't want it may pass null.
bool alsaEmulationAvailable(std::string* why) {
  if (::access(PELLORIN_UMOCKDEV_PRELOAD, R_OK) != 0) {
    if (why != nullptr) *why = std::string("umockdev's preload library ") + PELLORIN_UMOCKDEV_PRELOAD + " is missing";
    return false;
  }
  return true;
}

// Builds the bed in the order umockdev needs: the handler first, then for each card its device,
// its control node and its ports, each node attached to the handler once it exists. Any step that
// fails throws with the name of what it was working on.
AlsaBed::AlsaBed(std::vector<AlsaCardSpec> cards) : state_(std::make_unique<State>()) {
  std::string why;
  if (!alsaEmulationAvailable(&why)) throw std::runtime_error(why);
  State& s = *state_;
  s.specs = std::move(cards);
  s.bed = umockdev_testbed_new();
  // The string belongs to the caller, so it is copied and freed.
  gchar* root = umockdev_testbed_get_root_dir(s.bed);
  s.root = root;
  g_free(root);
  // umockdev 0.17 gives every failed open of a /dev path a slot of a
  // 50-entry table through this default handler, so one card scan (62
  // failed probes) would abort the program. Without it those opens just fail.
  std::filesystem::remove(s.root + "/ioctl/_default");
  s.handler = umockdev_ioctl_base_new();
  g_signal_connect(s.handler, "handle-ioctl", G_CALLBACK(onIoctl), &s);

  // Takes over the GError: the message is copied before the error is freed. It always throws, so
  // the lines after a call can rely on the step having worked.
  auto fail = [&](const std::string& what, GError* error) {
    std::string text = what + (error != nullptr ? std::string(": ") + error->message : "");
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error(text);
  };
  // Sized before the loop, as the ports are below, so the references taken while filling them are
  // not moved by a growing vector.
  s.cards.resize(s.specs.size());
  for (size_t c = 0; c < s.specs.size(); ++c) {
    CardState& card = s.cards[c];
    card.spec = s.specs[c];
    const std::string n = std::to_string(c);
    const std::string cardPath = "/devices/virtual/sound/card" + n;
    // umockdev's device description: P is the device's path, E a property and A a sysfs attribute.
    // The nodes below use the card's path as their parent, so the card is added first.
    std::string text = "P: " + cardPath + "\nE: SUBSYSTEM=sound\nA: number=" + n + "\nA: id=" + card.spec.id + "\n";
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(s.bed, text.c_str(), &error)) fail("card " + n, error);
    card.controlNode = "/dev/snd/controlC" + n;
    // A plain file: the handler answers its ioctls.
    text = "P: " + cardPath + "/controlC" + n + "\nN: snd/controlC" + n + "=00\nE: SUBSYSTEM=sound\n";
    if (!umockdev_testbed_add_from_string(s.bed, text.c_str(), &error)) fail(card.controlNode, error);
    if (!umockdev_testbed_attach_ioctl(s.bed, card.controlNode.c_str(), s.handler, &error))
      fail(card.controlNode, error);
    card.ports.resize(card.spec.ports.size());
    for (size_t d = 0; d < card.ports.size(); ++d) {
      PortState& port = card.ports[d];
      port.spec = card.spec.ports[d];
      const std::string name = "midiC" + n + "D" + std::to_string(d);
      port.node = "/dev/snd/" + name;
      // No contents: umockdev makes the node a pseudo-terminal.
      text = "P: " + cardPath + "/" + name + "\nN: snd/" + name + "\nE: SUBSYSTEM=sound\n";
      if (!umockdev_testbed_add_from_string(s.bed, text.c_str(), &error)) fail(port.node, error);
      if (!umockdev_testbed_attach_ioctl(s.bed, port.node.c_str(), s.handler, &error)) fail(port.node, error);
      port.master = umockdev_testbed_get_dev_fd(s.bed, port.node.c_str());
      std::error_code ec;
      // The node under the root is a link to the pty's slave. Its target is kept because /proc
      // shows open descriptors under that path, and countOpeners compares with it.
      port.slavePath = std::filesystem::read_symlink(s.root + port.node, ec).string();
      if (port.master < 0 || ec) fail(port.node + ": no pseudo-terminal", nullptr);
      // Besides counting, this keeps the slave side open when the program closes its own: without
      // any opening left, reads on the master would fail with EIO. O_NOCTTY keeps the pty from
      // becoming our controlling terminal.
      port.slave = ::open(port.slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (port.slave < 0) fail(port.slavePath + ": " + std::strerror(errno), nullptr);
    }
  }
}

AlsaBed::~AlsaBed() {
  State& s = *state_;
  if (s.bed != nullptr) g_object_unref(s.bed);
  if (s.handler != nullptr) g_object_unref(s.handler);
  {
    // Under the handler's lock: a request still being answered on the
    // test bed's thread finishes first, and a later one finds no card.
    std::lock_guard lock(s.mutex);
    for (CardState& card : s.cards)
      for (PortState& port : card.ports) {
        if (port.slave >= 0) ::close(port.slave);
        // Masters made by addCardAgain are closed here; umockdev's own are left to it.
        if (port.ownMaster && port.master >= 0) ::close(port.master);
      }
    s.cards.clear();
  }
  // umockdev leaves its directory behind.
  std::error_code ec;
  // The error code keeps a failed removal from throwing out of the destructor.
  if (!s.root.empty()) std::filesystem::remove_all(s.root, ec);
}

// Variables for the program under test, not for this process. Sanitizer options already set are
// kept and the new one is added last: "detect_leaks=0" becomes
// "detect_leaks=0:verify_asan_link_order=0".
std::vector<std::string> AlsaBed::environment() const {
  // The preload library comes before a sanitizer's run-time library,
  // which then must not insist on being first.
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {std::string("LD_PRELOAD=") + PELLORIN_UMOCKDEV_PRELOAD, "UMOCKDEV_DIR=" + state_->root,
          std::string("ASAN_OPTIONS=") + (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
              "verify_asan_link_order=0"};
}

const std::vector<AlsaCardSpec>& AlsaBed::cards() const { return state_->specs; }

UMockdevTestbed* AlsaBed::testbed() const { return state_->bed; }

// Card 0, port 0 gives "hw:0,0,0"; the last number is the subdevice, of which each port has just
// one.
std::string AlsaBed::deviceName(size_t card, size_t port) {
  return "hw:" + std::to_string(card) + "," + std::to_string(port) + ",0";
}

// Gives -1 while the card is removed, and another descriptor once it is back, so a test must ask
// again after addCardAgain. An unknown card or port throws std::out_of_range.
int AlsaBed::masterFd(size_t card, size_t port) const {
  std::lock_guard lock(state_->mutex);
  return state_->cards.at(card).ports.at(port).master;
}

// The path changes too when the card comes back, as its ports get new pseudo-terminals.
std::string AlsaBed::slavePath(size_t card, size_t port) const {
  std::lock_guard lock(state_->mutex);
  return state_->cards.at(card).ports.at(port).slavePath;
}

// Unplugs a card under a running program: its nodes disappear, and closing the masters hangs up
// the slaves the program has open.
void AlsaBed::removeCard(size_t cardNumber) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  CardState& card = s.cards.at(cardNumber);
  if (card.removed) return;
  card.removed = true;
  std::error_code ec;
  std::filesystem::rename(s.root + card.controlNode, parkedPath(s.root, card.controlNode), ec);
  if (ec) throw std::system_error(ec, card.controlNode);
  for (PortState& port : card.ports) {
    std::filesystem::remove(s.root + port.node, ec);
    if (port.slave >= 0) ::close(port.slave);
    port.slave = -1;
    if (port.ownMaster) {
      ::close(port.master);
    } else {
      // umockdev closes its master when it goes: the number stays taken,
      // by /dev/null, so that close hits nothing of anyone else's.
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      // dup3 closes the old master and puts /dev/null on its number in one step, so no other
      // thread can be given that number in between.
      if (null < 0 || ::dup3(null, port.master, O_CLOEXEC) < 0)
        throw std::system_error(errno, std::generic_category(), "closing " + port.node);
      ::close(null);
    }
    port.master = -1;
    port.ownMaster = false;
  }
}

// Plugs the card back in with new pseudo-terminals under the old node names, by which answer()
// still finds the ports. Descriptors the program kept from before stay hung up; it has to open the
// port again. Activity counts and a stuck output carry over.
void AlsaBed::addCardAgain(size_t cardNumber) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  CardState& card = s.cards.at(cardNumber);
  if (!card.removed) return;
  auto fail = [](const std::string& what) { throw std::system_error(errno, std::generic_category(), what); };
  for (PortState& port : card.ports) {
    port.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (port.master < 0) fail("posix_openpt");
    port.ownMaster = true;
    char name[256];
    if (::grantpt(port.master) != 0 || ::unlockpt(port.master) != 0 || ::ptsname_r(port.master, name, sizeof name) != 0)
      fail("pty for " + port.node);
    port.slavePath = name;
    port.slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (port.slave < 0) fail(port.slavePath);
    // As umockdev makes its ports: bytes pass as they are.
    makeRaw(port.slave);
    // A size the program set before the removal is forgotten, as it would be for a newly plugged
    // card.
    port.bufferSize[0] = port.bufferSize[1] = kDefaultBufferSize;
    std::error_code ec;
    std::filesystem::create_symlink(port.slavePath, s.root + port.node, ec);
    if (ec) throw std::system_error(ec, port.node);
  }
  std::error_code ec;
  // The control node comes back last, so a scan that finds the card finds its ports in place.
  std::filesystem::rename(parkedPath(s.root, card.controlNode), s.root + card.controlNode, ec);
  if (ec) throw std::system_error(ec, card.controlNode);
  card.removed = false;
}

// While set, status requests report no free room, whatever the pty really holds; clearing it
// brings the true count back.
void AlsaBed::setOutputStuck(size_t card, size_t port, bool stuck) {
  std::lock_guard lock(state_->mutex);
  state_->cards.at(card).ports.at(port).outputStuck = stuck;
}

// An unknown card or port is ignored here, where the other calls throw. An empty function takes
// the extra count away again.
void AlsaBed::setOutputHeld(size_t card, size_t port, std::function<size_t()> held) {
  std::lock_guard lock(state_->mutex);
  if (card < state_->cards.size() && port < state_->cards[card].ports.size())
    state_->cards[card].ports[port].outputHeld = std::move(held);
}

// Returns a copy made under the lock, so the counts belong together and don't change while the
// test looks at them.
AlsaPortActivity AlsaBed::activity(size_t card, size_t port) const {
  std::lock_guard lock(state_->mutex);
  return state_->cards.at(card).ports.at(port).activity;
}

}  // namespace emu
