#include "app/files/sample_convert.h"

#include "app/files/sds_stream.h"
#include "app/files/syx_reader.h"
#include "platform/console.h"
#include "platform/dump_file.h"
#include "transfer/status.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <unistd.h>

#ifdef PELLORIN_HAVE_SNDFILE
#include <sndfile.h>

namespace {

// Enough of a file's start to tell a Sample Dump header (F0 7E cc 01)
// from a WAV file ("RIFF" or "RF64", a size, "WAVE").
constexpr size_t HEAD_BYTES = 12;

bool fail(ErrorLines errors, const char* what, const char* name) {
  printErrorLine(errors, "ERROR: %s %s!\n", what, name);
  return false;
}

bool looksLikeWav(const uint8_t* head, size_t n) {
  return n >= HEAD_BYTES && (memcmp(head, "RIFF", 4) == 0 || memcmp(head, "RF64", 4) == 0) &&
         memcmp(head + 8, "WAVE", 4) == 0;
}

// ------------------------------------------------------------------ the file written

// The converted file: a file that is there already is replaced only once
// the conversion has succeeded, and a new one is removed when it failed,
// so a failed conversion leaves the disk as it was. A device or FIFO the
// user named is written to directly, and never removed.
struct Output {
  std::unique_ptr<DumpFile> file = std::make_unique<DumpFile>();
  std::string path;
  std::string tempPath;  // empty when writing to path directly
  bool createdHere = false;
};

bool openOutput(const char* to, Output* out) {
  out->path = to;
  struct stat st;
  if (lstat(to, &st) == 0 && S_ISLNK(st.st_mode)) {
    // Replace what the link points to, not the link.
    char resolved[PATH_MAX];
    if (realpath(to, resolved) != nullptr) out->path = resolved;
  }
  bool exists = stat(out->path.c_str(), &st) == 0;
  if (exists && S_ISREG(st.st_mode)) return dumpCreateBeside(out->file.get(), out->path.c_str(), &out->tempPath) == 0;
  // Only a file this conversion made is removed when it fails: a name that
  // did not open (a link to nowhere) stays as it was.
  out->createdHere = !exists && dumpCreate(out->file.get(), out->path.c_str()) == 0;
  return out->createdHere;
}

void discardOutput(Output* out) {
  if (out->file->fd >= 0) dumpClose(out->file.get());
  if (!out->tempPath.empty()) {
    unlink(out->tempPath.c_str());
  } else if (out->createdHere) {
    unlink(out->path.c_str());
  }
}

// Closes the finished file; it takes its name only once every file of the
// conversion is finished (commitOutput), so a later failure can still
// leave the disk as it was.
bool closeOutput(Output* out) {
  if (dumpFinish(out->file.get(), true) == 0) return true;
  discardOutput(out);
  return false;
}

bool commitOutput(Output* out) {
  if (out->tempPath.empty() || rename(out->tempPath.c_str(), out->path.c_str()) == 0) return true;
  discardOutput(out);
  return false;
}

// ------------------------------------------------------------------ what a WAV file carries beside the samples

// The header fields a WAV file has no place for go into its comment (the
// INFO chunk's ICMT), in words a person can read and this program reads
// back: the sample number, the SysEx channel, the exact bit depth (a WAV
// file only has 8, 16, 24 or 32), and a loop that its smpl chunk cannot
// hold (loop off, or a loop type a WAV file does not know), and that the
// last packet was filled up with zeros (this program fills it with silence
// otherwise), so that a dump comes back byte for byte.
constexpr char NOTE_START[] = "MIDI Sample Dump: sample ";
constexpr size_t NOTE_CAPACITY = 160;
// The pitch the smpl chunk calls the sample's own, as samplers default to:
// middle C.
constexpr int DEFAULT_BASE_NOTE = 60;
// A Sample Dump's sample number has 14 bits, its channel 7.
constexpr unsigned SDS_MAX_CHANNEL = 0x7F;
constexpr uint8_t SDS_LOOP_FORWARD = 0x00;
constexpr uint8_t SDS_LOOP_ALTERNATING = 0x01;
constexpr uint8_t SDS_LOOP_OFF = 0x7F;

bool loopPlays(const SdsHeader& h) { return h.loopType == SDS_LOOP_FORWARD || h.loopType == SDS_LOOP_ALTERNATING; }

// A loop that plays and lies inside the samples, its end word among them
// and not before its start: the one kind a smpl chunk can hold as it is.
// Any other goes into the comment, and the way back reads it from there.
bool loopFitsSmpl(const SdsHeader& h) {
  return loopPlays(h) && h.loopStart <= h.loopEnd && h.loopEnd < h.words;
}

constexpr char NOTE_ZERO_PADDING[] = ", zero padding";

std::string headerNote(const SdsHeader& h, bool zeroPadding) {
  char note[NOTE_CAPACITY];
  int n = snprintf(note, sizeof note, "%s%u, channel %u, %u bits", NOTE_START, h.sampleNumber, h.channel, h.bits);
  if (!loopFitsSmpl(h) && n > 0 && static_cast<size_t>(n) < sizeof note)
    snprintf(note + n, sizeof note - static_cast<size_t>(n), ", loop type %u from %u to %u", h.loopType, h.loopStart,
             h.loopEnd);
  std::string text = note;
  // A period that the WAV file's rate does not give back (cut down to the
  // nanosecond by another writer) is noted too.
  if (sdsPeriodForRate(sdsRateForPeriod(h.periodNs)) != h.periodNs)
    text += ", period " + std::to_string(h.periodNs) + " ns";
  return text + (zeroPadding ? NOTE_ZERO_PADDING : "");
}

// What the note says, where it says it; false when the comment is no such note.
struct HeaderNote {
  unsigned sampleNumber = 0, channel = 0, bits = 0;
  bool loopGiven = false;
  unsigned loopType = 0, loopStart = 0, loopEnd = 0;
  unsigned periodNs = 0;  // 0: the rate's own
  bool zeroPadding = false;
};

bool readHeaderNote(const char* comment, HeaderNote* note) {
  if (comment == nullptr || strncmp(comment, NOTE_START, sizeof NOTE_START - 1) != 0) return false;
  int used = 0;
  if (sscanf(comment + sizeof NOTE_START - 1, "%u, channel %u, %u bits%n", &note->sampleNumber, &note->channel,
             &note->bits, &used) != 3)
    return false;
  const char* rest = comment + sizeof NOTE_START - 1 + used;
  note->loopGiven =
      sscanf(rest, ", loop type %u from %u to %u%n", &note->loopType, &note->loopStart, &note->loopEnd, &used) == 3;
  if (note->loopGiven) rest += used;
  if (sscanf(rest, ", period %u ns%n", &note->periodNs, &used) == 1) rest += used;
  note->zeroPadding = strcmp(rest, NOTE_ZERO_PADDING) == 0;
  return note->sampleNumber <= SDS_MAX_SAMPLE_NUMBER && note->channel <= SDS_MAX_CHANNEL &&
         note->loopType <= SDS_LOOP_OFF;
}

// libsndfile's loop end is one past the loop's last sample, which is the
// word the Sample Dump header names.
bool putLoop(SNDFILE* wav, const SdsHeader& h) {
  SF_INSTRUMENT inst = {};
  inst.gain = 1;
  inst.basenote = DEFAULT_BASE_NOTE;
  inst.velocity_lo = 1;
  inst.velocity_hi = 127;
  inst.key_lo = 0;
  inst.key_hi = 127;
  inst.loop_count = 1;
  inst.loops[0].mode = h.loopType == SDS_LOOP_ALTERNATING ? SF_LOOP_ALTERNATING : SF_LOOP_FORWARD;
  inst.loops[0].start = h.loopStart;
  inst.loops[0].end = h.loopEnd + 1;
  inst.loops[0].count = 0;  // endless, as a Sample Dump loop is
  return sf_command(wav, SFC_SET_INSTRUMENT, &inst, sizeof inst) == SF_TRUE;
}

// ------------------------------------------------------------------ Sample Dump to WAV

int wavSubtype(unsigned bits) {
  return bits <= 8 ? SF_FORMAT_PCM_U8 : bits <= 16 ? SF_FORMAT_PCM_16 : bits <= 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_32;
}

// The file of the n-th of several samples: "name-n.wav" for "name.wav".
std::string sampleFileName(const std::string& to, unsigned n, unsigned of) {
  if (of <= 1) return to;
  size_t slash = to.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = to.rfind('.');
  // A name that is all extension (".wav") or has none takes the number at its end.
  if (dot == std::string::npos || dot <= base) dot = to.size();
  return to.substr(0, dot) + "-" + std::to_string(n) + to.substr(dot);
}

// The file, read a block at a time: each sample a header and then its
// packets; other SysEx messages (a patch bank the instrument sent too) are
// counted and passed over. The first fault in a sample ends the
// conversion, and no file is left of it.
struct DumpToWav {
  const char* from = nullptr;
  ErrorLines errors = ErrorLines::STANDARD_OUTPUT;
  std::string to;
  unsigned samplesInFile = 0;  // the headers the first reading found
  SyxReader reader;
  SdsCheck check;
  unsigned samplesBegun = 0;
  std::vector<std::unique_ptr<Output>> outputs;  // one per sample begun
  SNDFILE* wav = nullptr;                        // of the last one, while it is written
  SdsHeader header;                              // that one's
  uint32_t samples = 0;
  bool zeroPadding = false;  // the last packet of that sample was filled up with zeros
  uint64_t skipped = 0;
  std::vector<std::string> done;  // what to say of each sample once all are written
};

bool broken(const DumpToWav& c, uint64_t at, const std::string& what) {
  printErrorLine(c.errors, "ERROR: The Sample Dump in %s is broken at byte %llu: %s!\n", c.from, static_cast<unsigned long long>(at),
        what.c_str());
  return false;
}

// Ends the WAV file of the sample written last.
bool endWav(DumpToWav* c) {
  if (c->wav == nullptr) return true;
  Output* out = c->outputs.back().get();
  // Set last, when the padding is known; libsndfile puts it after the samples.
  const SdsHeader& h = c->header;
  bool ok = sf_set_string(c->wav, SF_STR_COMMENT, headerNote(h, c->zeroPadding).c_str()) == 0;
  ok = sf_close(c->wav) == 0 && ok;
  c->wav = nullptr;
  if (!ok || !closeOutput(out)) return fail(c->errors, "Writing to", out->path.c_str());
  const std::string name = sampleFileName(c->to, c->samplesBegun, c->samplesInFile);
  if (loopPlays(h) && !loopFitsSmpl(h))
    c->done.push_back("WARNING: The loop of sample " + std::to_string(h.sampleNumber) + " in " + c->from +
                      " lies outside its samples; " + name + " has no loop, only its comment keeps it.\n");
  c->done.push_back("Converted Sample Dump: " + std::to_string(c->samples) + " samples of " + std::to_string(h.bits) +
                    " bits at " + std::to_string(sdsRateForPeriod(h.periodNs)) + " Hz, into " + name +
                    ".\n");
  return true;
}

bool startWav(DumpToWav* c) {
  if (!endWav(c)) return false;
  c->header = c->check.header;
  const SdsHeader& h = c->header;
  ++c->samplesBegun;
  const std::string name = sampleFileName(c->to, c->samplesBegun, c->samplesInFile);
  c->outputs.push_back(std::make_unique<Output>());
  Output* out = c->outputs.back().get();
  SF_INFO info = {};
  info.samplerate = static_cast<int>(sdsRateForPeriod(h.periodNs));
  info.channels = 1;
  info.format = SF_FORMAT_WAV | wavSubtype(h.bits);
  if (!openOutput(name.c_str(), out)) return fail(c->errors, "Can't write", name.c_str());
  c->wav = sf_open_fd(out->file->fd, SFM_WRITE, &info, SF_FALSE);
  if (c->wav == nullptr) return fail(c->errors, "Can't write", name.c_str());
  if (loopFitsSmpl(h) && !putLoop(c->wav, h)) return fail(c->errors, "Can't write", name.c_str());
  c->samples = 0;
  c->zeroPadding = false;
  return true;
}


bool paddedWithZeros(const uint8_t* packet, unsigned bits, unsigned count) {
  for (size_t i = SDS_PACKET_DATA_AT + count * sdsBytesPerWord(bits); i < SDS_CHECKSUM_BYTE; ++i)
    if (packet[i] != 0) return false;
  return true;
}

// Fills a packet's words after count with zeros, its checksum made anew.
void padWithZeros(uint8_t* packet, unsigned bits, unsigned count) {
  for (size_t i = SDS_PACKET_DATA_AT + count * sdsBytesPerWord(bits); i < SDS_CHECKSUM_BYTE; ++i) packet[i] = 0;
  packet[SDS_CHECKSUM_BYTE] = sdsPacketChecksum(packet);
}

bool writePacket(DumpToWav* c) {
  int32_t samples[SDS_MAX_WORDS_PER_PACKET];
  unsigned count = sdsWordsInLastPacket(c->check);
  const unsigned bits = c->check.header.bits;
  sdsDecodePacket(c->reader.kept, bits, samples, count);
  if (count < sdsWordsPerPacket(bits)) c->zeroPadding = paddedWithZeros(c->reader.kept, bits, count);
  if (sf_writef_int(c->wav, samples, count) != static_cast<sf_count_t>(count))
    return fail(c->errors, "Writing to", c->outputs.back()->path.c_str());
  c->samples += count;
  return true;
}

bool takeMessage(DumpToWav* c) {
  const SyxReader& r = c->reader;
  SdsProblem problems[SDS_MAX_PROBLEMS];
  if (sdsCheckMessage(&c->check, r.kept, r.length, r.start, problems) > 0)
    return broken(*c, problems[0].at, sdsProblemText(problems[0]));
  size_t kept = syxKept(r);
  if (sdsIsHeader(r.kept, kept)) return startWav(c);
  if (c->check.tookPacket) return writePacket(c);
  if (sdsIsPacket(r.kept, kept)) return broken(*c, r.start, "a message that is no part of the Sample Dump");
  ++c->skipped;
  return true;
}

bool takeBytes(DumpToWav* c, const uint8_t* bytes, size_t n) {
  while (n > 0) {
    size_t used;
    SyxEvent e = syxRead(&c->reader, bytes, n, &used);
    bytes += used;
    n -= used;
    if (e == SYX_STRAY) return broken(*c, c->reader.strayAt, "a byte outside any SysEx message");
    if (e == SYX_CUT) return broken(*c, c->reader.start, "message cut short (no F7)");
    if (e == SYX_MESSAGE && !takeMessage(c)) return false;
  }
  return true;
}

// Reads the whole file through `take`; false on the first problem, which
// take has reported, or when the file cannot be read.
template <typename Take>
bool readWhole(const char* from, ErrorLines errors, Take take) {
  bool ok = true;
  const int err = syxReadFile(from, [&](const uint8_t* bytes, size_t n) { return ok = take(bytes, n); });
  if (!ok) return false;
  if (err != 0) return fail(errors, "Can't read", from);
  return true;
}

// The first reading: how many samples, so that their files can be named
// before the first is written, and how many whole messages. Faults are
// left to the second reading.
bool countSamples(const char* from, ErrorLines errors, unsigned* count, uint64_t* messages) {
  SyxReader reader;
  *count = 0;
  *messages = 0;
  return readWhole(from, errors, [&](const uint8_t* bytes, size_t n) {
    while (n > 0) {
      size_t used;
      if (syxRead(&reader, bytes, n, &used) == SYX_MESSAGE) {
        ++*messages;
        if (sdsIsHeader(reader.kept, syxKept(reader))) ++*count;
      }
      bytes += used;
      n -= used;
    }
    return true;
  });
}

bool readDump(DumpToWav* c) {
  if (!readWhole(c->from, c->errors, [c](const uint8_t* bytes, size_t n) { return takeBytes(c, bytes, n); })) return false;
  if (syxEnd(&c->reader) == SYX_CUT) return broken(*c, c->reader.start, "message cut short (no F7)");
  SdsProblem problem;
  if (sdsCheckEnd(&c->check, &problem) > 0) return broken(*c, problem.at, sdsProblemText(problem));
  return endWav(c);
}

std::string plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

bool sampleDumpToWav(const char* from, const char* to, ErrorLines errors) {
  DumpToWav c;
  c.from = from;
  c.errors = errors;
  c.to = to;
  uint64_t messages = 0;
  if (!countSamples(from, errors, &c.samplesInFile, &messages)) return false;
  if (c.samplesInFile == 0) {
    // Not a sample at all: other SysEx (a patch bank), or not even that.
    if (messages == 0) return fail(errors, "Can't read a sample from", from);
    printErrorLine(errors, "ERROR: There is no Sample Dump in %s, only %s!\n", from,
          plural(messages, "other SysEx message", "other SysEx messages").c_str());
    return false;
  }
  bool ok = readDump(&c);
  if (c.wav != nullptr) sf_close(c.wav);
  for (auto& out : c.outputs) {
    if (!ok) {
      discardOutput(out.get());
    } else if (!commitOutput(out.get())) {
      ok = fail(errors, "Writing to", out->path.c_str());
    }
  }
  if (!ok) return false;
  for (const std::string& line : c.done) print("%s", line.c_str());
  if (c.skipped > 0)
    print("Skipped %s in %s.\n", plural(c.skipped, "other SysEx message", "other SysEx messages").c_str(), from);
  return true;
}

// ------------------------------------------------------------------ WAV to Sample Dump

bool writeBytes(DumpFile* file, const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (dumpWriteByte(file, bytes[i]) != 0) return false;
  return true;
}

enum WriteOutcome { DUMP_WRITTEN, SAMPLE_UNREADABLE, DUMP_UNWRITABLE };

// The samples of the WAV file, a packet's worth at a time, in libsndfile's
// int scale at the dump's bit depth.
struct SampleSource {
  SNDFILE* file = nullptr;
  bool floats = false;  // floating-point samples, read at a fixed scale
  unsigned bits = 0;
  uint64_t clipped = 0;  // floating-point samples beyond full scale
};

bool isFloat(int subtype) { return subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE; }

// Floating-point samples have 1.0 as full scale, whatever the file's loudest
// one is (libsndfile's own scaling to the int range goes by that loudest
// sample, which would make a quiet file loud and a silent one a NaN). They
// are rounded to the dump's depth; beyond full scale they are clipped, and
// a sample that is no number at all is silence.
int32_t floatSample(double x, unsigned bits, uint64_t* clipped) {
  if (std::isnan(x)) return 0;
  if (x > 1.0 || x < -1.0) ++*clipped;
  const double top = std::ldexp(1.0, static_cast<int>(bits) - 1);
  const double word = std::nearbyint(std::clamp(x * top, -top, top - 1));
  return static_cast<int32_t>(static_cast<int64_t>(word) * (int64_t{1} << (32 - bits)));
}

bool readSamples(SampleSource* src, int32_t* samples, unsigned count) {
  if (!src->floats) return sf_readf_int(src->file, samples, count) == static_cast<sf_count_t>(count);
  double values[SDS_MAX_WORDS_PER_PACKET];
  if (sf_readf_double(src->file, values, count) != static_cast<sf_count_t>(count)) return false;
  for (unsigned i = 0; i < count; ++i) samples[i] = floatSample(values[i], src->bits, &src->clipped);
  return true;
}

// The header, then the packets, each made from the next samples as
// libsndfile reads them.
WriteOutcome writeDump(SampleSource* src, const SdsHeader& header, bool zeroPadding, DumpFile* file) {
  uint8_t message[SDS_PACKET_LENGTH];
  sdsWriteHeader(header, message);
  if (!writeBytes(file, message, SDS_HEADER_LENGTH)) return DUMP_UNWRITABLE;
  const unsigned perPacket = sdsWordsPerPacket(header.bits);
  int32_t samples[SDS_MAX_WORDS_PER_PACKET];
  uint32_t left = header.words;
  for (uint32_t packet = 0; left > 0; ++packet) {
    unsigned count = left < perPacket ? left : perPacket;
    if (!readSamples(src, samples, count)) return SAMPLE_UNREADABLE;
    sdsEncodePacket(static_cast<uint8_t>(packet & 0x7F), header.channel, header.bits, samples, count, message);
    if (zeroPadding && count < perPacket) padWithZeros(message, header.bits, count);
    if (!writeBytes(file, message, SDS_PACKET_LENGTH)) return DUMP_UNWRITABLE;
    left -= count;
  }
  return DUMP_WRITTEN;
}

// The most bits a WAV file's samples can hold, by its subtype; 0 for a
// subtype that is not plain integer PCM.
unsigned containerBits(int subtype) {
  switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return 8;
    case SF_FORMAT_PCM_16: return 16;
    case SF_FORMAT_PCM_24: return 24;
    case SF_FORMAT_PCM_32: return 32;
    default: return 0;
  }
}

