#include "app/monitor/midi_monitor.h"

#include "app/dump_request.h"
#include "app/monitor/monitor_decode.h"
#include "app/terminal_width.h"
#include "platform/console.h"
#include "platform/key_decoder.h"
#include "platform/thread.h"
#include "transfer/transfer_state.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// How often a monitor whose input is not a terminal looks whether it ended.
constexpr int SCRIPT_INPUT_LOOK_MS = 1000;

// Shared by the reader thread, which feeds it, and the main thread, which
// writes the counts' line when the port falls quiet; lines go out under
// decoderLock so that they stay in time order.
struct MonitorRun {
  TransferState* ts;  // the port the reader thread reads
  std::mutex decoderLock;  // guards monitor and the order of the lines shown
  MidiMonitor monitor;
  Clock::time_point start;
  std::atomic<int64_t> lastByteMs{-1};
  std::atomic<uint64_t> bytes{0};
};

int64_t msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// On a terminal each line is cut to its width, so that none wraps.
void show(const std::string& lines) {
  if (lines.empty()) return;
  print("%s", fitToColumns(lines, outputColumns()).c_str());
  flush();
}

void monitorReader(void* context) {
  MonitorRun& run = *static_cast<MonitorRun*>(context);
  TransferState& ts = *run.ts;
  while (ts.running) {
    uint8_t b;
    if (midiReadByte(&ts.port, &b) == 0) continue;
    const int64_t ms = msSince(run.start);
    std::string lines;
    bool newCounts;
    {
      std::lock_guard<std::mutex> hold(run.decoderLock);
      const bool hadCounts = monitorSummaryDue(run.monitor) >= 0;
      uint64_t n = 0;
      for (;;) {
        ++n;
        // Counts from an earlier second are shown before what follows them.
        const int64_t due = monitorSummaryDue(run.monitor);
        if (due >= 0 && ms >= due) monitorSummary(&run.monitor, &lines);
        monitorByte(&run.monitor, b, ms, &lines);
        if (!midiInputPending(&ts.port)) break;
        midiReadByte(&ts.port, &b);
      }
      run.bytes += n;
      newCounts = !hadCounts && monitorSummaryDue(run.monitor) >= 0;
      show(lines);
    }
    run.lastByteMs = ms;
    // The main thread sleeps until a key comes: it is woken to show the
    // counts' line in time even when nothing more arrives.
    if (newCounts) pushBackKey(WAKE_KEY);
  }
}

// The next moment the main thread has something to do, in ms since the
// start; -1 for none.
int64_t nextDeadline(MonitorRun* run, int quietEndSeconds) {
  int64_t next = -1;
  {
    std::lock_guard<std::mutex> hold(run->decoderLock);
    next = monitorSummaryDue(run->monitor);
  }
  if (quietEndSeconds > 0) {
    const int64_t last = std::max<int64_t>(run->lastByteMs, 0);
    const int64_t quietEnd = last + static_cast<int64_t>(quietEndSeconds) * 1000;
    next = next < 0 ? quietEnd : std::min(next, quietEnd);
  }
  return next;
}

// Waits for Esc, the end of input or the quiet time, showing the counts'
// line when it is due. True when the quiet time ended it.
void waitForEnd(MonitorRun* run, int quietEndSeconds) {
  for (;;) {
    // A script's input has run out: with a quiet time the monitor ends by
    // itself, without one this is the Esc it always is.
    if (inputEnded() && quietEndSeconds == 0) return;
    // Looking first notices an input that has already ended, which a wait
    // would take for one where only pushed keys can still come.
    const bool ready = keyAvailable();
    if (inputEnded() && quietEndSeconds == 0) return;
    const int64_t next = nextDeadline(run, quietEndSeconds);
    const int64_t now = msSince(run->start);
    int timeout = next < 0 ? -1 : static_cast<int>(std::max<int64_t>(next - now, 0));
    // A script's input may end in the moment between the look and the
    // wait; it is looked at again now and then. A terminal's never ends so.
    if (!inputEnded() && !isatty(STDIN_FILENO) && (timeout < 0 || timeout > SCRIPT_INPUT_LOOK_MS))
      timeout = SCRIPT_INPUT_LOOK_MS;
    if (ready || waitKeyAvailable(timeout)) {
      int key = readKeyPress();
      if (key == KEY_ESC && !inputEnded()) return;
      continue;
    }
    std::string lines;
    {
      std::lock_guard<std::mutex> hold(run->decoderLock);
      const int64_t due = monitorSummaryDue(run->monitor);
      if (due >= 0 && msSince(run->start) >= due) monitorSummary(&run->monitor, &lines);
      show(lines);
    }
    if (quietEndSeconds > 0 &&
        msSince(run->start) - std::max<int64_t>(run->lastByteMs, 0) >= static_cast<int64_t>(quietEndSeconds) * 1000)
      return;
  }
}

}  // namespace

int runMidiMonitor(TransferState& ts, const char* portName, int quietEndSeconds) {
  MonitorRun run;
  run.ts = &ts;
  run.start = Clock::now();
  print("\nMIDI monitor on %s: a line per SysEx message (time, length, maker, what it is,\n", portName);
  print("first bytes), a line per second for other messages. %s\n",
        quietEndSeconds > 0 ? "Esc, or quiet, ends it." : "Esc ends it.");
  flush();
  Thread reader;
  if (threadStart(&reader, monitorReader, &run) != 0) {
    print("ERROR: Can't start MIDI Receive thread!\n");
    flush();
    return STATUS_STARTUP_FAILED;
  }
  int status = STATUS_OK;
  // Esc while a paced request goes out ends the monitor at once.
  int requestKey = -1;
  if (sendDumpRequest(ts, false, &requestKey) != 0) {
    print("ERROR: Driver didn't output MIDI byte!\n");
    status = STATUS_TRANSFER_FAILED;
  } else if (requestKey < 0) {
    waitForEnd(&run, quietEndSeconds);
  }
  ts.running = false;
  midiWake(&ts.port);
  threadJoin(&reader);
  std::string lines;
  {
    std::lock_guard<std::mutex> hold(run.decoderLock);
    monitorEnd(&run.monitor, &lines);
    monitorSummary(&run.monitor, &lines);
  }
  show(lines);
  const uint64_t bytes = run.bytes;
  print("Monitor ended: %llu SysEx message%s, %llu bytes in all.\n",
        static_cast<unsigned long long>(run.monitor.messages), run.monitor.messages == 1 ? "" : "s",
        static_cast<unsigned long long>(bytes));
  if (status == STATUS_OK && bytes == 0) {
    print("ERROR: Nothing came in from the MIDI port!\n");
    status = STATUS_TRANSFER_FAILED;
  }
  flush();
  return status;
}
