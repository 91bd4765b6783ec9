#include "benchmarks.h"

#include "e2e_support.h"
#include "measure.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

namespace bench {
namespace {

using namespace std::chrono_literals;

// The braces make the 1 a size_t, so the shift and the products built on it are done in that type.
constexpr size_t kMiB = size_t{1} << 20;
// The row texts spell out 16 MiB and 1 KiB in words, so a change to this size or the next must be
// carried into them.
constexpr size_t kThroughputBytes = 16 * kMiB;
constexpr size_t kMessageBytes = 1024;
// Enough round trips that the figure is not one scheduler hiccup, few
// enough that the handshake benchmark stays a few seconds long.
constexpr size_t kHandshakeMessages = 2000;
constexpr size_t kHandshakeDataBytes = 16;  // per DAT packet: 26 bytes on the wire
// The ACKs, the dump messages and the echo's ping are all built with this one byte, so the two
// sides of a handshake agree on it.
constexpr uint8_t kModel = 0x1E;
// A tenth as many again are run first and not recorded.
constexpr int kEchoRoundTrips = 1000;
// The idle row and the benchmark's description say 10 s in words; both must follow a change here.
constexpr auto kIdleTime = 10s;

// Waited for after a command as the sign that the menu is back, so it has to match the program's
// output to the byte, spaces and newline included.
const std::string kMenuEnd = "  Esc                  Exit program\n";

// snprintf cuts off what does not fit in the buffer, so an extreme value gives a shortened text
// and no overrun.
std::string fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// Three significant digits at least, so small ratios stay readable.
std::string ratio(double value) {
  // The limits are tested before rounding: 12.34 gives 12.3 and 0.1234 gives 0.123, while 9.999
  // still takes the two-digit case and comes out as 10.00.
  if (value >= 100) return fixed(value, 0);
  if (value >= 10) return fixed(value, 1);
  if (value >= 1) return fixed(value, 2);
  if (value >= 0.1) return fixed(value, 3);
  // Zero and negative values stop here and keep four decimals, so 0 reads 0.0000. What is left is
  // positive and below 0.001, where four decimals would show next to nothing: 0.00042 becomes
  // 4.2e-04.
  if (value >= 0.001 || value <= 0) return fixed(value, 4);
  char text[32];
  std::snprintf(text, sizeof text, "%.1e", value);
  return text;
}

// Expects zero or more: adding 0.5 before the cast rounds to the nearest whole number. The commas
// go in from the right, so an insertion does not shift the places still to come: 1234567 gets one
// at 4, then one at 1, giving 1,234,567. The index is signed because it runs below zero to end the
// loop.
std::string grouped(double value) {
  std::string digits = std::to_string(static_cast<long long>(value + 0.5));
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<size_t>(at), ",");
  return digits;
}

// For example, 16 MiB in half a second reads 32.0 MiB/s.
std::string mibPerSecond(double bytesPerSecond) { return fixed(bytesPerSecond / double(kMiB), 1) + " MiB/s"; }
std::string micros(double seconds) { return fixed(seconds * 1e6, 1) + " µs"; }
std::string millis(double seconds) { return fixed(seconds * 1e3, 2) + " ms"; }
std::string kib(long value) { return grouped(double(value)) + " KiB"; }

// The command that repeats one row, in backquotes for the table. The number of runs is named only
// when it differs from the default of Settings, and name must be the benchmark's name in
// allBenchmarks, or the printed command would not lead back to the row.
std::string commandFor(const Settings& settings, const char* name) {
  std::string command = settings.self;
  if (settings.runs != Settings{}.runs) command += " --runs " + std::to_string(settings.runs);
  return "`" + command + " " + name + "`";
}

// Goes to standard error, apart from whatever is written to standard output; endl flushes, so a
// line shows while the next run is still going.
void progress(const std::string& line) { std::cerr << "  " << line << std::endl; }

// Where two byte strings part, for a failure message worth reading.
std::string difference(const emu::Bytes& got, const emu::Bytes& want) {
  // When one string is the beginning of the other, the scan stops at the shorter one's end: 3
  // right bytes out of 5 are reported as differing at offset 3.
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return std::to_string(got.size()) + " bytes instead of " + std::to_string(want.size()) +
         ", first difference at offset " + std::to_string(at);
}

// The strings are scanned for their first difference only after they proved unequal, and the
// message gives sizes and an offset instead of megabytes of contents.
void needSame(const emu::Bytes& got, const emu::Bytes& want, const std::string& what) {
  if (got != want) throw Failure(what + ": " + difference(got, want));
}

// The reader has taken the dump once its file holds every byte. A reader
// that keeps the end in memory until it is told the dump is over has taken
// it once its input queue is empty.
Clock::time_point lastByteTaken(const InputQueue& queue, const FileFill& fill) {
  // The queue is waited for first, so the 2 seconds for the file count from the moment the queue
  // wait is over. A full file decides the end time; without one, the result of the queue wait
  // stands in.
  const auto empty = queue.waitEmpty(60s);
  const auto full = fill.waitFull(2s);
  return full ? *full : empty;
}

// Called before the next command's key is sent, so that the key reaches the menu and not the tail
// of the command before.
void backAtMenu(e2e::Session& s) { need(s.program.expect(kMenuEnd, 10s), "the menu did not come back"); }

// Expects the program to be at its menu, where Esc means exit.
void quit(rig::Program& program) {
  program.pressKeys("\x1b");
  const auto status = program.waitExit(10s);
  // The message is built even when the check passes, so the conditional inside it must guard
  // against an empty status, which means the program had not ended within 10 seconds.
  need(status.has_value() && *status == rig::ExitStatus::exited(0),
       "pellorin did not end with status 0 after Esc: " + (status ? status->describe() : "still running"));
}

void quit(e2e::Session& s) { quit(s.program); }

void start(e2e::Session& s, std::vector<std::string> extra = {}) {
  need(s.start(std::move(extra)), "pellorin did not reach its menu");
}

// --- Receiving

struct ReceiveRun {
  double seconds = 0;  // from the first byte written to the last byte taken
  double cpu = 0;      // CPU seconds of the reader over that time
};

// Returns only once the program says it is listening. A dump sent earlier could arrive while the
// file name is still being asked for.
void beginReceive(e2e::Session& s, const std::string& name) {
  s.program.pressKeys("R");
  need(s.program.expect("Enter the filename to save as: "), "R: no file name prompt");
  s.program.enterLine(name);
  need(s.program.expect("I'm waiting...\n"), "R: the program did not start listening");
}

// Expects the whole dump to have been taken already, because the key finishes the receive at
// whatever point it has reached. The byte count in the awaited line catches a short dump before
// the file is looked at.
void endReceive(e2e::Session& s, const std::string& name, const emu::Bytes& dump) {
  s.program.pressKeys(" ");
  need(s.program.expect("Received complete. " + std::to_string(dump.size()) + " bytes written to file " + name +
                            ".\n",
                        60s),
       "R: no \"Received complete\" for the whole dump");
  // The file is read back only after the program has reported it complete and shown its menu,
  // since until the finish some of the dump may still be held in memory. Removing it afterwards
  // keeps the runs from piling up dumps in the directory.
  backAtMenu(s);
  const auto file = s.dir / name;
  needSame(emu::readFile(file.string()), dump, "the received file is not the dump");
  std::filesystem::remove(file);
}

// The emulator writes the whole dump as fast as the terminal takes it; the
// receive is over once the program has taken the last byte.
ReceiveRun timedReceive(e2e::Session& s, const std::string& name, const emu::Bytes& dump) {
  // Prompts, the finishing key and the comparison of the file lie outside the timed span. The two
  // watchers are set up before the clock starts, so their own setup is not counted either.
  beginReceive(s, name);
  InputQueue queue(s.instrument.portPath());
  FileFill fill(s.dir / name, dump.size());
  const pid_t pid = s.program.pid();
  const double cpuBefore = cpuSecondsOf(pid);
  const auto begin = Clock::now();
  need(s.instrument.send(dump), "the emulator could not write the dump");
  const auto end = lastByteTaken(queue, fill);
  // The CPU time is read after lastByteTaken has returned, so it also covers a wait for the file
  // of up to 2 seconds that the elapsed time may leave out.
  ReceiveRun run{secondsBetween(begin, end), cpuSecondsOf(pid) - cpuBefore};
  endReceive(s, name, dump);
  return run;
}

// cat, started as argv with its standard input `in` and its output the
// file, reads the dump the instrument sends: the limit a receive is held to.
ReceiveRun catReads(emu::Instrument& instrument, const std::vector<std::string>& argv, int in,
                    const std::filesystem::path& file, const emu::Bytes& dump) {
  // The descriptor passed as in belongs to this function from here on: it is closed together with
  // out once the child has been started, and the caller must not use it again.
  const int out = openOrFail(file, O_WRONLY | O_CREAT | O_TRUNC);
  Child cat(argv, in, out);
  ::close(in);
  ::close(out);
  // Gives cat up to 2 seconds to reach its read, so that starting the process is not charged to
  // the limit.
  cat.waitUntilBlocked(2000ms);
  InputQueue queue(instrument.portPath());
  FileFill fill(file, dump.size());
  const double cpuBefore = cpuSecondsOf(cat.pid());
  const auto begin = Clock::now();
  need(instrument.send(dump), "the emulator could not write the dump to cat");
  const auto end = lastByteTaken(queue, fill);
  ReceiveRun run{secondsBetween(begin, end), cpuSecondsOf(cat.pid()) - cpuBefore};
  // lastByteTaken may return on an empty queue while cat still has bytes to write. The file must
  // be full before cat is stopped, or its copy could lack the end.
  need(fill.waitFull(10s).has_value(), "cat did not write the whole dump");
  cat.stop();
  needSame(emu::readFile(file.string()), dump, "cat's copy is not the dump");
  std::filesystem::remove(file);
  return run;
}

// The limit: cat as the reading end of a fresh pseudo-terminal, the same
// emulator writing the same bytes.
ReceiveRun catReceive(const rig::TempDir& dir, const emu::Bytes& dump) {
  // A new instrument for every call means a new terminal pair, so nothing is left over from an
  // earlier run. O_NOCTTY keeps the port from becoming this process's controlling terminal.
  emu::Instrument instrument;
  const int in = openOrFail(instrument.portPath(), O_RDONLY | O_NOCTTY);
  return catReads(instrument, {"cat"}, in, dir / "cat-received.syx", dump);
}

// The same limit on an emulated ALSA card: cat opens the card's raw MIDI
// device through the same emulation the program reaches it by.
ReceiveRun catReceiveAlsa(const rig::TempDir& dir, const emu::Bytes& dump) {
  // The settings reach cat through env, which leaves this process's own environment alone. env
  // replaces itself with cat, so the process id whose CPU time is read stays that of cat.
  emu::Instrument instrument(emu::defaultAlsaCard());
  std::vector<std::string> argv = {"env"};
  for (const std::string& setting : instrument.environment()) argv.push_back(setting);
  argv.push_back("cat");
  argv.push_back("/dev/snd/midiC0D0");
  // cat gets the device as an argument and does not read its standard input, so /dev/null fills
  // that place.
  return catReads(instrument, argv, openOrFail("/dev/null", O_RDONLY), dir / "cat-received-alsa.syx", dump);
}

std::vector<Row> alsaReceiveBenchmark(const Settings& settings) {
  const std::string why = e2e::alsaSkipReason();
  // A reason for skipping counts as a failed requirement here: without the emulated card there is
  // no row to report.
  need(why.empty(), "no emulated ALSA card: " + why);
  const emu::Bytes dump = emu::plainBank(kThroughputBytes, kMessageBytes);
  rig::TempDir scratch;
  e2e::Session s(e2e::PortKind::Alsa);
  start(s);
  std::vector<double> ours, theirs, ratios;
  // cat and the program take turns, so a slow spell of the machine tends to hit both halves of a
  // pair. The ratio is formed within the pair for the same reason, and its median need not equal
  // the quotient of the two median speeds.
  for (int i = 0; i < settings.runs; ++i) {
    const ReceiveRun limit = catReceiveAlsa(scratch, dump);
    const ReceiveRun run = timedReceive(s, "received-" + std::to_string(i) + ".syx", dump);
    ours.push_back(double(dump.size()) / run.seconds);
    theirs.push_back(double(dump.size()) / limit.seconds);
    // Seconds are inverted against speed, hence the limit on top: cat at 0.4 s and the program at
    // 0.5 s give 0.8, meaning 0.8 times cat's speed.
    ratios.push_back(limit.seconds / run.seconds);
    progress("ALSA receive " + std::to_string(i + 1) + ": pellorin " + mibPerSecond(ours.back()) + ", cat " +
             mibPerSecond(theirs.back()));
  }
  quit(s);
  return {{"Receive over an emulated ALSA card (`/Dhw:0,0,0`, umockdev): 16 MiB of 1 KiB messages, R into a file "
           "(checked byte for byte)",
           mibPerSecond(median(ours)), "`cat` reading the same emulated device: " + mibPerSecond(median(theirs)),
           ratio(median(ratios)), commandFor(settings, "alsa-receive")}};
}

// The sequencer beside raw MIDI: the same program, the same dump, the same
// umockdev emulation, once through a sequencer port and once through the
// raw MIDI card; throughput and the program's CPU time.
std::vector<Row> seqReceiveBenchmark(const Settings& settings) {
  const std::string why = e2e::seqSkipReason() + e2e::alsaSkipReason();
  need(why.empty(), why);
  const emu::Bytes dump = emu::plainBank(kThroughputBytes, kMessageBytes);
  e2e::Session seq(e2e::PortKind::Seq);
  e2e::Session raw(e2e::PortKind::Alsa);
  start(seq);
  start(raw);
  std::vector<double> ours, theirs, ratios, ourCpu, theirCpu;
  for (int i = 0; i < settings.runs; ++i) {
    const ReceiveRun limit = timedReceive(raw, "raw-" + std::to_string(i) + ".syx", dump);
    const ReceiveRun run = timedReceive(seq, "seq-" + std::to_string(i) + ".syx", dump);
    ours.push_back(double(dump.size()) / run.seconds);
    theirs.push_back(double(dump.size()) / limit.seconds);
    ratios.push_back(limit.seconds / run.seconds);
    ourCpu.push_back(run.cpu);
    theirCpu.push_back(limit.cpu);
    progress("sequencer receive " + std::to_string(i + 1) + ": " + mibPerSecond(ours.back()) + ", raw MIDI " +
             mibPerSecond(theirs.back()) + "; CPU " + fixed(run.cpu, 3) + " s against " + fixed(limit.cpu, 3) + " s");
  }
  quit(seq);
  quit(raw);
  return {{"Receive over an emulated sequencer port (`/D20:0`, umockdev): 16 MiB of 1 KiB messages in 256-byte "
           "events, R into a file (checked byte for byte); CPU " + fixed(median(ourCpu), 3) + " s",
           mibPerSecond(median(ours)),
           "the same over the emulated raw MIDI card: " + mibPerSecond(median(theirs)) + ", CPU " +
               fixed(median(theirCpu), 3) + " s",
           ratio(median(ratios)), commandFor(settings, "seq-receive")}};
}

std::vector<Row> receiveBenchmark(const Settings& settings) {
  const emu::Bytes dump = emu::plainBank(kThroughputBytes, kMessageBytes);
  rig::TempDir scratch;
  // One program process serves all the runs, while cat is started afresh for each of them.
  e2e::Session s;
  start(s);
  std::vector<double> ours, theirs, ratios, ourCpu, theirCpu, cpuRatios;
  for (int i = 0; i < settings.runs; ++i) {
    const ReceiveRun limit = catReceive(scratch, dump);
    const ReceiveRun run = timedReceive(s, "received-" + std::to_string(i) + ".syx", dump);
    ours.push_back(double(dump.size()) / run.seconds);
    theirs.push_back(double(dump.size()) / limit.seconds);
    ratios.push_back(limit.seconds / run.seconds);
    ourCpu.push_back(run.cpu);
    theirCpu.push_back(limit.cpu);
    // The other way round from the speed ratio: above 1 means the program used more CPU time than
    // cat, so 0.06 s against 0.02 s gives 3.
    cpuRatios.push_back(run.cpu / limit.cpu);
    progress("receive " + std::to_string(i + 1) + ": pellorin " + mibPerSecond(ours.back()) + ", cat " +
             mibPerSecond(theirs.back()) + "; CPU " + fixed(run.cpu, 3) + " s against " + fixed(limit.cpu, 3) + " s");
  }
  quit(s);
  const std::string command = commandFor(settings, "receive");
  return {
      {"Receive: 16 MiB of 1 KiB messages written as fast as the emulator can, R into a file (checked byte "
       "for byte)",
       mibPerSecond(median(ours)), "`cat` reading a fresh pty: " + mibPerSecond(median(theirs)),
       ratio(median(ratios)), command},
      {"CPU seconds over that 16 MiB receive (all threads)", fixed(median(ourCpu), 3) + " s",
       "`cat`: " + fixed(median(theirCpu), 3) + " s", ratio(median(cpuRatios)), command},
  };
}

// --- Sending without handshake

double timedSend(e2e::Session& s, const std::string& name, const emu::Bytes& file) {
  // Emptied before the command starts, so that both the byte count waited for and the final
  // comparison see this send alone.
  s.instrument.clearRecord();
  s.program.pressKeys("S");
  need(s.program.expect("Enter the filename to send: "), "S: no file name prompt");
  s.program.enterLine(name);
  need(s.program.expect("Press any key to start transmission (or Esc to abort)...\n"), "S: no start prompt");
  // The prompt can appear before the program is ready for a single key. Waiting for the terminal
  // mode here keeps that change out of the time, which starts with the key itself.
  need(s.program.waitForTerminalMode(false), "S: the program never waited for the start key");
  const auto begin = Clock::now();
  s.program.typeKeys(" ");
  // The clock stops when the last byte has arrived at the instrument. What the program does
  // between that and its closing line is checked below but not timed.
  need(s.instrument.waitForBytes(file.size(), 60s), "the emulator did not receive the whole file");
  const auto end = Clock::now();
  need(s.program.expect("Send complete. " + std::to_string(file.size()) + " bytes sent.\n", 30s),
       "S: no \"Send complete\" for the whole file");
  backAtMenu(s);
  needSame(s.instrument.received(), file, "the emulator did not receive the file");
  return secondsBetween(begin, end);
}

// The limit: `cat FILE > /dev/pts/N` into a fresh pty with the same
// emulator reading, timed from cat's exec to the last byte's arrival.
double catSend(const std::filesystem::path& path, const emu::Bytes& file) {
  emu::Instrument instrument;
  // cat reads the named file, so its standard input is left empty.
  const int in = openOrFail("/dev/null", O_RDONLY);
  const int out = openOrFail(instrument.portPath(), O_WRONLY | O_NOCTTY);
  Child cat({"cat", path.string()}, in, out);
  const auto begin = Clock::now();
  ::close(in);
  ::close(out);
  need(instrument.waitForBytes(file.size(), 60s), "the emulator did not receive the whole file from cat");
  const auto end = Clock::now();
  // Arrival of the bytes ends the timing, but cat must also exit with success before its figure is
  // used.
  need(cat.waitSuccess(10s), "cat failed");
  needSame(instrument.received(), file, "the emulator did not receive the file from cat");
  return secondsBetween(begin, end);
}

std::vector<Row> sendBenchmark(const Settings& settings) {
  const emu::Bytes file = emu::plainBank(kThroughputBytes, kMessageBytes);
  e2e::Session s;
  const std::string name = "send.syx";
  // Written before the program starts and then read by both cat and the program, so both send from
  // the same file on disk.
  emu::writeFile((s.dir / name).string(), file);
  start(s);
  std::vector<double> ours, theirs, ratios;
  for (int i = 0; i < settings.runs; ++i) {
    const double limit = catSend(s.dir / name, file);
    const double run = timedSend(s, name, file);
    ours.push_back(double(file.size()) / run);
    theirs.push_back(double(file.size()) / limit);
    // Both values are seconds, so above 1 means the program was faster than cat.
    ratios.push_back(limit / run);
    progress("send " + std::to_string(i + 1) + ": pellorin " + mibPerSecond(ours.back()) + ", cat " +
             mibPerSecond(theirs.back()));
  }
  quit(s);
  return {{"Send without handshake: S of a 16 MiB file, the emulator reading as fast as it can",
           mibPerSecond(median(ours)), "`cat FILE > /dev/pts/N`: " + mibPerSecond(median(theirs)),
           ratio(median(ratios)), commandFor(settings, "send")}};
}

// --- Sending under the Roland handshake

// Acknowledges each complete message straight from the emulator's reader
// thread, the path the echo takes, so what a handshake costs beyond the
// echo round trip is the program's own.
class InstantAck final : public emu::Role {
 public:
  // The ACK is built once here, so the reader thread has nothing left to do for an answer but send
  // it.
  explicit InstantAck(uint8_t model) : ack_(emu::roland::handshake(emu::roland::kACK, model)) {}
  std::string name() const override { return "instant ack"; }