// Deeper samples (32-bit integer, floating point, compressed) keep their
// top 24 bits: a Sample Dump holds at most 28, and 24 is the deepest that
// samplers and WAV files share.
constexpr unsigned DEEPEST_KEPT_BITS = 24;

// What a WAV file's samples are when they are no plain numbers but coded
// (libsndfile decodes them); nullptr for integer and floating-point ones.
const char* codingOf(int subtype) {
  switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE: return nullptr;
    case SF_FORMAT_ULAW: return "in mu-law";
    case SF_FORMAT_ALAW: return "in A-law";
    case SF_FORMAT_IMA_ADPCM: return "in IMA ADPCM";
    case SF_FORMAT_MS_ADPCM: return "in Microsoft ADPCM";
    case SF_FORMAT_GSM610: return "in GSM 6.10";
    case SF_FORMAT_G721_32: return "in G.721 ADPCM";
    case SF_FORMAT_G723_24:
    case SF_FORMAT_G723_40: return "in G.723 ADPCM";
    default: return "compressed";
  }
}

// The sample's bit depth: the note's, when the samples fit it (a 12-bit
// sample in its 16-bit WAV file), else the file's own.
unsigned sampleBits(const SF_INFO& in, const HeaderNote* note, const char* from) {
  unsigned bits = containerBits(in.format & SF_FORMAT_SUBMASK);
  if (note != nullptr && note->bits >= SDS_MIN_BITS && note->bits <= bits && note->bits > bits - 8) return note->bits;
  if (bits > 0 && bits <= DEEPEST_KEPT_BITS) return bits;
  // Coded samples lose nothing: what libsndfile decodes fits 24 bits.
  if (const char* coding = codingOf(in.format & SF_FORMAT_SUBMASK); coding != nullptr)
    print("%s holds its samples %s; the Sample Dump has them decoded, as %u-bit samples.\n", from, coding,
          DEEPEST_KEPT_BITS);
  else
    print("WARNING: %s has samples deeper than %u bits; the Sample Dump keeps their top %u bits.\n", from,
          DEEPEST_KEPT_BITS, DEEPEST_KEPT_BITS);
  return DEEPEST_KEPT_BITS;
}

