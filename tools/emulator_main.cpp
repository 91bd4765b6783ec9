// pellorin-emu: plays a MIDI instrument on a pseudo-terminal, so pellorin
// can be tried and tested without hardware. The first line on standard
// output is the port path (with --alsa: the ALSA name, then the
// environment pellorin needs); everything else goes to standard error.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emulator/instrument.h"

namespace {

using namespace std::chrono_literals;

// The text is what --help prints and nothing checks it against the code. Options holds the
// defaults it quotes, and parse() enforces the ranges and role limits, so a change to an option
// touches all three places.
constexpr const char* kUsage = R"(usage: pellorin-emu [options]

Opens a pseudo-terminal, prints its path (e.g. /dev/pts/7) as the first line
on standard output and plays an instrument on it until SIGINT or SIGTERM.
Give pellorin the port as /D<path>, e.g. /D/dev/pts/7.

  --role NAME          demo (default), plain, echo, roland, sds or record
                         demo:   dumps a small patch bank every few seconds,
                                 answers SDS dump requests (then no timed
                                 dump for 30 s), acknowledges all
                         plain:  records, never answers
                         echo:   sends every byte straight back
                         roland: Roland sampler, acknowledges what it gets
                         sds:    SDS sampler, answers dump requests
                         record: like plain, saving to --record (default
                                 received.syx)
  --model HH           Roland model ID in hex (default 10)
  --dump FILE.syx      send this file as a plain dump, then keep recording
  --gen-bank BYTES     send a generated plain dump of this many bytes
  --msg-size N         message size of --gen-bank (default 1024)
  --roland-dump N      roland role: dump N generated DAT packets under the
                       handshake
  --roland-bad-checksum N
                       roland role, dumping: send message N (0 = the WSD)
                       with a wrong checksum once; an ERR brings it right
  --roland-rjc N       roland role, dumping: send RJC in place of message N
                       and end the dump
  --roland-no-resend   roland role, dumping: after an ERR go on with the
                       next message instead of sending that one again
  --sds-length N       sds role: sample length in words (default 1000)
  --sds-corrupt N      sds role, dumping: send data packet N (0 = the first)
                       with a wrong checksum once; a NAK brings it right
  --sds-short N        sds role, dumping: send data packet N one data byte
                       short once (126 bytes); a NAK brings it whole
  --sds-cut N          sds role, dumping: cut data packet N by a Note On
                       (90 40 7F) after 60 bytes once; a NAK brings it whole
  --sds-cancel N       sds role, dumping: send CANCEL in place of data
                       packet N and end the dump
  --sds-no-resend      sds role, dumping: after a NAK go on with the next
                       packet instead of sending that one again
  --sds-repeat N       sds role, dumping: send data packet N once more
                       after its ACK
  --sds-wait N:MS[:EVERY]
                       sds role, receiving: answer data packet N (counted
                       from the header, 0 = the first) with WAIT, and with
                       ACK only MS milliseconds later, saying WAIT again
                       every EVERY milliseconds meanwhile (without
                       EVERY: one WAIT, then quiet until the ACK)
  --sds-nak N          sds role, receiving: answer data packet N with NAK
                       once, although its checksum is right
  --sds-answer-twice N[:MS]
                       sds role, receiving: answer data packet N, then
                       send the very same answer again MS milliseconds
                       later (default 4)
  --sds-numbering own|next|zero
                       sds role, receiving: the packet number the answers
                       carry: the packet's own (default), the next one's,
                       or always 0
  --active-sensing     send FE every 300 ms
  --clock              put F8 clock bytes inside the dumped messages
  --notes              put note on/off messages between dumped messages
  --rate BYTES_PER_SEC pace dumps like a real cable (3125 for 31250 baud)
  --midi-speed         take what pellorin sends at MIDI speed (3,125 bytes
                       a second) instead of at once; on --alsa the bytes
                       not yet taken count as the card's output queue, so
                       pellorin's drain and /W pause wait for them
  --take-rate BYTES_PER_SEC
                       the same at another rate
  --record FILE        append every complete SysEx message received to FILE
  --interval SEC       demo: seconds between dumps (default 5)
  --delay MS           wait this long before each ACK (default 0)
  --timeout MS         handshake time-out (default 2000)
  --start-after MS     wait before dumping, so the program can open the port
  --exit-after-dump    exit once the dump is done and read by the program
  --alsa NAME          be a USB MIDI interface instead: an emulated ALSA
                       card NAME (umockdev). Prints hw:0,0,0 on the first
                       line and on the second the environment to run
                       pellorin with, e.g.
                         env $(sed -n 2p out) pellorin /Dhw:0,0,0
  --alsa-port NAME     the emulated port's name (default "NAME MIDI 1")
  --alsa-only in|out   the port only takes MIDI in, or only sends it out
                       (as the computer sees it, like pellorin's /L)
  --seq NAME           be a client NAME of an emulated ALSA sequencer
                       instead (umockdev), the sequencer's face of a USB
                       interface on card 1: prints 20:0 and the environment,
                       as --alsa does
  --help               this text
)";

// Filled in once by parse() and constant in main(). Empty strings, empty lists, zero counts and
// the unset optional double as "not given", which is how the checks at the end of parse() notice
// an option used with the wrong role or mode.
struct Options {
  std::string seqClient;  // non-empty: a sequencer client
  std::string alsaCard;  // empty: a plain pty
  std::string alsaPort;
  std::string alsaOnly;
  std::string role = "demo";
  uint8_t model = 0x10;
  std::string dumpFile;
  size_t genBank = 0;
  size_t msgSize = 1024;
  size_t rolandPackets = 0;
  // Faults pile up in command-line order, so one run can ask for several, for instance a bad
  // checksum at message 2 and an RJC at message 5.
  std::vector<emu::DumpFault> rolandDumpFaults;
  bool rolandNoResend = false;
  size_t sdsLength = 1000;
  bool sdsNoResend = false;
  std::vector<emu::SdsDumpFault> sdsDumpFaults;
  std::vector<emu::SdsReceiveFault> sdsReceiveFaults;
  // Optional, so that parse() can tell an explicit "own" from no choice at all, and makeRole()
  // leaves the sampler's own default alone when nothing was chosen.
  std::optional<emu::SdsConfig::Numbering> sdsNumbering;
  bool activeSensing = false;
  bool clock = false;
  bool notes = false;
  // Bytes per second for plain dumps alone: main() copies it into PlainDumpOptions, and neither
  // the Roland dump nor makeRole() reads it.
  size_t rate = 0;
  size_t takeRate = 0;
  std::string recordFile;
  double intervalSec = 5;
  long delayMs = 0;
  long timeoutMs = 2000;
  long startAfterMs = 0;
  bool exitAfterDump = false;
};

// Exits with status 2, so scripts can tell a bad command line from the run-time failures that
// main() returns as 1. Being noreturn, it also lets callers use it as the last statement of a
// function that returns a value.
[[noreturn]] void usageError(const std::string& what) {
  std::cerr << "pellorin-emu: " << what << "\n(see pellorin-emu --help)\n";
  std::exit(2);
}

// Parses the whole of `text` or ends the program, so callers need no error path. The base matters
// for --model, where "10" read in base 16 gives 16, that is 0x10.
unsigned long long number(const std::string& option, const char* text, int base = 10) {
  char* end = nullptr;
  // strtoull reports overflow through errno and does not clear it on success, so an old error
  // would otherwise make a good number look bad.
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, base);
  // Four refusals: out of range, no digits at all (an empty string ends here), trailing characters
  // such as "12x", and a leading minus, because strtoull accepts "-1" and returns it wrapped round
  // to a huge value.
  if (errno || end == text || *end || text[0] == '-') usageError("bad number for " + option);
  return v;
}