  // Called on the reader thread with whatever arrived, which may be part of a message or several.
  // The assembler carries an unfinished one over to the next call.
  void onBytes(std::span<const uint8_t> bytes, emu::Link& link) override {
    for (uint8_t b : bytes) {
      // Any completed message is acknowledged, whatever its kind; its contents are checked later
      // against the whole file.
      if (assembler_.feed(b) != emu::SysexAssembler::Event::Completed) continue;
      link.send(ack_);
      // Taken after the send and before the lock, so a wait for the mutex does not move the
      // recorded time.
      const auto at = Clock::now();
      std::lock_guard lock(mutex_);
      ackTimes_.push_back(at);
    }
  }

  // Returns a copy made under the lock, which the caller can walk through while the reader thread
  // goes on adding times.
  std::vector<Clock::time_point> ackTimes() const {
    std::lock_guard lock(mutex_);
    return ackTimes_;
  }
  // Clears the times and leaves the assembler alone, since that is touched from the reader thread
  // without a lock.
  void reset() {
    std::lock_guard lock(mutex_);
    ackTimes_.clear();
  }

 private:
  const emu::Bytes ack_;
  emu::SysexAssembler assembler_;  // reader thread only
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> ackTimes_;
};

// The median round trip of 6 bytes through the emulator's echo: write
// them, wait until all 6 are back. Each round trip is timed alone, so a
// stall of the machine spoils one sample, not the figure.
double echoRoundTrip(emu::Instrument& instrument) {
  // The echo takes over the instrument until the end of this function, so no other reader may have
  // the port open meanwhile: it would take bytes this loop is waiting for.
  instrument.setRole(std::make_shared<emu::EchoRole>());
  const int fd = openOrFail(instrument.portPath(), O_RDWR | O_NOCTTY);
  // A whole message from F0 to F7, with the same model byte as the benchmarks' ACKs.
  const uint8_t ping[6] = {0xF0, 0x41, 0x00, kModel, 0x43, 0xF7};
  auto once = [&] {
    if (::write(fd, ping, sizeof ping) != static_cast<ssize_t>(sizeof ping))
      throw Failure(std::string("echo: write: ") + std::strerror(errno));
    uint8_t back[64];
    // The echo may come back in pieces, say 2 bytes and then 4, so the counts are added up until 6
    // are there. Only the number is checked, not the contents. An interrupted read is tried again;
    // an end of input counts as a failure like an error.
    for (size_t got = 0; got < sizeof ping;) {
      const ssize_t n = ::read(fd, back, sizeof back);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw Failure(std::string("echo: read: ") + std::strerror(errno));
      got += static_cast<size_t>(n);
    }
  };
  // 100 round trips to warm up, whose times are thrown away.
  for (int i = 0; i < kEchoRoundTrips / 10; ++i) once();
  std::vector<double> samples;
  samples.reserve(kEchoRoundTrips);
  for (int i = 0; i < kEchoRoundTrips; ++i) {
    const auto begin = Clock::now();
    once();
    samples.push_back(secondsBetween(begin, Clock::now()));
  }
  ::close(fd);
  // The echo is detached and the pings wiped from the record, so the benchmark that follows starts
  // with an instrument without traffic.
  instrument.setRole(nullptr);
  instrument.clearRecord();
  return median(std::move(samples));
}

// Starts the program under the Roland handshake on the instrument's port,
// in dir, and waits for its menu.
void startHandshaked(rig::Program& program, emu::Instrument& instrument, const rig::TempDir& dir) {
  rig::Options options;
  // The program runs in dir, so the bare file names typed at its prompts are found and created
  // there.
  options.cwd = dir.path();
  need(program.start({instrument.portOption(), "/H11E"}, options), "pellorin did not start");
  need(program.expectExact(e2e::kBanner + e2e::kMenu), "pellorin did not reach its menu");
}

struct HandshakeRun {
  double perMessage = 0;     // the median time from one ACK to the next
  double lastAckToLine = 0;  // last ACK written to "Send complete" seen
};

// Expects the program at its menu and role attached to the instrument. messages is the number of
// ACKs the file must bring.
HandshakeRun timedHandshakeSend(rig::Program& program, emu::Instrument& instrument, InstantAck& role,
                                const std::string& name, const emu::Bytes& file, size_t messages) {
  role.reset();
  instrument.clearRecord();
  program.pressKeys("S");
  need(program.expect("Enter the filename to send: "), "S: no file name prompt");
  program.enterLine(name);
  need(program.expect("Press any key to start transmission (or Esc to abort)...\n"), "S: no start prompt");
  need(program.waitForTerminalMode(false), "S: the program never waited for the start key");
  program.typeKeys(" ");
  // Waiting already when the line comes, so the time it is seen is the
  // time it appeared.
  need(program.expect("Send complete. " + std::to_string(file.size()) + " bytes sent.\n", 60s),
       "S: no \"Send complete\" under the handshake");
  // Read before waiting for the menu, so that printing the menu is not counted in the delay after
  // the last ACK.
  const auto lineSeen = Clock::now();
  need(program.expect(kMenuEnd, 10s), "the menu did not come back");
  const auto acks = role.ackTimes();
  // The count must match exactly: a message sent twice would add an ACK, and the gaps would no
  // longer be one message each. It also makes sure, for a file with messages in it, that there is
  // a last ACK to measure from.
  need(acks.size() == messages, "the emulator acknowledged " + std::to_string(acks.size()) + " messages, not " +
                                    std::to_string(messages));
  needSame(instrument.received(), file, "the emulator did not receive the file under the handshake");
  std::vector<double> gaps;
  // 2000 ACKs give 1999 gaps. The time before the first ACK is left out, as it holds the start of
  // the send.
  for (size_t i = 1; i < acks.size(); ++i) gaps.push_back(secondsBetween(acks[i - 1], acks[i]));
  return {median(std::move(gaps)), secondsBetween(acks.back(), lineSeen)};
}

std::vector<Row> handshakeBenchmark(const Settings& settings) {
  // Two messages are kept back for the WSD that opens the dump and the EOD that closes it: 1998
  // DATs and these two make 2000.
  const emu::Bytes data = emu::rolandPatchBank(kHandshakeMessages - 2, 1, kHandshakeDataBytes);
  const auto messages = emu::roland::dumpMessages(kModel, data, 0, kHandshakeDataBytes);
  const emu::Bytes file = emu::joinMessages(messages);
  emu::Instrument instrument;
  rig::TempDir dir;
  const std::string name = "handshake.syx";
  emu::writeFile((dir / name).string(), file);
  auto role = std::make_shared<InstantAck>(kModel);

  std::vector<double> echoes, cycles, latencies, cycleRatios, latencyRatios;
  for (int i = 0; i < settings.runs; ++i) {
    // The echo runs on the very pair the program uses, just before it
    // opens it: with the program running, it would read the echoes.
    const double echo = echoRoundTrip(instrument);
    instrument.setRole(role);
    // A new program for every run, because the port has to be free again for the next echo.
    rig::Program program;
    startHandshaked(program, instrument, dir);
    const HandshakeRun run = timedHandshakeSend(program, instrument, *role, name, file, messages.size());
    quit(program);
    instrument.setRole(nullptr);
    echoes.push_back(echo);
    cycles.push_back(run.perMessage);
    latencies.push_back(run.lastAckToLine);
    // Divided by the echo of the same run, so that a change in the machine's speed from run to run
    // largely cancels out.
    cycleRatios.push_back(run.perMessage / echo);
    latencyRatios.push_back(run.lastAckToLine / echo);
    progress("handshake " + std::to_string(i + 1) + ": " + micros(run.perMessage) + " per message against an echo of " +
             micros(echo) + ", last ACK to the line " + millis(run.lastAckToLine));
  }

  const double echo = median(echoes);
  const double cycle = median(cycles);
  // May come out negative when the echo was the slower one. The row then shows the minus sign of
  // the number itself, and a plus is put in front only otherwise.
  const double added = cycle - echo;
  const std::string command = commandFor(settings, "handshake");
  // Message 0 is the WSD, so message 1 is the first DAT and its size stands for the DATs in the
  // text.
  const std::string what = grouped(double(messages.size())) + " messages (WSD, " +
                           grouped(double(messages.size() - 2)) + " DATs of " + std::to_string(messages[1].size()) +
                           " bytes, EOD)";
  // The first two rows show one measurement from two sides: a cycle of 25 µs reads 40,000 /s, and
  // a time ratio of 1.25 turns into a speed ratio of 0.800.
  return {
      {"Roland handshake (`/H11E`): messages per second (one over the median time from ACK to ACK), S of " + what +
           ", the emulator ACKing each at once",
       grouped(1 / cycle) + " /s",
       "6-byte echo round trips through the same pty pair (one over the median): " + grouped(1 / echo) + " /s",
       ratio(1 / median(cycleRatios)), command},
      {"Roland handshake: median time per message, and what the program adds to the echo round trip",
       micros(cycle) + " (" + (added >= 0 ? "+" : "") + micros(added) + ")", "median echo round trip: " + micros(echo),
       ratio(median(cycleRatios)), command},
      {"From the emulator's last ACK to \"Send complete\" on the console", millis(median(latencies)),
       "median echo round trip: " + micros(echo), ratio(median(latencyRatios)), command},
  };
}

// --- Sending under the Roland handshake, timed from outside

// The program against the fastest sender there can be on a pseudo-
// terminal: bench/one_thread_sender.c writes a message and reads its reply
// with blocking calls, one thread, nothing else. Both send to
// bench/ack_responder.c, which ACKs each F7 at once and times from the
// first byte it reads to the last ACK it writes: the same instrument, the
// same kind of pty, the same clock for both.
constexpr size_t kOutsideMessages = 2000;
constexpr size_t kOutsideMessageBytes = 32;
constexpr uint8_t kOutsideModel = 0x10;  // /H110

// One responder: its pty's path, and its figures once N messages are in.
class Responder {
 public:
  Responder() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw Failure(std::string("pipe: ") + std::strerror(errno));
    child_ = std::make_unique<Child>(std::vector<std::string>{PELLORIN_BENCH_RESPONDER,
                                                              std::to_string(kOutsideMessages), fixedHex(kOutsideModel)},
                                     in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    out_ = ::fdopen(out[0], "r");
    if (out_ == nullptr) throw Failure("fdopen");
    path_ = line();
    if (path_.rfind("/dev/", 0) != 0) throw Failure("the responder gave no pty path: " + path_);
  }
  ~Responder() {
    if (stdin_ >= 0) ::close(stdin_);
    if (out_ != nullptr) ::fclose(out_);
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  const std::string& path() const { return path_; }

  // Seconds from the first byte to the last ACK, once every message and
  // every byte came. The port stays open until end(): a sender that sees
  // it hang up before it is done would fail.
  double seconds() {
    const std::string figures = line();
    double secs = 0;
    long bytes = 0, messages = 0;
    if (std::sscanf(figures.c_str(), "%lf %ld %ld", &secs, &bytes, &messages) != 3)
      throw Failure("the responder said: " + figures);
    need(size_t(messages) == kOutsideMessages && size_t(bytes) == kOutsideMessages * kOutsideMessageBytes,
         "the responder counted " + std::to_string(messages) + " messages in " + std::to_string(bytes) + " bytes");
    return secs;
  }

  // Lets the responder go, once the sender has ended.
  void end() {
    ::close(stdin_);
    stdin_ = -1;
    need(child_->waitSuccess(10s), "the responder failed");
  }

 private:
  static std::string fixedHex(uint8_t value) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
  }
  // A line of the responder's; it prints its figures only once the last
  // message is in, so a send that stalls is caught here.
  std::string line() {
    char text[256];
    if (std::fgets(text, sizeof text, out_) == nullptr) throw Failure("the responder ended early");
    std::string got = text;
    if (!got.empty() && got.back() == '\n') got.pop_back();
    return got;
  }