// The loop of the smpl chunk, or of the note, into the header; a Sample
// Dump has one loop, forward or alternating, so a backward one turns
// forward and other loops are left out, each with a warning.
void takeLoop(SNDFILE* src, const HeaderNote* note, const char* from, SdsHeader* header) {
  header->loopType = SDS_LOOP_OFF;
  header->loopStart = header->loopEnd = 0;
  if (note != nullptr && note->loopGiven) {
    header->loopType = static_cast<uint8_t>(note->loopType);
    header->loopStart = note->loopStart;
    header->loopEnd = note->loopEnd;
  }
  SF_INSTRUMENT inst = {};
  if (sf_command(src, SFC_GET_INSTRUMENT, &inst, sizeof inst) != SF_TRUE || inst.loop_count <= 0) return;
  const auto& loop = inst.loops[0];
  if (inst.loop_count > 1)
    print("WARNING: %s has %d loops; a Sample Dump holds one, the first.\n", from, inst.loop_count);
  if (loop.end <= loop.start || loop.end > header->words) {
    print("WARNING: The loop of %s lies outside its samples; the Sample Dump has no loop.\n", from);
    return;
  }
  if (loop.mode == SF_LOOP_BACKWARD)
    print("WARNING: A Sample Dump has no backward loop; the loop of %s plays forward.\n", from);
  header->loopType = loop.mode == SF_LOOP_ALTERNATING ? SDS_LOOP_ALTERNATING : SDS_LOOP_FORWARD;
  header->loopStart = loop.start;
  header->loopEnd = loop.end - 1;
}

