#include "app/sample_convert.h"

#include "platform/console.h"
#include "transfer/transfer_state.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifdef PELLORIN_HAVE_SNDFILE
#include <sndfile.h>

namespace {

constexpr size_t SDS_HEADER_BYTES = 21;
constexpr size_t SDS_PACKET_BYTES = 127;
constexpr size_t SDS_PACKET_DATA_BYTES = 120;
constexpr size_t SDS_BITS_BYTE = 6;
constexpr size_t SDS_LENGTH_BYTE = 10;  // three 7-bit bytes, low first
constexpr unsigned SDS_MAX_LENGTH = (1u << 21) - 1;

void putLength(std::vector<uint8_t>* header, unsigned words) {
  (*header)[SDS_LENGTH_BYTE] = words & 0x7F;
  (*header)[SDS_LENGTH_BYTE + 1] = (words >> 7) & 0x7F;
  (*header)[SDS_LENGTH_BYTE + 2] = (words >> 14) & 0x7F;
}

bool isSampleDump(const std::vector<uint8_t>& b) {
  return b.size() >= SDS_HEADER_BYTES && b[0] == 0xF0 && b[1] == 0x7E && b[3] == 0x01;
}

// An in-memory file for libsndfile's virtual I/O.
struct Memory {
  std::vector<uint8_t>* bytes;
  sf_count_t pos;
};

sf_count_t memLength(void* m) { return static_cast<sf_count_t>(static_cast<Memory*>(m)->bytes->size()); }
sf_count_t memTell(void* m) { return static_cast<Memory*>(m)->pos; }
sf_count_t memSeek(sf_count_t offset, int whence, void* m) {
  Memory* mem = static_cast<Memory*>(m);
  sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? mem->pos : memLength(m);
  sf_count_t to = base + offset;
  if (to < 0) return -1;
  mem->pos = to;
  return to;
}
sf_count_t memRead(void* out, sf_count_t n, void* m) {
  Memory* mem = static_cast<Memory*>(m);
  sf_count_t room = memLength(m) - mem->pos;
  if (n > room) n = room > 0 ? room : 0;
  memcpy(out, mem->bytes->data() + mem->pos, static_cast<size_t>(n));
  mem->pos += n;
  return n;
}
sf_count_t memWrite(const void*, sf_count_t, void*) { return 0; }

unsigned samplesPerPacket(unsigned bits) {
  unsigned bytesPerSample = (bits + 6) / 7;
  return bytesPerSample == 0 ? 0 : static_cast<unsigned>(SDS_PACKET_DATA_BYTES) / bytesPerSample;
}

bool patchLength(const char* path, size_t words) {
  std::vector<uint8_t> field(SDS_LENGTH_BYTE + 3);
  putLength(&field, static_cast<unsigned>(words));
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(SDS_LENGTH_BYTE));
  f.write(reinterpret_cast<const char*>(field.data() + SDS_LENGTH_BYTE), 3);
  f.close();
  return !f.fail();
}

bool fail(const char* what, const char* name) {
  print("ERROR: %s %s!\n", what, name);
  return false;
}

