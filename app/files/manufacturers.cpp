/*
 * Turns the ID bytes at the start of a SysEx message into readable text by building a numeric key
 * and searching a fixed table for it. One-byte and three-byte IDs share that table, told apart by
 * the THREE_BYTES mark. The ID's hexadecimal form is made along with the key, so an ID the table
 * lacks can still be shown.
 */
#include "app/files/manufacturers.h"

#include "transfer/sysex_classify.h"

#include <cstdio>

namespace {

struct Maker {
  uint32_t id;  // as the classifier numbers it: one byte, or THREE_BYTES | xx yy for 00 xx yy
  const char* name;
};

constexpr uint32_t THREE_BYTES = MAKER_THREE_BYTES;

// The search takes the first match, so a second entry with the same ID would never be found; the
// order is otherwise free. A three-byte maker needs the mark: 07 is Kurzweil, while 00 00 07 is
// Digital Music Corp.
const Maker kMakers[] = {
    {0x01, "Sequential Circuits"}, {0x02, "IDP"}, {0x03, "Voyetra / Octave-Plateau"}, {0x04, "Moog"},
    {0x05, "Passport Designs"}, {0x06, "Lexicon"}, {0x07, "Kurzweil"}, {0x08, "Fender"}, {0x09, "Gulbransen"},
    {0x0A, "AKG Acoustics"}, {0x0B, "Voyce Music"}, {0x0C, "Waveframe"}, {0x0D, "ADA"},
    {0x0E, "Garfield Electronics"}, {0x0F, "Ensoniq"}, {0x10, "Oberheim"}, {0x11, "Apple"},
    {0x12, "Grey Matter Response"}, {0x13, "Digidesign"}, {0x14, "Palmtree Instruments"}, {0x15, "JLCooper"},
    {0x16, "Lowrey"}, {0x17, "Adams-Smith"}, {0x18, "E-mu"}, {0x19, "Harmony Systems"}, {0x1A, "ART"},
    {0x1B, "Baldwin"}, {0x1C, "Eventide"}, {0x1D, "Inventronics"}, {0x1F, "Clarity"}, {0x20, "Passac"},
    {0x21, "SIEL"}, {0x22, "Synthaxe"}, {0x24, "Hohner"}, {0x25, "Twister"}, {0x26, "Solton"},
    {0x27, "Jellinghaus"}, {0x28, "Southworth"}, {0x29, "PPG"}, {0x2A, "JEN"}, {0x2B, "Solid State Logic"},
    {0x2C, "Audio Veritrieb"}, {0x2F, "Elka"}, {0x30, "Dynacord"}, {0x31, "Viscount"}, {0x33, "Clavia"},
    {0x36, "Cheetah"}, {0x38, "Simmons"}, {0x39, "Soundcraft"}, {0x3A, "Steinberg"}, {0x3B, "Wersi"},
    {0x3E, "Waldorf"}, {0x3F, "Quasimidi"}, {0x40, "Kawai"}, {0x41, "Roland"}, {0x42, "Korg"}, {0x43, "Yamaha"},
    {0x44, "Casio"}, {0x46, "Kamiya"}, {0x47, "Akai"}, {0x48, "Victor (JVC)"}, {0x4B, "Fujitsu"}, {0x4C, "Sony"},
    {0x4E, "Teac"}, {0x50, "Matsushita"}, {0x51, "Fostex"}, {0x52, "Zoom"}, {0x54, "Matsushita"},
    {0x55, "Suzuki"}, {0x7D, "Non-Commercial"}, {0x7E, "Universal Non-Real Time"},
    {0x7F, "Universal Real Time"},
    {THREE_BYTES | 0x0007, "Digital Music Corp."}, {THREE_BYTES | 0x0009, "New England Digital"},
    {THREE_BYTES | 0x000E, "Alesis"}, {THREE_BYTES | 0x0015, "KAT"}, {THREE_BYTES | 0x0016, "Opcode"},
    {THREE_BYTES | 0x0017, "Rane"}, {THREE_BYTES | 0x001A, "Allen & Heath Brenell"},
    {THREE_BYTES | 0x001B, "Peavey"}, {THREE_BYTES | 0x001C, "360 Systems"},
    {THREE_BYTES | 0x001F, "Zeta Systems"}, {THREE_BYTES | 0x0020, "Axxes"},
    {THREE_BYTES | 0x003B, "Mark of the Unicorn"}, {THREE_BYTES | 0x0041, "Microsoft"},
    {THREE_BYTES | 0x0058, "Atari"}, {THREE_BYTES | 0x0065, "Turtle Beach"},
    {THREE_BYTES | 0x0066, "Mackie"}, {THREE_BYTES | 0x0105, "M-Audio"}, {THREE_BYTES | 0x010C, "Line 6"},
    {THREE_BYTES | 0x201F, "TC Electronic"}, {THREE_BYTES | 0x2029, "Focusrite / Novation"},
    {THREE_BYTES | 0x2032, "Behringer"}, {THREE_BYTES | 0x2033, "Access Music"},
    {THREE_BYTES | 0x203C, "Elektron"}, {THREE_BYTES | 0x206B, "Arturia"},
    {THREE_BYTES | 0x2109, "Native Instruments"},
};

}  // namespace

std::string manufacturerName(const uint8_t* id, size_t n, size_t* idBytes) {
  // The longest text, such as "00 20 29", takes 9 bytes with its terminator.
  char text[16];
  uint32_t key;
  // A leading 00 announces a three-byte ID, so it is never looked up by itself.
  if (n >= 1 && id[0] != 0x00) {
    *idBytes = 1;
    key = id[0];
    snprintf(text, sizeof text, "%02X", id[0]);
  } else if (n >= 3) {
    *idBytes = 3;
    // 00 20 29 becomes THREE_BYTES | 0x2029, which finds "Focusrite / Novation".
    key = THREE_BYTES | static_cast<uint32_t>(id[1]) << 8 | id[2];
    snprintf(text, sizeof text, "00 %02X %02X", id[1], id[2]);
  } else {
    *idBytes = n;
    // Reached with no bytes, or with a 00 followed by fewer than two more; *idBytes is then the 0,
    // 1 or 2 bytes present.
    return "no ID";
  }
  for (const Maker& m : kMakers) {
    if (m.id == key) return std::string(m.name) + " (" + text + ")";
  }
  return std::string("unknown (") + text + ")";
}
