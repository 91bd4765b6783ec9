#include "app/startup.h"

#include "app/build_info.h"
#include "app/commands.h"
#include "app/dump_request.h"
#include "app/files/dump_inspect.h"
#include "app/files/dump_split.h"
#include "app/files/sample_convert.h"
#include "app/monitor/midi_monitor.h"
#include "app/one_shot.h"
#include "app/option_help.h"
#include "app/options.h"
#include "app/port_list.h"
#include "app/port_open.h"
#include "app/progress.h"
#include "app/transfer_words.h"
#include "platform/console.h"
#include "platform/exit_cleanup.h"
#include "platform/thread.h"
#include "transfer/receive_thread.h"
#include "transfer/send_thread.h"
#include "transfer/transfer_state.h"

#include <csignal>
#include <cstdio>
#include <string>

namespace {

// Time for the send thread to reach its idle point and push the wake key
// that brings up the first menu.
constexpr int STARTUP_SETTLE_MS = 200;

void resetDriver(TransferState& ts) {
  int rc = midiControl(&ts.port, MIDI_CONTROL_CATEGORY, MIDI_CONTROL_RESET);
  if (rc != 0) print("DosDevIOCtl 0xFF error: return code = %08X\n", static_cast<unsigned>(rc));
  rc = midiControl(&ts.port, MIDI_CONTROL_CATEGORY, MIDI_CONTROL_BYTE_MODE);
  if (rc != 0) print("DosDevIOCtl 0x3F error: return code = %08X\n", static_cast<unsigned>(rc));
}

static_assert(FATAL_EXIT_STATUS == STATUS_STARTUP_FAILED, "a program that cannot go on ends as one that cannot start");
static_assert(OUTPUT_LOST_EXIT_STATUS == STATUS_HELP_UNWRITTEN && OUTPUT_LOST_EXIT_STATUS == STATUS_VERSION_UNWRITTEN,
              "text that cannot be written ends every run alike");

// The reader is woken out of its blocked read and, told that the program
// is ending, returns instead of reading again.
void endReceiveThread(TransferState& ts, Thread* thread) {
  ts.running = false;
  midiWake(&ts.port);
  threadJoin(thread);
}

// Where the message goes: see sayCommandLineError.
int sayOptionError(const StartupSettings& settings, bool afterBanner, const std::string& message) {
  sayCommandLineError(settings, afterBanner, message);
  return STATUS_BAD_OPTION;
}

int failStartup(TransferState& ts, const char* message) {
  print("%s", message);
  ts.status = STATUS_STARTUP_FAILED;
  midiClose(&ts.port);
  flush();
  return STATUS_STARTUP_FAILED;
}

// The thread bodies, on the run's one state (see runPellorin).
void receiveThreadBody(void* state) { receiveThreadMain(*static_cast<TransferState*>(state)); }
void sendThreadBody(void* state) { sendThreadMain(*static_cast<TransferState*>(state)); }

int runProgram(TransferState& ts, StartupSettings& settings, int argc, char** argv) {
  consoleInit();
  // A file that grows past the size limit must give a write error that the
  // program reports, not kill it.
  signal(SIGXFSZ, SIG_IGN);
  // Every other signal that would end the program gives back the terminals
  // and removes a receive's temporary file first. A vanished reader of a
  // pipe or socket stays a write error (see installExitCleanup).
  installExitCleanup();

  parseOptions(argc, argv, &settings);
  setHandshake(ts, settings.handshake);
  // An unknown argument ends the program before anything else is done: it
  // may be an option that was meant to change what the rest does.
  if (!settings.refused.empty()) return sayOptionError(settings, false, settings.refused);
  // Before the banner, so that the first line is the version line that
  // scripts look for; it wins over every other option, a bad one too. The
  // help wins over the version, as it does in most programs.
  if (settings.showHelp) return printHelp();
  if (settings.showVersion) return printBuildInfo();
  for (const std::string& line : settings.ignored) fputs(line.c_str(), stderr);

  const bool banner = showsBanner(settings);
  if (banner) {
    print("OS/2 MIDI SYSEX utility, version 1.0.\n");
    print("\nThis program allows you to send and receive MIDI System");
    print("\nExclusive data dumps between your computer and a MIDI unit.\n");
  }

  if (!settings.error.empty()) return sayOptionError(settings, banner, settings.error);
  if (settings.listPorts) {
    listMidiPorts();
    flush();
    return 0;
  }
  if (!settings.splitDir.empty()) return splitDumpFiles(settings.splitDir, settings.splitFiles);
  if (!settings.inspectFiles.empty()) {
    int status = STATUS_OK;
    for (const std::string& name : settings.inspectFiles)
      if (inspectDumpFile(name.c_str(), settings.inspectList, errorLinesFor(settings)) != STATUS_OK) status = STATUS_TRANSFER_FAILED;
    return status;
  }
  if (!settings.convertFrom.empty())
    return convertSampleFile(settings.convertFrom.c_str(), settings.convertTo.c_str(), settings.sampleNumber,
                             errorLinesFor(settings));
  if (!settings.request.empty()) {
    // Read and checked now, so that a bad request stops the program before
    // the port is opened, as a bad option does.
    DumpRequest request;
    std::string error, warnings;
    if (!loadDumpRequest(settings.request, &request, &error, &warnings))
      return sayOptionError(settings, banner, error);
    if (!warnings.empty()) print("%s%s", banner ? "\n" : "", warnings.c_str());
    settings.run.request = std::move(request.messages);
  }
  // Complete now: from here on the commands, the monitor and the threads
  // only read it.
  ts.run = &settings.run;
  if (oneShotWanted(settings)) {
    int refused = checkOneShot(ts, settings);
    if (refused >= 0) return refused;
  }

  std::string portName;
  if (openRunPort(&ts.port, settings.driverName, settings.portNamed, &portName) != 0) {
    print("\nERROR: %s MIDI driver didn't open!\n", portName.c_str());
    printUsage();
    flush();
    return STATUS_NO_DRIVER;
  }
  // Until the receive thread watches the port, its news are only words.
  midiWatch(&ts.port, sayPortChange, nullptr);
  if (settings.resetDriver) resetDriver(ts);
  if (settings.monitor) {
    // The monitor reads the port itself; no transfer thread runs.
    int status = runMidiMonitor(ts, portName.c_str(), settings.run.quietEndSeconds);
    midiClose(&ts.port);
    flush();
    consoleRestore();
    return status;
  }

  if (eventCreate(&ts.reply.event) != 0) return failStartup(ts, "ERROR: Can't create semaphore!\n");
  // The threads report what happens to a transfer; these are its words.
  ts.events = transferWords();
  Thread receiver;
  if (threadStart(&receiver, receiveThreadBody, &ts) != 0)
    return failStartup(ts, "ERROR: Can't start MIDI Receive thread!\n");
  Thread sender;
  if (threadStart(&sender, sendThreadBody, &ts) != 0) {
    endReceiveThread(ts, &receiver);
    return failStartup(ts, "ERROR: Can't start MIDI Send thread!\n");
  }

  sleepMs(STARTUP_SETTLE_MS);
  if (oneShotWanted(settings)) {
    runOneShot(ts, settings);
    ts.running = false;
  } else {
    runCommandLoop(ts);
  }

  endReceiveThread(ts, &receiver);
  eventPost(&ts.reply.event);
  threadJoin(&sender);
  midiClose(&ts.port);
  flush();
  consoleRestore();
  return ts.status;
}

struct Arguments {
  TransferState* ts;
  StartupSettings* settings;
  int argc;
  char** argv;
};

}  // namespace

int runPellorin(int argc, char** argv) {
  // The one transfer state of the run: the commands and both threads get
  // it from here. It lives outside runGuarded on purpose: what runProgram
  // throws ends the program (_exit) without unwinding this frame, so the
  // threads, still running then, never find the state destroyed under them
  // (and the send thread's wait never holds up that end).
  TransferState ts;
  // The command line's settings, which ts.run points into, live as long.
  StartupSettings settings;
  Arguments arguments = {&ts, &settings, argc, argv};
  return runGuarded(
      [](void* context) {
        const Arguments* a = static_cast<const Arguments*>(context);
        return runProgram(*a->ts, *a->settings, a->argc, a->argv);
      },
      &arguments);
}
