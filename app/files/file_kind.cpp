/*
 * Judges a file by at most its first 512 bytes and words the refusal for a kind that can't be
 * sent. fileKindOf opens a name and hands the descriptor to fileKindOfDescriptor, which reads the
 * start and lets kindOfBytes decide. Every failure on the way gives FILE_KIND_MIDI, so a look
 * alone never refuses a file it could not examine.
 */
#include "app/files/file_kind.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Enough for the WAV header's form type and for a fair look at text.
constexpr size_t LOOK_BYTES = 512;
// Every MIDI status byte has its top bit set; a data byte never has.
constexpr unsigned char STATUS_BIT = 0x80;

// Separators alone are not hex text: at least one digit must be seen. Digits need not come in
// pairs.
bool isHexText(const unsigned char* bytes, size_t n) {
  bool digit = false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = bytes[i];
    if (isxdigit(c)) {
      digit = true;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ',') {
      return false;
    }
  }
  return digit;
}

FileKind kindOfBytes(const unsigned char* bytes, size_t n) {
  // Must come first, as it also guards bytes[0] when n is 0. The text "F0 7E" goes on to the later
  // tests, since its first byte is the letter F, 0x46.
  if (n == 0 || (bytes[0] & STATUS_BIT) != 0) return FILE_KIND_MIDI;
  if (n >= 12 && memcmp(bytes, "RIFF", 4) == 0 && memcmp(bytes + 8, "WAVE", 4) == 0) return FILE_KIND_WAV;
  if (n >= 4 && memcmp(bytes, "MThd", 4) == 0) return FILE_KIND_SMF;
  if (isHexText(bytes, n)) return FILE_KIND_HEX_TEXT;
  return FILE_KIND_NOT_MIDI;
}

// The name with its extension (if any) replaced: "bank.wav" -> "bank.syx".
std::string withExtension(const std::string& name, const char* extension) {
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  // A dot counts only inside the last path component and not at its start: "a.b/bank" and
  // "dir/.syx" (slash 3, dot 4) get the extension appended.
  const bool hasExtension = dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1);
  return (hasExtension ? name.substr(0, dot) : name) + extension;
}

}  // namespace

FileKind fileKindOfDescriptor(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return FILE_KIND_MIDI;
  unsigned char bytes[LOOK_BYTES];
  ssize_t n;
  while ((n = pread(fd, bytes, sizeof bytes, 0)) < 0 && errno == EINTR) {
  }
  return n <= 0 ? FILE_KIND_MIDI : kindOfBytes(bytes, static_cast<size_t>(n));
}

FileKind fileKindOf(const std::string& name) {
  int fd;
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here.
  while ((fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) < 0 && errno == EINTR) {
  }
  if (fd < 0) return FILE_KIND_MIDI;
  const FileKind kind = fileKindOfDescriptor(fd);
  close(fd);
  return kind;
}

std::string fileKindRefusal(const std::string& name, FileKind kind) {
  switch (kind) {
    case FILE_KIND_WAV:
      return name + " is a WAV file: convert it with --convert " + name + " " + withExtension(name, ".syx");
    case FILE_KIND_SMF:
      return name + " is a Standard MIDI File (a song for a sequencer, not bytes for the cable): play it with "
                    "a sequencer such as aplaymidi, or send a .syx dump";
    case FILE_KIND_HEX_TEXT:
      return name + " is text, hexadecimal digits, not MIDI bytes: make a .syx file of it with xxd -r -p " + name +
             " " + withExtension(name, ".syx");
    case FILE_KIND_NOT_MIDI:
      return name + " is not MIDI: its first byte is no MIDI status byte (a .syx dump begins with F0)";
    case FILE_KIND_MIDI: break;
  }
  return {};
}
