#include "app/dump_request.h"

#include "platform/console.h"
#include "platform/dump_file.h"
#include "platform/key_decoder.h"
#include "platform/key_pushback.h"
#include "platform/thread.h"
#include "transfer/sysex_classify.h"
#include "transfer/sysex_format.h"
#include "transfer/transfer_state.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A request goes out at once or not at all: an instrument that takes no
// byte for this long is not going to answer it either.
constexpr int REQUEST_WRITE_STALL_MS = 2000;
// Time allowed for a paced message to leave before its pause begins.
constexpr int REQUEST_DRAIN_MS = 5000;
// How often the drain before a pause looks at the keyboard.
constexpr int REQUEST_KEY_LOOK_MS = 50;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// Only hexadecimal digits and blanks, starting with F0: a file name never
// looks like that in practice, and a request always does.
bool looksLikeBytes(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (isspace(static_cast<unsigned char>(c))) continue;
    if (hexValue(c) < 0) return false;
    digits += static_cast<char>(toupper(static_cast<unsigned char>(c)));
  }
  return digits.size() >= 2 && digits.compare(0, 2, "F0") == 0;
}

bool parseHex(const std::string& text, std::vector<uint8_t>* bytes, std::string* error) {
  int high = -1;
  for (char c : text) {
    if (isspace(static_cast<unsigned char>(c))) continue;
    int v = hexValue(c);
    if (high < 0) {
      high = v;
    } else {
      bytes->push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) {
    *error = "ERROR: /Q needs whole bytes, two hexadecimal digits each: \"" + text + "\" has an odd number!\n";
    return false;
  }
  return true;
}

bool readRequestFile(const std::string& name, std::vector<uint8_t>* bytes, std::string* error) {
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  int err = fd < 0 ? errno : 0;
  uint8_t block[4096];
  while (err == 0) {
    ssize_t n = read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    bytes->insert(bytes->end(), block, block + n);
    if (bytes->size() > MAX_REQUEST_BYTES) {
      close(fd);
      *error = "ERROR: " + name + " is too long for a request (more than " + std::to_string(MAX_REQUEST_BYTES) +
               " bytes)!\n";
      return false;
    }
  }
  if (fd >= 0) close(fd);
  if (err != 0) {
    *error = "ERROR: Can't read " + name + ": " + strerror(err) + "\n";
    return false;
  }
  return true;
}

std::string hexByte(uint8_t b) {
  char text[4];
  snprintf(text, sizeof text, "%02X", b);
  return text;
}

// Cuts the bytes into SysEx messages; anything else in them is refused,
// since an instrument would take a stray byte for the start of something.
bool splitMessages(const std::vector<uint8_t>& bytes, const std::string& source, DumpRequest* request,
                   std::string* error) {
  std::vector<uint8_t> message;
  for (size_t i = 0; i < bytes.size(); ++i) {
    uint8_t b = bytes[i];
    bool fits = message.empty() ? b == SYSEX_START : b < 0x80 || b == SYSEX_END;
    if (!fits) {
      *error = "ERROR: The request in " + source + " is not whole SysEx messages: byte " + std::to_string(i + 1) +
               " is " + hexByte(b) + "!\n";
      return false;
    }
    message.push_back(b);
    if (b == SYSEX_END) {
      request->messages.push_back(message);
      message.clear();
    }
  }
  if (!message.empty() || request->messages.empty()) {
    *error = "ERROR: The request in " + source + " is not whole SysEx messages: " +
             (request->messages.empty() && message.empty() ? "it is empty" : "the last one has no F7") + "!\n";
    return false;
  }
  return true;
}

// A Roland request with a wrong checksum is still sent (the user may know
// an instrument that wants it so), but the user hears about it.
void checkRolandChecksums(const DumpRequest& request, std::string* warnings) {
  for (size_t i = 0; i < request.messages.size(); ++i) {
    const std::vector<uint8_t>& m = request.messages[i];
    // Read as the classifier reads it: a model ID of any width, and no
    // request at all in the old format, whatever its bytes.
    const SysexClass c = sysexClassify(m.data(), m.size());
    if (c.kind != SYSEX_CLASS_ROLAND || (c.command != ROLAND_RQ1 && c.command != ROLAND_RQD) ||
        c.checksum != SYSEX_CHECKSUM_WRONG)
      continue;
    *warnings += "WARNING: The Roland " + std::string(rolandCommandName(c.command)) + " (message " +
                 std::to_string(i + 1) + " of " + request.source + ") has checksum " + hexByte(c.checksumGiven) +
                 "; the right one is " + hexByte(c.checksumRight) + ". It is sent as given.\n";
  }
}

}  // namespace

