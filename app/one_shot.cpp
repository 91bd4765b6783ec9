#include "app/one_shot.h"

#include "app/files/file_kind.h"
#include "app/files/sample_convert.h"
#include "platform/console.h"
#include "transfer/protocols/protocol.h"
#include "transfer/transfer_state.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Why `name` cannot be sent: 0, or an errno value.
int unreadable(const std::string& name) {
  int fd;
  while ((fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) < 0 && errno == EINTR) {
  }
  if (fd < 0) return errno;
  struct stat st;
  int err = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  close(fd);
  return err;
}

int refuse(const StartupSettings& settings, const std::string& message, int status) {
  sayCommandLineError(settings, showsBanner(settings), message);
  return status;
}

// A sample moves as a WAV file only under the Sample Dump handshake: with
// no handshake, or Roland's, a WAV file's bytes mean nothing to the wire.
bool sampleDumpOn(const TransferState& ts) { return ts.handshakeOn && ts.protocol.load()->carriesSamples; }

// The name with its extension (if any) replaced: "kick.wav" -> "kick.syx".
std::string withExtension(const std::string& name, const char* extension) {
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  const bool hasExtension = dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1);
  return (hasExtension ? name.substr(0, dot) : name) + extension;
}

// A name for a temporary Sample Dump that no file has: "dir/" + the
// hidden "." + base + "-XXXXXX.syx". Empty when none can be made there
// (errno says why). The name is taken and given back at once, so that the
// file is then written as a new one, never over another.
std::string freshDumpName(const std::string& dir, const std::string& base) {
  std::string pattern = dir + "." + base + "-XXXXXX.syx";
  std::vector<char> path(pattern.begin(), pattern.end());
  path.push_back('\0');
  const int fd = mkstemps(path.data(), 4);
  if (fd < 0) return {};
  close(fd);
  unlink(path.data());
  return path.data();
}

std::string directoryOf(const std::string& name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

std::string baseOf(const std::string& name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

void sayCantWrite(TransferState& ts, const std::string& name, int err) {
  print("ERROR: Can't write %s!\n", name.c_str());
  flush();
  fprintf(stderr, "pellorin: %s: %s\n", name.c_str(), strerror(err));
  ts.status = STATUS_TRANSFER_FAILED;
}

// "--receive kick.wav": the Sample Dump goes into a temporary file beside
// the WAV file, which the conversion then writes; the dump is kept as
// kick.syx only when asked for and only when both halves succeeded, so a
// failure leaves neither file (and an old one of either name as it was).
void receiveWav(TransferState& ts, const StartupSettings& settings) {
  const std::string& name = settings.receiveInto;
  const std::string dump = freshDumpName(directoryOf(name), baseOf(name));
  if (dump.empty()) return sayCantWrite(ts, directoryOf(name).empty() ? "." : directoryOf(name), errno);
  receiveOneShot(ts, name, dump);
  // Its error lines stay with the receive's own, on standard output.
  if (ts.status == STATUS_OK &&
      convertSampleFile(dump.c_str(), name.c_str(), -1, ErrorLines::STANDARD_OUTPUT) != STATUS_OK)
    ts.status = STATUS_TRANSFER_FAILED;
  if (ts.status == STATUS_OK && settings.keepSyx) {
    const std::string kept = withExtension(name, ".syx");
    if (rename(dump.c_str(), kept.c_str()) != 0) {
      const int err = errno;
      unlink(name.c_str());
      sayCantWrite(ts, kept, err);
    } else {
      print("The Sample Dump is kept in %s.\n", kept.c_str());
    }
  }
  unlink(dump.c_str());
}

// "--send kick.wav": converted into a temporary Sample Dump, which goes
// out under the handshake and is removed after.
void sendWav(TransferState& ts, const std::string& name) {
  const char* tmp = getenv("TMPDIR");
  std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  if (dir.back() != '/') dir += '/';
  const std::string dump = freshDumpName(dir, "pellorin-" + baseOf(name));
  if (dump.empty()) return sayCantWrite(ts, dir, errno);
  sendOneShot(ts, name, dump);
  unlink(dump.c_str());
}

}  // namespace

bool oneShotWanted(const StartupSettings& settings) {
  return !settings.receiveInto.empty() || !settings.sendFiles.empty();
}

int checkOneShot(const TransferState& ts, const StartupSettings& settings) {
  for (const std::string& name : settings.sendFiles) {
    // Every file is looked at first, so a restore never stops half-way
    // for a name mistyped further on.
    int err = unreadable(name);
    if (err != 0)
      return refuse(settings, "ERROR: Can't read " + name + ": " + strerror(err) + "\n", STATUS_TRANSFER_FAILED);
  }
  for (const std::string& name : settings.sendFiles) {
    // Nothing goes out when one of them is no MIDI at all.
    const FileKind kind = fileKindOf(name);
    if (kind == FILE_KIND_MIDI || (kind == FILE_KIND_WAV && sampleDumpOn(ts))) continue;
    flush();
    fprintf(stderr, "pellorin: %s\n", fileKindRefusal(name, kind).c_str());
    return STATUS_TRANSFER_FAILED;
  }
  if (settings.receiveInto.empty()) return -1;
  const std::string& name = settings.receiveInto;
  struct stat st;
  if (stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return refuse(settings, "ERROR: Can't write " + name + ": " + strerror(EISDIR) + "\n", STATUS_TRANSFER_FAILED);
  // A WAV file is made from a Sample Dump; without its handshake the dump
  // would be SysEx bytes in a file that only looks like a WAV file.
  if (namesWavFile(name) && !sampleDumpOn(ts))
    return refuse(settings, "ERROR: " + name + " is a WAV file: receiving a sample into it takes the Sample Dump "
                  "handshake (--sds, /H2)!\n", STATUS_BAD_OPTION);
  // Nothing would ever end the receive: no key can come, no quiet time is
  // set and no handshake says where the dump ends.
  if (!inputIsTerminal() && settings.run.quietEndSeconds == 0 && !ts.handshakeOn)
    return refuse(settings, "ERROR: /R needs a way to end the dump: a terminal to press a key on, a quiet time (/T) "
                  "or a handshake (/H1, /H2)!\n",
                  STATUS_BAD_OPTION);
  return -1;
}

void runOneShot(TransferState& ts, const StartupSettings& settings) {
  if (!settings.receiveInto.empty()) {
    if (namesWavFile(settings.receiveInto)) receiveWav(ts, settings);
    else receiveOneShot(ts, settings.receiveInto);
    return;
  }
  for (const std::string& name : settings.sendFiles) {
    if (sampleDumpOn(ts) && fileKindOf(name) == FILE_KIND_WAV) sendWav(ts, name);
    else sendOneShot(ts, name);
    // What is sent after a failure would land on an instrument in an
    // unknown state.
    if (ts.status != STATUS_OK) return;
  }
}