// What the WAV file holds, if a Sample Dump can carry it.
bool dumpHeaderFor(SNDFILE* src, const SF_INFO& in, const char* from, int sampleNumber, ErrorLines errors,
                   SdsHeader* header, bool* zeroPadding) {
  int major = in.format & SF_FORMAT_TYPEMASK;
  if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_RF64)
    return fail(errors, "Can't read a sample from", from);
  if (in.channels != 1) return fail(errors, "A Sample Dump holds one channel; this file has more:", from);
  if (in.frames <= 0) return fail(errors, "There is no sample in", from);
  if (in.frames > static_cast<sf_count_t>(SDS_MAX_WORDS)) {
    std::string what = "A Sample Dump holds at most " + std::to_string(SDS_MAX_WORDS) + " samples; this file has " +
                       std::to_string(static_cast<long long>(in.frames)) + ":";
    return fail(errors, what.c_str(), from);
  }
  uint32_t period = in.samplerate > 0 ? sdsPeriodForRate(static_cast<uint32_t>(in.samplerate)) : 0;
  if (period == 0) {
    std::string what = "A Sample Dump can't carry a rate of " + std::to_string(in.samplerate) + " Hz:";
    return fail(errors, what.c_str(), from);
  }
  HeaderNote note;
  const bool noted = readHeaderNote(sf_get_string(src, SF_STR_COMMENT), &note);
  header->bits = sampleBits(in, noted ? &note : nullptr, from);
  header->periodNs = period;
  header->words = static_cast<uint32_t>(in.frames);
  // Without a note: channel 0, and sample number 0 unless the command line
  // gives one, which also wins over the note's.
  *zeroPadding = noted && note.zeroPadding;
  if (noted && note.periodNs > 0 && note.periodNs <= SDS_MAX_PERIOD_NS &&
      sdsRateForPeriod(note.periodNs) == static_cast<uint32_t>(in.samplerate))
    header->periodNs = note.periodNs;
  if (noted) {
    header->sampleNumber = static_cast<uint16_t>(note.sampleNumber);
    header->channel = static_cast<uint8_t>(note.channel);
  }
  if (sampleNumber >= 0) header->sampleNumber = static_cast<uint16_t>(sampleNumber);
  // The period is whole nanoseconds: above 31,796 Hz some rates share one
  // with a neighbour, and read back as the rate sdsRateForPeriod chooses.
  const uint32_t back = sdsRateForPeriod(header->periodNs);
  if (back != static_cast<uint32_t>(in.samplerate))
    print("WARNING: A Sample Dump holds the rate as a period of whole nanoseconds: the %d Hz of %s becomes %u ns, "
          "which reads back as %u Hz.\n",
          in.samplerate, from, header->periodNs, back);
  takeLoop(src, noted ? &note : nullptr, from, header);
  return true;
}