  std::unique_ptr<Child> child_;
  int stdin_ = -1;
  FILE* out_ = nullptr;
  std::string path_;
};

double oneThreadSend() {
  Responder responder;
  const int in = openOrFail("/dev/null", O_RDONLY), out = openOrFail("/dev/null", O_WRONLY);
  Child sender({PELLORIN_BENCH_SENDER, responder.path(), std::to_string(kOutsideMessages),
                std::to_string(kOutsideMessageBytes)},
               in, out);
  ::close(in);
  ::close(out);
  const double secs = responder.seconds();
  need(sender.waitSuccess(10s), "the one-thread sender failed");
  responder.end();
  return secs;
}

// The program's one-shot send (/S), so nothing but the send is in it; its
// status says whether it called the send complete.
double programSend(const std::filesystem::path& file) {
  Responder responder;
  const int in = openOrFail("/dev/null", O_RDONLY), out = openOrFail("/dev/null", O_WRONLY);
  Child program({rig::kPellorinBinary, "-q", "/D" + responder.path(), "/H110", "/S" + file.string()}, in, out);
  ::close(in);
  ::close(out);
  const double secs = responder.seconds();
  need(program.waitSuccess(30s), "pellorin did not end its send with status 0");
  responder.end();
  return secs;
}

std::vector<Row> handshakeSenderBenchmark(const Settings& settings) {
  rig::TempDir dir;
  const auto file = dir / "messages.syx";
  emu::Bytes message(kOutsideMessageBytes, 0);
  message.front() = 0xF0;
  message.back() = 0xF7;
  emu::Bytes all;
  for (size_t i = 0; i < kOutsideMessages; ++i) all.insert(all.end(), message.begin(), message.end());
  emu::writeFile(file.string(), all);

  std::vector<double> ours, theirs, ratios;
  for (int i = 0; i < settings.runs; ++i) {
    // Which goes first changes from run to run, so that a machine growing
    // busier or quieter favours neither.
    double limit, run;
    if (i % 2 == 0) {
      limit = oneThreadSend();
      run = programSend(file);
    } else {
      run = programSend(file);
      limit = oneThreadSend();
    }
    ours.push_back(double(kOutsideMessages) / run);
    theirs.push_back(double(kOutsideMessages) / limit);
    ratios.push_back(limit / run);
    progress("handshake send " + std::to_string(i + 1) + ": pellorin " + grouped(ours.back()) +
             " /s, one-thread sender " + grouped(theirs.back()) + " /s, ratio " + ratio(ratios.back()));
  }
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  return {{"Roland handshake send (`/H110`, `/S`) measured from outside: " + grouped(double(kOutsideMessages)) +
               " messages of " + std::to_string(kOutsideMessageBytes) +
               " bytes to a C responder that ACKs each F7 at once, its clock from the first byte to the last ACK",
           grouped(median(ours)) + " /s",
           "one-thread C sender (write a message, read the 6-byte reply) to the same responder: " +
               grouped(median(theirs)) + " /s",
           ratio(median(ratios)) + " (" + ratio(*low) + "–" + ratio(*high) + " over " + std::to_string(settings.runs) +
               " runs)",
           commandFor(settings, "handshake-send")}};
}

// --- Receiving under the Roland handshake

// Dumps to the program under the handshake as fast as it answers: each
// ACK, seen on the emulator's reader thread, sends the next message from
// there at once, the path the echo takes, so what a message costs beyond
// the echo round trip is the program's own.
class AckDrivenDump final : public emu::Role {
 public:
  // The role keeps its own messages and never changes them, so the reader thread can send from
  // them without holding the lock.
  AckDrivenDump(uint8_t model, std::vector<emu::Bytes> messages)
      : ack_(emu::roland::handshake(emu::roland::kACK, model)), messages_(std::move(messages)) {}
  std::string name() const override { return "ack-driven dump"; }