bool loadDumpRequest(const std::string& text, DumpRequest* request, std::string* error, std::string* warnings) {
  request->messages.clear();
  if (text.empty()) {
    *error = "ERROR: /Q needs a request: hexadecimal bytes (/QF07E7F0601F7) or a .syx file!\n";
    return false;
  }
  std::vector<uint8_t> bytes;
  if (looksLikeBytes(text)) {
    request->source = "/Q";
    if (!parseHex(text, &bytes, error)) return false;
  } else {
    request->source = text;
    if (!readRequestFile(text, &bytes, error)) return false;
  }
  if (!splitMessages(bytes, request->source, request, error)) return false;
  checkRolandChecksums(*request, warnings);
  return true;
}

namespace {

using Clock = std::chrono::steady_clock;

int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A key the user typed within ms that ends what the request is for (any
// key, or Esc only), or -1. A pushed key is no user's and does not count;
// a typed key that ends nothing is dropped, as the caller's wait would.
int keyWithin(int ms, bool anyKeyEnds) {
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const int left = msUntil(until);
    if (waitKeyAvailable(left, true)) {
      dropPushedKey();
      if (keyAvailable()) {
        const int key = readKeyPress();
        if (key == KEY_ESC || anyKeyEnds) return key;
        continue;
      }
    }
    if (left == 0) return -1;
  }
}

// The output of the message before leaves, at most REQUEST_DRAIN_MS, then
// the pause; a key that ends the request ends either at once.
int drainThenPause(TransferState& ts, int pauseMs, bool anyKeyEnds) {
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(REQUEST_DRAIN_MS);
  for (int left = REQUEST_DRAIN_MS; left > 0; left = msUntil(until)) {
    if (midiDrain(&ts.port, std::min(left, REQUEST_KEY_LOOK_MS)) != ETIMEDOUT) break;
    const int key = keyWithin(0, anyKeyEnds);
    if (key >= 0) return key;
  }
  return keyWithin(pauseMs, anyKeyEnds);
}

}  // namespace

bool haveDumpRequest(const TransferState& ts) { return !ts.run->request.empty(); }

int sendDumpRequest(TransferState& ts, bool anyKeyEnds, int* key) {
  const std::vector<std::vector<uint8_t>>& messages = ts.run->request;
  const int requestPauseMs = ts.run->messagePauseMs;
  *key = -1;
  if (messages.empty()) return 0;
  size_t total = 0;
  for (const std::vector<uint8_t>& m : messages) total += m.size();
  print("Sending the request: %zu message%s, %zu bytes.\n", messages.size(), messages.size() == 1 ? "" : "s", total);
  flush();
  for (size_t i = 0; i < messages.size(); ++i) {
    int err = midiWriteWithin(&ts.port, messages[i].data(), messages[i].size(), REQUEST_WRITE_STALL_MS);
    if (err != 0) return err;
    if (requestPauseMs > 0 && i + 1 < messages.size()) {
      // The pause counts from the moment the bytes have left, as a send's
      // does; the user's key does not wait for it.
      *key = drainThenPause(ts, requestPauseMs, anyKeyEnds);
      if (*key >= 0) return 0;
    }
  }
  return 0;
}