// "N:MS[:EVERY]" for --sds-wait.
emu::SdsReceiveFault waitFault(const std::string& option, const char* text) {
  // Worked through with "3:500:100": the colons are at 1 and 5, so the packet is "3", the hold is
  // the 3 characters from 2, "500", and the repeat is the rest from 6, "100".
  const std::string t = text;
  const auto first = t.find(':');
  if (first == std::string::npos) usageError(option + " needs N:MS");
  const auto second = t.find(':', first + 1);
  const std::string packet = t.substr(0, first);
  // Without a second colon the hold runs to the end of the text. In "3:" it is empty, which
  // number() then refuses.
  const std::string hold = t.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                          : second - first - 1);
  emu::SdsReceiveFault f{};
  f.kind = emu::SdsReceiveFault::WaitThenAck;
  f.atPacket = number(option, packet.c_str());
  f.hold = std::chrono::milliseconds(number(option, hold.c_str()));
  // Without EVERY the field keeps its initial value, which stands for a single WAIT. A third colon
  // ends up inside this last piece and is refused by number() as a trailing character.
  if (second != std::string::npos)
    f.waitEvery = std::chrono::milliseconds(number(option, t.c_str() + second + 1));
  return f;
}

// "N[:MS]" for --sds-answer-twice.
emu::SdsReceiveFault answerTwiceFault(const std::string& option, const char* text) {
  const std::string t = text;
  const auto colon = t.find(':');
  emu::SdsReceiveFault f{};
  f.kind = emu::SdsReceiveFault::AnswerTwice;
  // With no colon, substr(0, npos) takes the whole text, so "5" and "5:20" both give packet 5.
  f.atPacket = number(option, t.substr(0, colon).c_str());
  // The hold falls back to 4 ms, the default the usage text promises; "5:20" gives 20 ms. An empty
  // MS, as in "5:", is an error and not the default.
  f.hold = std::chrono::milliseconds(colon == std::string::npos ? 4 : number(option, t.c_str() + colon + 1));
  return f;
}

