#include "platform/alsa_quiet.h"

#include <alsa/asoundlib.h>

#include <mutex>

namespace {

void dropAlsaMessage(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

void quietAlsaMessages() {
  // Backends may be opened from the reader thread as well (a lost port
  // looked for again): once, whoever comes first.
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(dropAlsaMessage); });
}
