// What a file about to be sent is, told from its first bytes: MIDI bytes
// (a SysEx dump, or any MIDI messages), or a file the user has mistaken for
// one (a WAV file, a Standard MIDI File, text). S and "/S" ask it before
// the port is touched, so such a file is refused with what to do instead.
#pragma once

#include <string>

enum FileKind {
  FILE_KIND_MIDI,      // begins with a status byte, or is empty: sent as it is
  FILE_KIND_WAV,       // "RIFF" .... "WAVE"
  FILE_KIND_SMF,       // "MThd": a sequencer's song, not bytes for the wire
  FILE_KIND_HEX_TEXT,  // text of hexadecimal digits, a dump written out by hand
  FILE_KIND_NOT_MIDI,  // first byte a data byte: text or some other file
};

// Looks at a regular file's first bytes without moving fd's offset. A
// FIFO or device (whose bytes a look would take) and a file that cannot be
// read are FILE_KIND_MIDI: the send itself then meets them as it always did.
FileKind fileKindOfDescriptor(int fd);
// The same by name; a file that does not open is FILE_KIND_MIDI.
FileKind fileKindOf(const std::string& name);
// One line without "pellorin: " and without its line end: what the file is
// and what to do with it, for a kind other than FILE_KIND_MIDI.
std::string fileKindRefusal(const std::string& name, FileKind kind);