  void onBytes(std::span<const uint8_t> bytes, emu::Link& link) override {
    for (uint8_t b : bytes) {
      // The completed message must equal the expected ACK byte for byte. Anything else is passed
      // over and sends nothing, so the dump then stands still until the benchmark's deadline.
      if (assembler_.feed(b) != emu::SysexAssembler::Event::Completed || assembler_.message() != ack_) continue;
      // Marks the arrival of the ACK, before the lock and before the next message is sent.
      const auto at = Clock::now();
      size_t next;
      {
        std::lock_guard lock(mutex_);
        ackTimes_.push_back(at);
        // begin has sent message 0, so the first ACK takes index 1. Of 2000 messages the last goes
        // out on ACK 1999; ACK 2000 gets index 2000 and is only recorded.
        next = next_++;
      }
      // Sent after the lock is released, so a slow write does not hold up the thread that polls
      // ackTimes.
      if (next < messages_.size()) link.send(messages_[next]);
    }
  }

  // The first message; the rest follow the ACKs.
  void begin(emu::Instrument& instrument) {
    {
      // The state is reset before the first message goes out, because its ACK may reach the reader
      // thread before the send has even returned.
      std::lock_guard lock(mutex_);
      ackTimes_.clear();
      next_ = 1;
    }
    need(instrument.send(messages_.front()), "the emulator could not send the first message");
  }
  std::vector<Clock::time_point> ackTimes() const {
    std::lock_guard lock(mutex_);
    return ackTimes_;
  }