bool wavToSampleDump(const char* from, const char* to, int sampleNumber, ErrorLines errors) {
  SF_INFO in = {};
  SNDFILE* src = sf_open(from, SFM_READ, &in);
  if (src == nullptr) return fail(errors, "Can't read a sample from", from);
  SdsHeader header;
  bool zeroPadding = false;
  if (!dumpHeaderFor(src, in, from, sampleNumber, errors, &header, &zeroPadding)) {
    sf_close(src);
    return false;
  }
  Output out;
  if (!openOutput(to, &out)) {
    sf_close(src);
    return fail(errors, "Can't write", to);
  }
  SampleSource source;
  source.file = src;
  source.floats = isFloat(in.format & SF_FORMAT_SUBMASK);
  source.bits = header.bits;
  WriteOutcome outcome = writeDump(&source, header, zeroPadding, out.file.get());
  sf_close(src);
  if (outcome != DUMP_WRITTEN) {
    discardOutput(&out);
    return outcome == SAMPLE_UNREADABLE ? fail(errors, "Can't read a sample from", from) : fail(errors, "Writing to", to);
  }
  if (!closeOutput(&out) || !commitOutput(&out)) return fail(errors, "Writing to", to);
  if (source.clipped > 0)
    print("WARNING: %s of %s %s beyond full scale (1.0); the Sample Dump clips %s.\n",
          plural(source.clipped, "sample", "samples").c_str(), from, source.clipped == 1 ? "lies" : "lie",
          source.clipped == 1 ? "it" : "them");
  print("Converted %s: %u samples of %u bits at %d Hz, into %s.\n", from, header.words, header.bits, in.samplerate,
        to);
  return true;
}

}  // namespace