// Matches the three words exactly, case included; anything else ends the program in usageError(),
// so no return is needed after it.
emu::SdsConfig::Numbering numbering(const std::string& option, const std::string& text) {
  if (text == "own") return emu::SdsConfig::Numbering::Own;
  if (text == "next") return emu::SdsConfig::Numbering::Next;
  if (text == "zero") return emu::SdsConfig::Numbering::Zero;
  usageError(option + " takes own, next or zero");
}

// Walks the arguments once, then checks the combinations that depend on more than one option.
// Those checks wait until after the loop so that the order of options does not matter: --sds-nak 2
// may come before --role sds. When a single-valued option is repeated, the last one counts.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as the option's value and moves `i` past it, so the loop does not
    // read the value as an option. Call it once per option: a second call would swallow a further
    // argument. The value is taken even when it begins with a dash.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usageError(a + " needs a value");
      return argv[++i];
    };
    // Acts at once, before the combination checks, so --help works beside options that would be
    // refused together. An error in an argument to its left has already ended the program, though.
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (a == "--seq") {
      o.seqClient = value();
    } else if (a == "--alsa") {
      o.alsaCard = value();
    } else if (a == "--alsa-port") {
      o.alsaPort = value();
    } else if (a == "--alsa-only") {
      o.alsaOnly = value();
      if (o.alsaOnly != "in" && o.alsaOnly != "out") usageError("--alsa-only takes in or out");
    } else if (a == "--role") {
      o.role = value();
    } else if (a == "--model") {
      const auto v = number(a, value(), 16);
      // The model ID travels as a MIDI data byte, whose top bit must be clear, so 7F is the
      // highest value that can be sent.
      if (v > 0x7F) usageError("--model must be 00..7F");
      o.model = static_cast<uint8_t>(v);
    } else if (a == "--dump") {
      o.dumpFile = value();
    } else if (a == "--gen-bank") {
      o.genBank = number(a, value());
    } else if (a == "--msg-size") {
      o.msgSize = number(a, value());
    } else if (a == "--roland-dump") {
      o.rolandPackets = number(a, value());
    } else if (a == "--roland-bad-checksum") {
      o.rolandDumpFaults.push_back({number(a, value()), emu::DumpFault::BadChecksum});
    } else if (a == "--roland-rjc") {
      o.rolandDumpFaults.push_back({number(a, value()), emu::DumpFault::Rjc});
    } else if (a == "--roland-no-resend") {
      o.rolandNoResend = true;
    } else if (a == "--sds-short") {
      o.sdsDumpFaults.push_back({number(a, value()), emu::SdsDumpFault::Short});
    } else if (a == "--sds-cut") {
      o.sdsDumpFaults.push_back({number(a, value()), emu::SdsDumpFault::Cut});
    } else if (a == "--sds-cancel") {
      o.sdsDumpFaults.push_back({number(a, value()), emu::SdsDumpFault::Cancel});
    } else if (a == "--sds-no-resend") {
      o.sdsNoResend = true;
    } else if (a == "--sds-length") {
      o.sdsLength = number(a, value());
    } else if (a == "--sds-corrupt") {
      o.sdsDumpFaults.push_back({number(a, value()), emu::SdsDumpFault::Corrupt});
    } else if (a == "--sds-repeat") {
      o.sdsDumpFaults.push_back({number(a, value()), emu::SdsDumpFault::Repeat});
    } else if (a == "--sds-wait") {
      // The two faults that carry times have parsers of their own; the other receive fault needs
      // just a packet number and is built in place.
      o.sdsReceiveFaults.push_back(waitFault(a, value()));
    } else if (a == "--sds-nak") {
      o.sdsReceiveFaults.push_back({number(a, value()), emu::SdsReceiveFault::NakOnce});
    } else if (a == "--sds-answer-twice") {
      o.sdsReceiveFaults.push_back(answerTwiceFault(a, value()));
    } else if (a == "--sds-numbering") {
      o.sdsNumbering = numbering(a, value());
    } else if (a == "--active-sensing") {
      o.activeSensing = true;
    } else if (a == "--clock") {
      o.clock = true;
    } else if (a == "--notes") {
      o.notes = true;
    } else if (a == "--rate") {
      o.rate = number(a, value());
    } else if (a == "--midi-speed") {
      // Sets the same field as --take-rate, so whichever of the two comes last on the command line
      // decides.
      o.takeRate = emu::kMidiBytesPerSecond;
    } else if (a == "--take-rate") {
      o.takeRate = number(a, value());
      // Zero is the field's value for "no rate given", so an explicit 0 would silently mean the
      // opposite of the slowest speed.
      if (o.takeRate == 0) usageError("--take-rate must be at least 1");
    } else if (a == "--record") {
      o.recordFile = value();
    } else if (a == "--interval") {
      const char* v = value();
      char* end = nullptr;
      o.intervalSec = std::strtod(v, &end);
      // Written as !(x > 0) rather than x <= 0 so that "nan", which strtod accepts, is refused
      // too: every comparison with it is false.
      if (end == v || *end || !(o.intervalSec > 0)) usageError("bad number for --interval");
    } else if (a == "--delay") {
      o.delayMs = static_cast<long>(number(a, value()));
    } else if (a == "--timeout") {
      o.timeoutMs = static_cast<long>(number(a, value()));
    } else if (a == "--start-after") {
      o.startAfterMs = static_cast<long>(number(a, value()));
    } else if (a == "--exit-after-dump") {
      o.exitAfterDump = true;
    } else {
      usageError("unknown option " + a);
    }
  }
  // Checked here because makeRole() has no error path: a name it does not know would quietly
  // become the plain role. A new role therefore needs an entry in this list and a branch there.
  static const char* kRoles[] = {"demo", "plain", "echo", "roland", "sds", "record"};
  if (std::find(std::begin(kRoles), std::end(kRoles), o.role) == std::end(kRoles))
    usageError("unknown role " + o.role);
  // Both options fill the same dump buffer in main(), where the generated bank would overwrite the
  // file's bytes.
  if (!o.dumpFile.empty() && o.genBank) usageError("--dump and --gen-bank exclude each other");
  // F0, one byte and F7 make the 3 bytes. --msg-size is checked only along with --gen-bank, since
  // nothing else uses it.
  if (o.genBank && (o.genBank < 3 || o.msgSize < 3)) usageError("a SysEx message is 3 bytes or more");
  // main() casts the role to RolandSampler when packets are asked for, and that cast relies on
  // this check.
  if (o.rolandPackets && o.role != "roland") usageError("--roland-dump needs --role roland");
  if ((!o.sdsDumpFaults.empty() || !o.sdsReceiveFaults.empty() || o.sdsNumbering || o.sdsNoResend) &&
      o.role != "sds")
    usageError("--sds-corrupt, --sds-short, --sds-cut, --sds-cancel, --sds-no-resend, --sds-repeat, --sds-wait, "
               "--sds-nak, --sds-answer-twice and --sds-numbering need --role sds");
  if ((!o.rolandDumpFaults.empty() || o.rolandNoResend) && o.role != "roland")
    usageError("--roland-bad-checksum, --roland-rjc and --roland-no-resend need --role roland");
  // The record role is plain playing plus a file, so all it needs is a file name. Other roles
  // record as well once --record gives them one.
  if (o.role == "record" && o.recordFile.empty()) o.recordFile = "received.syx";
  // The two options describe a port of the emulated card, so they mean nothing on a
  // pseudo-terminal or a sequencer client.
  if (o.alsaCard.empty() && (!o.alsaPort.empty() || !o.alsaOnly.empty()))
    usageError("--alsa-port and --alsa-only need --alsa");
  if (!o.seqClient.empty() && !o.alsaCard.empty()) usageError("--seq and --alsa exclude each other");
  return o;
}