 private:
  const emu::Bytes ack_;
  const std::vector<emu::Bytes> messages_;
  emu::SysexAssembler assembler_;  // reader thread only
  mutable std::mutex mutex_;
  size_t next_ = 1;
  std::vector<Clock::time_point> ackTimes_;
};

// The median time per handshaked message with the instrument behind the
// given emulated port (a raw MIDI card or a sequencer client).
double handshakePerMessage(emu::Instrument& instrument, const Settings& settings, const std::string& what) {
  const emu::Bytes data = emu::rolandPatchBank(kHandshakeMessages - 2, 1, kHandshakeDataBytes);
  const auto messages = emu::roland::dumpMessages(kModel, data, 0, kHandshakeDataBytes);
  const emu::Bytes file = emu::joinMessages(messages);
  rig::TempDir dir;
  const std::string name = "handshake.syx";
  emu::writeFile((dir / name).string(), file);
  auto role = std::make_shared<InstantAck>(kModel);
  instrument.setRole(role);
  std::vector<double> cycles;
  for (int i = 0; i < settings.runs; ++i) {
    rig::Program program;
    rig::Options options;
    options.cwd = dir.path();
    options.env = instrument.environment();
    need(program.start({instrument.portOption(), "/H11E"}, options), "pellorin did not start");
    need(program.expectExact(e2e::kBanner + e2e::kMenu), "pellorin did not reach its menu");
    cycles.push_back(timedHandshakeSend(program, instrument, *role, name, file, messages.size()).perMessage);
    quit(program);
    progress("handshake over " + what + " " + std::to_string(i + 1) + ": " + micros(cycles.back()) + " per message");
  }
  instrument.setRole(nullptr);
  return median(cycles);
}

// The Roland handshake through a sequencer port beside the same over the
// raw MIDI card, on the same emulation: the time the sequencer adds.
std::vector<Row> seqHandshakeBenchmark(const Settings& settings) {
  const std::string why = e2e::seqSkipReason() + e2e::alsaSkipReason();
  need(why.empty(), why);
  emu::Instrument raw(emu::defaultAlsaCard());
  emu::Instrument seq(emu::defaultSeqClient());
  const double rawCycle = handshakePerMessage(raw, settings, "raw MIDI");
  const double seqCycle = handshakePerMessage(seq, settings, "the sequencer");
  const double added = seqCycle - rawCycle;
  return {{"Roland handshake (`/H11E`) over an emulated sequencer port (`/D20:0`): median time per message, and "
           "what the sequencer adds",
           micros(seqCycle) + " (" + (added >= 0 ? "+" : "") + micros(added) + ")",
           "the same over the emulated raw MIDI card: " + micros(rawCycle), ratio(seqCycle / rawCycle),
           commandFor(settings, "seq-handshake")}};
}

std::vector<Row> handshakeReceiveBenchmark(const Settings& settings) {
  const emu::Bytes data = emu::rolandPatchBank(kHandshakeMessages - 2, 1, kHandshakeDataBytes);
  const auto messages = emu::roland::dumpMessages(kModel, data, 0, kHandshakeDataBytes);
  const emu::Bytes dump = emu::joinMessages(messages);
  emu::Instrument instrument;
  rig::TempDir dir;
  // One role for all the runs; begin sets it back to the start each time.
  auto role = std::make_shared<AckDrivenDump>(kModel, messages);

  std::vector<double> echoes, cycles, cycleRatios;
  for (int i = 0; i < settings.runs; ++i) {
    // As for the send: the echo on the very pair, before the program opens it.
    const double echo = echoRoundTrip(instrument);
    instrument.setRole(role);
    rig::Program program;
    startHandshaked(program, instrument, dir);
    const std::string name = "handshake-received-" + std::to_string(i) + ".syx";
    program.pressKeys("R");
    need(program.expect("Enter the filename to save as: "), "R: no file name prompt");
    program.enterLine(name);
    need(program.expect("I'm waiting...\n"), "R: the program did not start listening");
    // Not before the program has said it is listening, as the whole dump hangs on the answer to
    // this first message.
    role->begin(instrument);
    need(program.expect("Pressing any other key finishes the dump.\n"), "R: the dump did not begin");
    // The role has no signal for the last ACK, so its times are polled every millisecond. Running
    // out of time ends the loop quietly, and the count below then reports how far the dump got.
    const auto deadline = Clock::now() + 60s;
    while (role->ackTimes().size() < messages.size() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    const auto acks = role->ackTimes();
    need(acks.size() == messages.size(), "the program acknowledged " + std::to_string(acks.size()) +
                                             " messages, not " + std::to_string(messages.size()));
    // Any earlier, the key would finish the dump while messages were still to come.
    program.pressKeys(" ");
    need(program.expect("Received complete. " + std::to_string(dump.size()) + " bytes written to file " + name +
                            ".\n",
                        10s),
         "R: no \"Received complete\" for the whole dump");
    need(program.expect(kMenuEnd, 10s), "the menu did not come back");
    needSame(emu::readFile((dir / name).string()), dump, "the file is not the dump received under the handshake");
    std::filesystem::remove(dir / name);
    quit(program);
    instrument.setRole(nullptr);
    // As for the send, gaps between neighbouring ACKs, so the wait for the first one is not in the
    // figure.
    std::vector<double> gaps;
    for (size_t k = 1; k < acks.size(); ++k) gaps.push_back(secondsBetween(acks[k - 1], acks[k]));
    const double cycle = median(std::move(gaps));
    echoes.push_back(echo);
    cycles.push_back(cycle);
    cycleRatios.push_back(cycle / echo);
    progress("handshake receive " + std::to_string(i + 1) + ": " + micros(cycle) + " per message against an echo of " +
             micros(echo));
  }
  const double echo = median(echoes);
  const double cycle = median(cycles);
  const double added = cycle - echo;
  const std::string command = commandFor(settings, "handshake-receive");
  const std::string what = grouped(double(messages.size())) + " messages (WSD, " +
                           grouped(double(messages.size() - 2)) + " DATs of " + std::to_string(messages[1].size()) +
                           " bytes, EOD)";
  return {
      {"Roland handshake receive (`/H11E`): messages per second (one over the median time from ACK to ACK), R of " +
           what + ", the emulator sending each on the ACK before it",
       grouped(1 / cycle) + " /s",
       "6-byte echo round trips through the same pty pair (one over the median): " + grouped(1 / echo) + " /s",
       ratio(1 / median(cycleRatios)), command},
      {"Roland handshake receive: median time per message, and what the program adds to the echo round trip",
       micros(cycle) + " (" + (added >= 0 ? "+" : "") + micros(added) + ")", "median echo round trip: " + micros(echo),
       ratio(median(cycleRatios)), command},
  };
}

// --- Memory

struct PeakMemory {
  // In KiB, like the other figure. Both are high-water marks of the same process, so the second
  // includes whatever the first had reached.
  long atMenu = 0;
  long afterReceive = 0;
};

// Starts a process of its own for each size: a high-water mark does not come down again, so a
// second receive in the same process would still show the peak of the first.
PeakMemory receivePeak(size_t bytes) {
  const emu::Bytes dump = emu::plainBank(bytes, kMessageBytes);
  e2e::Session s;
  start(s);
  const pid_t pid = s.program.pid();
  PeakMemory peak;
  peak.atMenu = peakResidentKiB(pid);
  const std::string name = "peak.syx";
  beginReceive(s, name);
  InputQueue queue(s.instrument.portPath());
  need(s.instrument.send(dump), "the emulator could not write the dump");
  // No time is taken here, but the queue must be drained before endReceive presses the key that
  // finishes the dump.
  queue.waitEmpty(120s);
  endReceive(s, name, dump);
  // Just before quitting: the whole life of the receive is behind it.
  peak.afterReceive = peakResidentKiB(pid);
  quit(s);
  return peak;
}

std::vector<Row> memoryBenchmark(const Settings& settings) {
  const PeakMemory small = receivePeak(1 * kMiB);
  progress("1 MiB receive: VmHWM " + kib(small.afterReceive) + " (" + kib(small.atMenu) + " at the menu)");
  // The large receive is set against the small one, not against its own menu: 64 times the data
  // with a ratio near 1 shows that memory does not grow with the dump.
  const PeakMemory large = receivePeak(64 * kMiB);
  progress("64 MiB receive: VmHWM " + kib(large.afterReceive) + " (" + kib(large.atMenu) + " at the menu)");
  const std::string command = commandFor(settings, "memory");
  return {
      {"Peak memory (VmHWM) after a 1 MiB receive", kib(small.afterReceive),
       "the same process at the menu before it: " + kib(small.atMenu),
       ratio(double(small.afterReceive) / double(small.atMenu)), command},
      {"Peak memory (VmHWM) after a 64 MiB receive", kib(large.afterReceive),
       "after the 1 MiB receive: " + kib(small.afterReceive),
       ratio(double(large.afterReceive) / double(small.afterReceive)), command},
  };
}

// --- Idle

std::vector<Row> idleBenchmark(const Settings& settings) {
  e2e::Session s;
  start(s);
  const pid_t pid = s.program.pid();
  const double cpuBefore = cpuSecondsOf(pid);
  const auto begin = Clock::now();
  std::this_thread::sleep_for(kIdleTime);
  const double cpu = cpuSecondsOf(pid) - cpuBefore;
  // The elapsed time is measured because a sleep may last longer than asked for.
  const double wall = secondsBetween(begin, Clock::now());
  // A program that ended early would have used little CPU time and looked good, so it must still
  // be running for the figure to count.
  need(s.program.running(), "pellorin ended while idle");
  quit(s);
  progress("idle: " + fixed(cpu, 6) + " CPU seconds in " + fixed(wall, 2) + " s");
  // The ratio is the share of one processor in use: 0.002 s over 10 s is 0.0002, printed as
  // 2.0e-04.
  return {{"CPU seconds over 10 s idle at the menu (all threads)", fixed(cpu, 6) + " s",
           "wall time: " + fixed(wall, 2) + " s", ratio(cpu / wall), commandFor(settings, "idle")}};
}

}  // namespace

const std::vector<Benchmark>& allBenchmarks() {
  static const std::vector<Benchmark> benchmarks = {
      {"receive", "16 MiB receive against cat; its CPU time", receiveBenchmark},
      {"alsa-receive", "16 MiB receive over an emulated ALSA card against cat on the same device",
       alsaReceiveBenchmark},
      {"seq-receive", "16 MiB receive over an emulated sequencer port against the emulated raw MIDI card",
       seqReceiveBenchmark},
      {"send", "16 MiB send without handshake against cat", sendBenchmark},
      {"handshake", "Roland handshake against the echo round trip; last ACK to \"Send complete\"",
       handshakeBenchmark},
      {"handshake-send", "Roland handshake send of 2,000 small messages against a one-thread C sender",
       handshakeSenderBenchmark},
      {"seq-handshake", "Roland handshake over an emulated sequencer port against the emulated raw MIDI card",
       seqHandshakeBenchmark},
      {"handshake-receive", "Roland handshake receive against the echo round trip", handshakeReceiveBenchmark},
      {"memory", "peak memory of a 1 MiB and a 64 MiB receive", memoryBenchmark},
      {"idle", "CPU time over 10 s idle at the menu", idleBenchmark},
  };
  return benchmarks;
}

}  // namespace bench
