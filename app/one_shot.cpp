#include "app/one_shot.h"

#include "app/file_kind.h"
#include "platform/console.h"
#include "transfer/transfer_state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    if (kind == FILE_KIND_MIDI) continue;
    flush();
    fprintf(stderr, "pellorin: %s\n", fileKindRefusal(name, kind).c_str());
    return STATUS_TRANSFER_FAILED;
  }
  if (settings.receiveInto.empty()) return -1;
  const std::string& name = settings.receiveInto;
  struct stat st;
  if (stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return refuse(settings, "ERROR: Can't write " + name + ": " + strerror(EISDIR) + "\n", STATUS_TRANSFER_FAILED);
  // Nothing would ever end the receive: no key can come, no quiet time is
  // set and no handshake says where the dump ends.
  if (!inputIsTerminal() && settings.quietEndSeconds == 0 && !ts.handshakeOn)
    return refuse(settings, "ERROR: /R needs a way to end the dump: a terminal to press a key on, a quiet time (/T) "
                  "or a handshake (/H1, /H2)!\n",
                  STATUS_BAD_OPTION);
  return -1;
}

void runOneShot(TransferState& ts, const StartupSettings& settings) {
  if (!settings.receiveInto.empty()) {
    receiveOneShot(ts, settings.receiveInto);
    return;
  }
  for (const std::string& name : settings.sendFiles) {
    sendOneShot(ts, name);
    // What is sent after a failure would land on an instrument in an
    // unknown state.
    if (ts.status != STATUS_OK) return;
  }
}