bool sampleDumpToWav(std::vector<uint8_t> sds, const char* to) {
  unsigned bits = sds[SDS_BITS_BYTE];
  unsigned length = sds[SDS_LENGTH_BYTE] | sds[SDS_LENGTH_BYTE + 1] << 7 | sds[SDS_LENGTH_BYTE + 2] << 14;
  unsigned perPacket = samplesPerPacket(bits);
  if (bits < 8 || bits > 28 || perPacket == 0) return fail("Unsupported sample size in", "the dump header");
  // libsndfile hands out a packet's samples only while the header's length
  // reaches past the end of that packet: the samples of a last, partly
  // filled packet come out as silence, and a dump of a single packet gives
  // none at all. A length one packet beyond the data makes it decode them
  // all; only the real length, or what the packets hold, is kept.
  size_t packetsThere = (sds.size() - SDS_HEADER_BYTES) / SDS_PACKET_BYTES;
  if (length > packetsThere * perPacket) length = static_cast<unsigned>(packetsThere * perPacket);
  unsigned decodable = (length + perPacket - 1) / perPacket * perPacket + perPacket;
  if (decodable > SDS_MAX_LENGTH) decodable = SDS_MAX_LENGTH;
  putLength(&sds, decodable);
  Memory mem = {&sds, 0};
  SF_VIRTUAL_IO io = {memLength, memSeek, memRead, memWrite, memTell};
  SF_INFO in = {};
  SNDFILE* src = sf_open_virtual(&io, SFM_READ, &in, &mem);
  if (src == nullptr) return fail("Not a Sample Dump file:", sf_strerror(nullptr));
  std::vector<int> samples(length);
  sf_count_t got = sf_readf_int(src, samples.data(), length);
  sf_close(src);
  if (got < static_cast<sf_count_t>(length)) samples.resize(static_cast<size_t>(got > 0 ? got : 0));

  SF_INFO out = {};
  out.samplerate = in.samplerate;
  out.channels = 1;
  out.format = SF_FORMAT_WAV | (bits <= 8 ? SF_FORMAT_PCM_U8 : bits <= 16 ? SF_FORMAT_PCM_16
                                                 : bits <= 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_32);
  SNDFILE* dst = sf_open(to, SFM_WRITE, &out);
  if (dst == nullptr) return fail("Can't write", to);
  sf_count_t put = sf_writef_int(dst, samples.data(), static_cast<sf_count_t>(samples.size()));
  int err = sf_close(dst);
  if (put != static_cast<sf_count_t>(samples.size()) || err != 0) return fail("Writing to", to);
  print("Converted %s: %u samples of %u bits at %d Hz, into %s.\n", "Sample Dump", static_cast<unsigned>(samples.size()),
        bits, out.samplerate, to);
  return true;
}

bool wavToSampleDump(const char* from, const char* to) {
  SF_INFO in = {};
  SNDFILE* src = sf_open(from, SFM_READ, &in);
  if (src == nullptr) return fail("Can't read a sample from", from);
  if (in.channels != 1) {
    sf_close(src);
    return fail("A Sample Dump holds one channel; this file has more:", from);
  }
  int subtype = in.format & SF_FORMAT_SUBMASK;
  int bits = subtype == SF_FORMAT_PCM_S8 || subtype == SF_FORMAT_PCM_U8 ? 8 : subtype == SF_FORMAT_PCM_16 ? 16 : 24;
  std::vector<int> samples(static_cast<size_t>(in.frames));
  sf_count_t got = sf_readf_int(src, samples.data(), in.frames);
  sf_close(src);
  samples.resize(static_cast<size_t>(got > 0 ? got : 0));

  SF_INFO out = {};
  out.samplerate = in.samplerate;
  out.channels = 1;
  out.format = SF_FORMAT_SDS | (bits == 8 ? SF_FORMAT_PCM_S8 : bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24);
  // libsndfile pads a last, partly filled packet itself, but clears the
  // wrong buffer doing so and zeroes the first samples of that packet. It
  // gets whole packets, padded here with silence, and the header's length
  // is set back to the real one afterwards.
  size_t length = samples.size();
  unsigned perPacket = samplesPerPacket(static_cast<unsigned>(bits));
  samples.resize((length + perPacket - 1) / perPacket * perPacket, 0);
  SNDFILE* dst = sf_open(to, SFM_WRITE, &out);
  if (dst == nullptr) return fail("Can't write", to);
  sf_count_t put = sf_writef_int(dst, samples.data(), static_cast<sf_count_t>(samples.size()));
  int err = sf_close(dst);
  if (put != static_cast<sf_count_t>(samples.size()) || err != 0 || !patchLength(to, length))
    return fail("Writing to", to);
  samples.resize(length);
  print("Converted %s: %u samples of %d bits at %d Hz, into %s.\n", from, static_cast<unsigned>(samples.size()), bits,
        in.samplerate, to);
  return true;
}

}  // namespace

int convertSampleFile(const char* from, const char* to) {
  std::ifstream f(from, std::ios::binary);
  if (!f) {
    print("ERROR: Can't find this file!\n");
    return STATUS_TRANSFER_FAILED;
  }
  std::vector<uint8_t> head(SDS_HEADER_BYTES);
  f.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(f.gcount()));
  bool ok;
  if (isSampleDump(head)) {
    f.seekg(0);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ok = sampleDumpToWav(std::move(all), to);
  } else {
    ok = wavToSampleDump(from, to);
  }
  return ok ? STATUS_OK : STATUS_TRANSFER_FAILED;
}

#else

int convertSampleFile(const char*, const char*) {
  print("ERROR: This build has no sample conversion (libsndfile was missing)!\n");
  return STATUS_TRANSFER_FAILED;
}

#endif