// An ALSA card id: the name's letters and digits, as the kernel makes it.
std::string alsaId(const std::string& name) {
  std::string id;
  // Keeps at most 15 characters, dropping spaces and punctuation: "USB MIDI 2x2" becomes
  // "USBMIDI2x2". The cast is needed because isalnum is undefined for negative values, which bytes
  // above 7F are where char is signed.
  for (char c : name)
    if (std::isalnum(static_cast<unsigned char>(c)) && id.size() < 15) id += c;
  // A name without one letter or digit would leave the id empty, so it gets a fixed one.
  return id.empty() ? "Emulated" : id;
}

void logLine(const std::string& line) {
  // One write per line so lines from different threads never interleave.
  const std::string text = "pellorin-emu: " + line + "\n";
  if (::write(STDERR_FILENO, text.data(), text.size()) < 0) {
    // Nowhere left to report a broken standard error.
  }
}

// Turns the options into the object that answers on the port. Everything role-specific is set
// before the role is returned, so main() can hand it to the instrument ready to play. The role is
// shared because main() keeps its own pointer, for the name and for starting a Roland dump.
std::shared_ptr<emu::Role> makeRole(const Options& o) {
  const auto delay = std::chrono::milliseconds(o.delayMs);
  const auto timeout = std::chrono::milliseconds(o.timeoutMs);
  if (o.role == "echo") return std::make_shared<emu::EchoRole>();
  if (o.role == "roland") {
    emu::RolandConfig c;
    c.model = o.model;
    c.ackDelay = delay;
    c.replyTimeout = timeout;
    // The option is phrased as the exception and the config as the rule, hence the negation, here
    // and for resendOnNak below.
    c.resendOnErr = !o.rolandNoResend;
    auto roland = std::make_shared<emu::RolandSampler>(c);
    roland->setDumpFaults(o.rolandDumpFaults);
    return roland;
  }
  if (o.role == "sds") {
    emu::SdsConfig c;
    c.ackDelay = delay;
    c.replyTimeout = timeout;
    if (o.sdsNumbering) c.numbering = *o.sdsNumbering;
    c.resendOnNak = !o.sdsNoResend;
    auto sds = std::make_shared<emu::SdsSampler>(c);
    sds->setSampleLength(o.sdsLength);
    sds->setDumpFaults(o.sdsDumpFaults);
    sds->setReceiveFaults(o.sdsReceiveFaults);
    return sds;
  }
  if (o.role == "demo") {
    emu::DemoConfig c;
    // The option may be a fraction, so it goes through a floating-point duration first: 0.5
    // becomes half a second instead of being cut to 0.
    c.interval = std::chrono::duration_cast<emu::Duration>(std::chrono::duration<double>(o.intervalSec));
    c.quiet = std::min<emu::Duration>(c.quiet, c.interval);
    c.model = o.model;
    c.replyTimeout = timeout;
    c.ackDelay = delay;
    return std::make_shared<emu::DemoRole>(c);
  }
  // Serves both plain and record. The difference lies in main(), which opens the record file
  // whenever a name is set.
  return std::make_shared<emu::PlainRole>();
}