int convertSampleFile(const char* from, const char* to, int sampleNumber, ErrorLines errors) {
  auto file = std::make_unique<DumpFile>();
  if (int err = dumpOpenRead(file.get(), from); err != 0) {
    printErrorLine(errors, "ERROR: Can't read %s: %s\n", from, strerror(err));
    return STATUS_TRANSFER_FAILED;
  }
  uint8_t head[HEAD_BYTES];
  size_t got = 0;
  int n = 0;
  while (got < sizeof head && (n = dumpRead(file.get(), head + got, sizeof head - got, -1)) > 0)
    got += static_cast<size_t>(n);
  dumpClose(file.get());
  // Only a WAV file goes to libsndfile: whatever else it can read, it may
  // take a length of its header on trust, or write its own notes about a
  // file to standard output. A file that starts a SysEx message is read as
  // a dump, whatever comes first in it.
  bool ok;
  if (got > 0 && head[0] == SYSEX_START)
    ok = sampleDumpToWav(from, to, errors);
  else if (looksLikeWav(head, got))
    ok = wavToSampleDump(from, to, sampleNumber, errors);
  else
    ok = fail(errors, "Can't read a sample from", from);
  return ok ? STATUS_OK : STATUS_TRANSFER_FAILED;
}

#else

int convertSampleFile(const char*, const char*, int, ErrorLines errors) {
  printErrorLine(errors, "ERROR: This build has no sample conversion (libsndfile was missing)!\n");
  return STATUS_TRANSFER_FAILED;
}

#endif
