#include "app/sample_convert.h"

#include "app/sds_stream.h"
#include "app/syx_reader.h"
#include "platform/console.h"
#include "platform/dump_file.h"
#include "transfer/transfer_state.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#ifdef PELLORIN_HAVE_SNDFILE
#include <sndfile.h>

namespace {

// Enough of a file's start to tell a Sample Dump header (F0 7E cc 01)
// from a WAV file ("RIFF" or "RF64", a size, "WAVE").
constexpr size_t HEAD_BYTES = 12;
constexpr size_t READ_BLOCK = 16384;

bool fail(const char* what, const char* name) {
  print("ERROR: %s %s!\n", what, name);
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
  out->createdHere = !exists;
  return dumpCreate(out->file.get(), out->path.c_str()) == 0;
}

void discardOutput(Output* out) {
  if (out->file->fd >= 0) dumpClose(out->file.get());
  if (!out->tempPath.empty()) {
    unlink(out->tempPath.c_str());
  } else if (out->createdHere) {
    unlink(out->path.c_str());
  }
}

bool finishOutput(Output* out) {
  int err = dumpFinish(out->file.get(), true);
  if (err == 0 && !out->tempPath.empty() && rename(out->tempPath.c_str(), out->path.c_str()) != 0) err = errno;
  if (err == 0) return true;
  discardOutput(out);
  return false;
}

// ------------------------------------------------------------------ Sample Dump to WAV

int wavSubtype(unsigned bits) {
  return bits <= 8 ? SF_FORMAT_PCM_U8 : bits <= 16 ? SF_FORMAT_PCM_16 : bits <= 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_32;
}

// The file, read a block at a time: one sample, its header and then its
// packets, with nothing else before, between or after them. The first
// problem ends the conversion.
struct DumpToWav {
  const char* from = nullptr;
  const char* to = nullptr;
  SyxReader reader;
  SdsCheck check;
  bool haveHeader = false;
  Output out;
  SNDFILE* wav = nullptr;
  uint32_t samples = 0;
};

bool broken(const DumpToWav& c, uint64_t at, const std::string& what) {
  print("ERROR: The Sample Dump in %s is broken at byte %llu: %s!\n", c.from, static_cast<unsigned long long>(at),
        what.c_str());
  return false;
}

bool startWav(DumpToWav* c) {
  const SdsHeader& h = c->check.header;
  SF_INFO info = {};
  info.samplerate = static_cast<int>(sdsRateForPeriod(h.periodNs));
  info.channels = 1;
  info.format = SF_FORMAT_WAV | wavSubtype(h.bits);
  if (!openOutput(c->to, &c->out)) return fail("Can't write", c->to);
  c->wav = sf_open_fd(c->out.file->fd, SFM_WRITE, &info, SF_FALSE);
  if (c->wav == nullptr) {
    discardOutput(&c->out);
    return fail("Can't write", c->to);
  }
  c->haveHeader = true;
  return true;
}

bool writePacket(DumpToWav* c) {
  int32_t samples[SDS_MAX_WORDS_PER_PACKET];
  unsigned count = sdsWordsInLastPacket(c->check);
  sdsDecodePacket(c->reader.kept, c->check.header.bits, samples, count);
  if (sf_writef_int(c->wav, samples, count) != static_cast<sf_count_t>(count)) return fail("Writing to", c->to);
  c->samples += count;
  return true;
}

bool takeMessage(DumpToWav* c) {
  const SyxReader& r = c->reader;
  SdsProblem problems[SDS_MAX_PROBLEMS];
  if (sdsCheckMessage(&c->check, r.kept, r.length, r.start, problems) > 0)
    return broken(*c, problems[0].at, sdsProblemText(problems[0]));
  size_t kept = syxKept(r);
  if (sdsIsHeader(r.kept, kept)) {
    if (c->haveHeader) return broken(*c, r.start, "a second Sample Dump header (one sample to a file)");
    return startWav(c);
  }
  if (c->check.tookPacket) return writePacket(c);
  return broken(*c, r.start, "a message that is no part of the Sample Dump");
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

bool readDump(DumpToWav* c) {
  auto in = std::make_unique<DumpFile>();
  if (dumpOpenRead(in.get(), c->from) != 0) return fail("Can't read", c->from);
  uint8_t block[READ_BLOCK];
  int n = 0;
  bool ok = true;
  while (ok && (n = dumpRead(in.get(), block, sizeof block, -1)) > 0) ok = takeBytes(c, block, static_cast<size_t>(n));
  dumpClose(in.get());
  if (!ok) return false;
  if (n == DUMP_ERROR) return fail("Can't read", c->from);
  if (syxEnd(&c->reader) == SYX_CUT) return broken(*c, c->reader.start, "message cut short (no F7)");
  SdsProblem problem;
  if (sdsCheckEnd(&c->check, &problem) > 0) return broken(*c, problem.at, sdsProblemText(problem));
  return true;
}

bool sampleDumpToWav(const char* from, const char* to) {
  DumpToWav c;
  c.from = from;
  c.to = to;
  bool ok = readDump(&c);
  if (c.wav != nullptr && sf_close(c.wav) != 0 && ok) ok = fail("Writing to", to);
  if (!ok || !c.haveHeader) {
    if (c.haveHeader) discardOutput(&c.out);
    return false;
  }
  if (!finishOutput(&c.out)) return fail("Writing to", to);
  print("Converted %s: %u samples of %u bits at %u Hz, into %s.\n", "Sample Dump", c.samples, c.check.header.bits,
        sdsRateForPeriod(c.check.header.periodNs), to);
  return true;
}

// ------------------------------------------------------------------ WAV to Sample Dump

bool writeBytes(DumpFile* file, const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (dumpWriteByte(file, bytes[i]) != 0) return false;
  return true;
}

enum WriteOutcome { DUMP_WRITTEN, SAMPLE_UNREADABLE, DUMP_UNWRITABLE };

// The header, then the packets, each made from the next samples as
// libsndfile reads them.
WriteOutcome writeDump(SNDFILE* src, const SdsHeader& header, DumpFile* file) {
  uint8_t message[SDS_PACKET_LENGTH];
  sdsWriteHeader(header, message);
  if (!writeBytes(file, message, SDS_HEADER_LENGTH)) return DUMP_UNWRITABLE;
  const unsigned perPacket = sdsWordsPerPacket(header.bits);
  int32_t samples[SDS_MAX_WORDS_PER_PACKET];
  uint32_t left = header.words;
  for (uint32_t packet = 0; left > 0; ++packet) {
    unsigned count = left < perPacket ? left : perPacket;
    if (sf_readf_int(src, samples, count) != static_cast<sf_count_t>(count)) return SAMPLE_UNREADABLE;
    sdsEncodePacket(static_cast<uint8_t>(packet & 0x7F), header.channel, header.bits, samples, count, message);
    if (!writeBytes(file, message, SDS_PACKET_LENGTH)) return DUMP_UNWRITABLE;
    left -= count;
  }
  return DUMP_WRITTEN;
}

// What the WAV file holds, if a Sample Dump can carry it.
bool dumpHeaderFor(const SF_INFO& in, const char* from, SdsHeader* header) {
  int major = in.format & SF_FORMAT_TYPEMASK;
  if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_RF64)
    return fail("Can't read a sample from", from);
  if (in.channels != 1) return fail("A Sample Dump holds one channel; this file has more:", from);
  if (in.frames <= 0) return fail("There is no sample in", from);
  if (in.frames > static_cast<sf_count_t>(SDS_MAX_WORDS)) {
    std::string what = "A Sample Dump holds at most " + std::to_string(SDS_MAX_WORDS) + " samples; this file has " +
                       std::to_string(static_cast<long long>(in.frames)) + ":";
    return fail(what.c_str(), from);
  }
  uint32_t period = in.samplerate > 0 ? sdsPeriodForRate(static_cast<uint32_t>(in.samplerate)) : 0;
  if (period == 0) {
    std::string what = "A Sample Dump can't carry a rate of " + std::to_string(in.samplerate) + " Hz:";
    return fail(what.c_str(), from);
  }
  int subtype = in.format & SF_FORMAT_SUBMASK;
  header->bits = subtype == SF_FORMAT_PCM_S8 || subtype == SF_FORMAT_PCM_U8 ? 8 : subtype == SF_FORMAT_PCM_16 ? 16 : 24;
  header->periodNs = period;
  header->words = static_cast<uint32_t>(in.frames);
  // Channel 0, sample number 0, and loop type 0 with both loop points at
  // 0, as this program's dumps have always had them.
  return true;
}

bool wavToSampleDump(const char* from, const char* to) {
  SF_INFO in = {};
  SNDFILE* src = sf_open(from, SFM_READ, &in);
  if (src == nullptr) return fail("Can't read a sample from", from);
  SdsHeader header;
  if (!dumpHeaderFor(in, from, &header)) {
    sf_close(src);
    return false;
  }
  Output out;
  if (!openOutput(to, &out)) {
    sf_close(src);
    return fail("Can't write", to);
  }
  WriteOutcome outcome = writeDump(src, header, out.file.get());
  sf_close(src);
  if (outcome != DUMP_WRITTEN) {
    discardOutput(&out);
    return outcome == SAMPLE_UNREADABLE ? fail("Can't read a sample from", from) : fail("Writing to", to);
  }
  if (!finishOutput(&out)) return fail("Writing to", to);
  print("Converted %s: %u samples of %u bits at %d Hz, into %s.\n", from, header.words, header.bits, in.samplerate,
        to);
  return true;
}

}  // namespace

int convertSampleFile(const char* from, const char* to) {
  auto file = std::make_unique<DumpFile>();
  if (dumpOpenRead(file.get(), from) != 0) {
    print("ERROR: Can't find this file!\n");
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
  // file to standard output.
  bool ok;
  if (sdsIsHeader(head, got))
    ok = sampleDumpToWav(from, to);
  else if (looksLikeWav(head, got))
    ok = wavToSampleDump(from, to);
  else
    ok = fail("Can't read a sample from", from);
  return ok ? STATUS_OK : STATUS_TRANSFER_FAILED;
}

#else

int convertSampleFile(const char*, const char*) {
  print("ERROR: This build has no sample conversion (libsndfile was missing)!\n");
  return STATUS_TRANSFER_FAILED;
}

#endif