// Waits for SIGINT/SIGTERM on `signalFd`, or for `otherFd` to become
// readable, or for `timeoutMs` (-1: no limit). Returns true on a signal.
bool waitForSignal(int signalFd, int otherFd, int timeoutMs) {
  // poll() gets only the first entry when `otherFd` is negative. The signal entry stays at index 0
  // in both cases, which the code after the poll depends on.
  pollfd fds[2] = {{signalFd, POLLIN, 0}, {otherFd, POLLIN, 0}};
  const auto deadline = emu::Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int left = timeoutMs;
    if (timeoutMs >= 0) {
      // The remaining time is worked out afresh on each round, so an interrupted poll does not
      // start the full wait again: with 1000 ms asked and 300 gone, 700 are left. It is held at 0
      // because a negative value would make poll wait without limit.
      left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - emu::Clock::now())
                                  .count());
      if (left < 0) left = 0;
    }
    const int r = ::poll(fds, otherFd >= 0 ? 2 : 1, left);
    if (r < 0 && errno == EINTR) continue;
    // A failing poll is answered like a signal, so the caller shuts down instead of taking the
    // failure for a finished wait.
    if (r < 0) {
      logLine(std::string("poll failed: ") + std::strerror(errno));
      return true;
    }
    if (r == 0) return false;
    // Looked at before the other descriptor: when a signal and the end of a dump arrive together,
    // the signal wins and the program stops.
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      // Reading takes the signal off the queue, so a later call waits for a new one. The content
      // serves the log line alone; the answer is true even if the read fails.
      if (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        logLine(std::string("got ") + ::strsignal(static_cast<int>(info.ssi_signo)) + ", stopping");
      return true;
    }
    // Here the event was on `otherFd`. It is left unread, so a second wait on the same descriptor
    // would return at once.
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);

  // Signals are taken through a signalfd, so they must be blocked before
  // the instrument starts threads that would inherit an open mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
    logLine("cannot block signals");
    return 1;
  }
  // The descriptor becomes readable when a signal of the set is pending. They have to stay blocked
  // for that, or their default action would end the process before anything is read.
  const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  if (signalFd < 0) {
    logLine(std::string("signalfd: ") + std::strerror(errno));
    return 1;
  }

  // Loaded before the port is opened, so an unreadable file ends the program before a script has
  // seen a path on standard output.
  emu::Bytes dump;
  try {
    if (!o.dumpFile.empty()) dump = emu::readFile(o.dumpFile);
    if (o.genBank) dump = emu::plainBank(o.genBank, o.msgSize);
  } catch (const std::exception& e) {
    logLine(e.what());
    return 1;
  }

  // Optional for two reasons: each of the three modes constructs it differently, and the end of
  // main() must destroy it at a chosen moment, ahead of joining the helper thread.
  std::optional<emu::Instrument> instrument;
  try {
    if (!o.seqClient.empty()) {
      instrument.emplace(emu::SeqClientSpec{o.seqClient, o.seqClient + " MIDI 1", 1, true, true});
    } else if (o.alsaCard.empty()) {
      instrument.emplace();
    } else {
      // The card carries both the cleaned id and the name as typed. With --alsa "My Box" and no
      // --alsa-port the id is "MyBox" and the port is called "My Box MIDI 1".
      emu::AlsaCardSpec card{alsaId(o.alsaCard), o.alsaCard, {{o.alsaPort.empty() ? o.alsaCard + " MIDI 1" : o.alsaPort}}};
      // Each direction is on unless the other one was asked for, so with --alsa-only absent both
      // are open. The view is the computer's: "in" leaves the port's input and turns its output
      // off.
      card.ports[0].input = o.alsaOnly != "out";
      card.ports[0].output = o.alsaOnly != "in";
      instrument.emplace(card);
    }
  } catch (const std::exception& e) {
    logLine(std::string(o.alsaCard.empty() ? "cannot open a pseudo-terminal: " : "cannot emulate the card: ") +
            e.what());
    return 1;
  }
  emu::Instrument& inst = *instrument;
  inst.setLog(logLine);
  inst.setTakeRate(o.takeRate);

  // Both umockdev modes print two lines, the name and then the environment as space-separated
  // words on one line, so that a shell can pass it straight to env.
  if (inst.isAlsa() || inst.seqBed() != nullptr) {
    std::string env;
    for (const std::string& e : inst.environment()) env += (env.empty() ? "" : " ") + e;
    // Cuts the two characters of the option itself: "/Dhw:0,0,0" is printed as "hw:0,0,0". The
    // endl flushes both lines to a script waiting on a pipe.
    std::cout << inst.portOption().substr(2) << "\n" << env << std::endl;
  } else {
    std::cout << inst.portPath() << std::endl;  // endl: scripts wait on this line
  }
  // Tested after the flush, when a closed or full output has shown itself. Without the path nobody
  // could find the port, so there is no point in playing on.
  if (!std::cout) {
    logLine("cannot write the port path to standard output");
    return 1;
  }

  auto role = makeRole(o);
  inst.setRole(role);
  // Set up before any dump starts, so answers that come in during the dump are recorded too.
  if (!o.recordFile.empty()) {
    try {
      inst.recordTo(o.recordFile);
      logLine("recording to " + o.recordFile);
    } catch (const std::exception& e) {
      logLine(e.what());
      return 1;
    }
  }
  if (o.activeSensing) inst.setActiveSensing(true);
  logLine("playing '" + role->name() + "' on " + inst.portPath() + " (port " + inst.portOption() +
          ")");

  // True for all three sources of a dump: a file, a generated bank or Roland packets. A dump that
  // turned out empty counts as none.
  const bool dumping = !dump.empty() || o.rolandPackets;
  // Used as a sleep that a signal can cut short: false means the time is up and the dump may
  // begin. Without a dump, --start-after has no effect.
  if (dumping && o.startAfterMs > 0 && waitForSignal(signalFd, -1, static_cast<int>(o.startAfterMs)))
    return 0;

  // Stays empty when there is nothing to dump, which decides below between simply playing and
  // watching for the end.
  std::optional<std::future<emu::DumpResult>> job;
  if (!dump.empty()) {
    emu::PlainDumpOptions p;
    // --clock puts the clock spacing at 64 and --notes sets the note spacing to 1; the value 0
    // leaves each of them out.
    p.clockEvery = o.clock ? 64 : 0;
    p.notesEvery = o.notes ? 1 : 0;
    p.bytesPerSecond = o.rate;
    logLine("sending a plain dump of " + std::to_string(dump.size()) + " bytes");
    job = inst.plainDump(std::move(dump), p);
  } else if (o.rolandPackets) {
    // The cast holds because parse() refuses --roland-dump unless the role is roland, for which
    // makeRole() builds this very type. A plain dump given as well takes precedence, and the
    // Roland packets are then not sent.
    auto roland = std::static_pointer_cast<emu::RolandSampler>(role);
    logLine("sending a Roland dump of " + std::to_string(o.rolandPackets) + " packets");
    job = roland->dump(emu::rolandPatchBank(o.rolandPackets));
  }

  // With nothing to send the instrument just plays, its roles answering in the background, until a
  // signal comes. --exit-after-dump changes nothing here, as there is no dump to end.
  if (!job) {
    waitForSignal(signalFd, -1, -1);
    return 0;
  }

  // A future cannot be polled next to the signalfd, so a helper thread turns
  // its completion into an eventfd event.
  const int doneFd = ::eventfd(0, EFD_CLOEXEC);
  if (doneFd < 0) {
    logLine(std::string("eventfd: ") + std::strerror(errno));
    return 1;
  }
  // Captures by reference, so `job` and `doneFd` must outlive the thread; every path from here on
  // reaches the join. The thread only waits and leaves the result in the future for main() to
  // take.
  std::thread waiter([&] {
    job->wait();
    const uint64_t one = 1;
    if (::write(doneFd, &one, sizeof one) < 0) logLine("cannot signal the end of the dump");
  });
  // False means the dump is over, true that a signal came first and the dump may still be running.
  bool stop = waitForSignal(signalFd, doneFd, -1);
  if (!stop) {
    // Does not block: the event was written after wait() returned, and the helper thread does not
    // touch the future again. The outcome goes to the log and does not alter the exit status.
    const auto result = job->get();
    logLine(std::string("dump ") + emu::toString(result.outcome) + ", " +
            std::to_string(result.bytesSent) + " bytes sent");
    // drain() gives the program up to 30 seconds to read what is still buffered. Running out of
    // time is logged, and the exit goes ahead all the same.
    if (o.exitAfterDump) {
      // Leaving now would close the pty under bytes the program has not read.
      if (!inst.drain(std::chrono::seconds(30))) logLine("the program did not read everything");
      stop = true;
    } else {
      stop = waitForSignal(signalFd, -1, -1);
    }
  }
  instrument.reset();  // ends a dump still running, which lets the waiter go
  // Joined before the descriptor is closed, since the thread may still be about to write to it.
  // Joining ahead of the reset could hang after a signal, with the thread waiting on a dump that
  // nobody ends.
  waiter.join();
  ::close(doneFd);
  return 0;
}
