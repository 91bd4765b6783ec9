// /I and /X on the files that used to break them, through the real binary:
// inputs far larger than any dump, headers that promise more than a file
// holds, samples longer than a Sample Dump can carry, rates that must come
// back exactly, and broken Sample Dumps that must never pass for good ones.
#include "e2e_support.h"
#include "wave_files.h"

#include "emulator/sds_format.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using emu::Bytes;
using rig::ExitStatus;
using namespace e2e;

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ------------------------------------------------------------------ runs with their peak memory

struct MeasuredRun {
  ExitStatus status;
  bool timedOut = false;
  std::string out;
  std::string err;
  long peakKb = -1;  // the largest resident set, from wait4's rusage
};

// Under ThreadSanitizer every byte the readers look at costs a hundred
// times more: files a few times smaller, against a bound as many times
// smaller, show the same on a machine of two cores.
#if defined(__SANITIZE_THREAD__)
constexpr uintmax_t kHugeDivisor = 16;
#else
constexpr uintmax_t kHugeDivisor = 1;
#endif

// Runs the binary with its output going to files (a pipe that nobody
// reads would stall a program that prints a lot) and takes its peak
// resident memory as the kernel counted it. That count starts from the
// memory of the test itself, which the child had before its exec, so
// only a comparison with a run on a tiny file tells what the program took.
MeasuredRun runMeasured(const std::vector<std::string>& options) {
  rig::TempDir outputs;
  const std::string outPath = (outputs / "stdout").string();
  const std::string errPath = (outputs / "stderr").string();
  std::vector<std::string> args = {rig::kPellorinBinary, kNoPort};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  MeasuredRun run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn: " << strerror(rc);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + rig::scaled(rig::Millis{kHugeDivisor > 1 ? 90000 : 30000});
  int status = 0;
  rusage usage = {};
  for (;;) {
    pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      ADD_FAILURE() << "wait4: " << strerror(errno);
      return run;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      run.timedOut = true;
      kill(pid, SIGKILL);
      while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  run.status = WIFEXITED(status) ? ExitStatus::exited(WEXITSTATUS(status)) : ExitStatus::killed(WTERMSIG(status));
  run.peakKb = usage.ru_maxrss;
  run.out = rig::readFile(outPath);
  run.err = rig::readFile(errPath);
  return run;
}

// A file of `size` bytes that starts with `start` and goes on with zeros,
// which the file system keeps as a hole: it costs neither disk nor time.
std::filesystem::path sparseFile(const rig::TempDir& dir, const std::string& name, const Bytes& start,
                                 uintmax_t size) {
  const std::filesystem::path path = dir.write(name, text(start));
  std::filesystem::resize_file(path, size);
  return path;
}

constexpr uintmax_t kMiB = 1024 * 1024;
// What a run may take beyond a run on a file of a few bytes: far below
// every input here, far above the program's buffers with any sanitizer.
constexpr long kGrowthLimitKb = static_cast<long>(64 * 1024 / kHugeDivisor);

// A FLAC file of nothing but its STREAMINFO block, claiming `samples`
// 16-bit mono samples at 44,100 Hz.
Bytes flacClaiming(uint64_t samples) {
  Bytes b = {'f', 'L', 'a', 'C', 0x80, 0, 0, 34, 0x10, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0, 0};
  const uint64_t fields = uint64_t{44100} << 44 | uint64_t{0} << 41 | uint64_t{15} << 36 | samples;
  for (int shift = 56; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(fields >> shift));
  b.resize(42, 0);  // the MD5 signature
  return b;
}

// A canonical WAV header of 16-bit mono at 44,100 Hz whose data chunk
// claims `dataBytes`.
Bytes wavHeaderClaiming(uint32_t dataBytes) {
  Bytes b;
  auto put32 = [&b](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto put16 = [&b](uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto tag = [&b](const char* t) { b.insert(b.end(), t, t + 4); };
  tag("RIFF");
  put32(dataBytes + 36);
  tag("WAVE");
  tag("fmt ");
  put32(16);
  put16(1);  // PCM
  put16(1);
  put32(44100);
  put32(44100 * 2);
  put16(2);
  put16(16);
  tag("data");
  put32(dataBytes);
  return b;
}

TEST(SampleFilesE2E, HugeOrLyingInputTakesLittleMemoryAndEndsInAClearError) {
  rig::TempDir dir;
  const emu::sds::Sample sample = emu::sds::makeSample(100, 16, 3);
  const std::string out = (dir / "out.any").string();
  struct Case {
    const char* name;
    std::filesystem::path file;
    bool inspect;  // /I, else /X to out.any
    std::string message;  // after the banner, with FILE for the file's path
  };
  const uintmax_t cutBytes = 256 * kMiB / kHugeDivisor;
  const std::filesystem::path cutShort = sparseFile(dir, "cut.syx", {0xF0, 0x41}, cutBytes);
  const std::filesystem::path afterHeader = sparseFile(dir, "header.syx", emu::sds::header(sample), 1024 * kMiB / kHugeDivisor);
  const long baselineKb = runMeasured({"/I" + dir.write("tiny.syx", "\xF0\x41\xF7").string()}).peakKb;
  ASSERT_GT(baselineKb, 0);
  const Case cases[] = {
      // One message that never ends: the whole file must be read, and
      // nothing of it kept.
      {"a message of 256 MiB", cutShort, true,
       "\nDump file FILE: " + std::to_string(cutBytes) + " bytes.\nSysEx messages: 0\nMessages cut short (no F7): 1\n"
       "Bytes outside messages: 0\nChecksums that fail: 0\nERROR: No Sysex packets in this file!\n"
       "  at byte 0: message cut short (no F7)\n"},
      {"a message of 256 MiB", cutShort, false, "ERROR: Can't read a sample from FILE!\n"},
      // A dump header and a gigabyte of zeros: the dump is broken where
      // the zeros begin.
      {"a header and 1 GiB of zeros", afterHeader, false,
       "ERROR: The Sample Dump in FILE is broken at byte 21: a byte outside any SysEx message!\n"},
      // Headers that claim more samples than the file could ever hold.
      {"FLAC of 2^36-1 samples", dir.write("huge.flac", text(flacClaiming((uint64_t{1} << 36) - 1))), false,
       "ERROR: Can't read a sample from FILE!\n"},
      {"FLAC of 2^30 samples", dir.write("big.flac", text(flacClaiming(uint64_t{1} << 30))), false,
       "ERROR: Can't read a sample from FILE!\n"},
      {"WAV of 4 GiB in a file of 1 GiB", sparseFile(dir, "big.wav", wavHeaderClaiming(0xFFFFFFD0u), 1024 * kMiB),
       false, "ERROR: A Sample Dump holds at most 2097151 samples; this file has 536870890: FILE!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.inspect ? ", /I" : ", /X"));
    MeasuredRun r = c.inspect ? runMeasured({"/I" + c.file.string()})
                              : runMeasured({"/X" + c.file.string(), "/O" + out});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, ExitStatus::exited(5));
    std::string message = c.message;
    message.replace(message.find("FILE"), 4, c.file.string());
    // Exactly the program's own text: no note of the audio library's.
    EXPECT_EQ(r.out, kBanner + message);
    EXPECT_EQ(r.err, "");
    EXPECT_LT(r.peakKb, baselineKb + kGrowthLimitKb);
    EXPECT_FALSE(std::filesystem::exists(out));
    std::printf("[ memory ] %s: peak %ld KiB, after %ld KiB for a file of three bytes\n", c.name, r.peakKb,
                baselineKb);
  }
}

// ------------------------------------------------------------------ WAV to Sample Dump at its limits

#ifdef HAVE_SNDFILE_IN_TESTS

using namespace wavefile;

rig::RunResult pellorin(const rig::TempDir& dir, std::vector<std::string> options) {
  rig::Options where;
  where.cwd = dir.path();
  options.insert(options.begin(), kNoPort);
  return rig::runToEnd(options, {}, rig::Millis{20000}, where);
}

TEST(SampleFilesE2E, LongestSampleADumpHoldsGoesAndComesBackWhole) {
  rig::TempDir dir;
  const size_t longest = (1u << 21) - 1;
  const Wave in{8000, 1, SF_FORMAT_PCM_U8, someSamples(longest, 8, 21)};
  ASSERT_TRUE(writeWav(dir / "in.wav", in));
  rig::RunResult toSds = pellorin(dir, {"/Xin.wav", "/Olong.syx"});
  EXPECT_EQ(toSds.status, ExitStatus::exited(0));
  EXPECT_EQ(toSds.out, kBanner + "Converted in.wav: 2097151 samples of 8 bits at 8000 Hz, into long.syx.\n");
  const Bytes sds = bytes(dir.read("long.syx"));
  // 60 samples of 8 bits to a packet.
  ASSERT_EQ(sds.size(), emu::sds::kHeaderSize + 34953 * emu::sds::kPacketSize);
  EXPECT_EQ(emu::sds::get21(std::span<const uint8_t>(sds).subspan(10, 3)), longest);

  rig::RunResult inspect = pellorin(dir, {"/Ilong.syx"});
  EXPECT_EQ(inspect.status, ExitStatus::exited(0));
  EXPECT_NE(inspect.out.find("\nThe dump is clean.\n"), std::string::npos) << inspect.out;

  rig::RunResult toWav = pellorin(dir, {"/Xlong.syx", "/Oback.wav"});
  EXPECT_EQ(toWav.status, ExitStatus::exited(0));
  EXPECT_EQ(toWav.out, kBanner + "Converted Sample Dump: 2097151 samples of 8 bits at 8000 Hz, into back.wav.\n");
  auto back = readWav(dir / "back.wav");
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->frames == in.frames) << "the samples differ";
}

TEST(SampleFilesE2E, WavThatNoDumpCanCarryIsRefusedAndNothingWritten) {
  struct Case {
    const char* name;
    size_t samples;
    int rate;
    std::string reason;  // before " in.wav!"
  };
  const Case cases[] = {
      // The 21-bit length field would wrap to 102,848 and to 100.
      {"2,200,000 samples", 2200000, 22050, "A Sample Dump holds at most 2097151 samples; this file has 2200000:"},
      {"2,097,252 samples", 2097252, 22050, "A Sample Dump holds at most 2097151 samples; this file has 2097252:"},
      {"one sample too many", 2097152, 22050, "A Sample Dump holds at most 2097151 samples; this file has 2097152:"},
      // The 21-bit period field: 1e9 / 476 ns does not fit.
      {"476 Hz", 1000, 476, "A Sample Dump can't carry a rate of 476 Hz:"},
      {"no samples", 0, 44100, "There is no sample in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig::TempDir dir;
    ASSERT_TRUE(writeWav(dir / "in.wav", Wave{c.rate, 1, SF_FORMAT_PCM_U8, someSamples(c.samples, 8, 4)}));
    // A file of that name that is there already stays as it was.
    dir.write("old.syx", "earlier");
    for (const char* to : {"new.syx", "old.syx"}) {
      SCOPED_TRACE(to);
      rig::RunResult r = pellorin(dir, {"/Xin.wav", std::string("/O") + to});
      EXPECT_EQ(r.status, ExitStatus::exited(5));
      EXPECT_EQ(r.out, kBanner + "ERROR: " + c.reason + " in.wav!\n");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "new.syx"));
    EXPECT_EQ(dir.read("old.syx"), "earlier");
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 2u) << "a file left behind";
  }
}

// ------------------------------------------------------------------ rates

TEST(SampleFilesE2E, EveryCommonRateComesBackExactly) {
  struct Case {
    int rate;
    uint32_t periodNs;  // in the dump header: 1e9 / rate, rounded
  };
  const Case cases[] = {
      {8000, 125000}, {11025, 90703}, {16000, 62500}, {22050, 45351}, {32000, 31250}, {44056, 22698},
      {44100, 22676}, {47952, 20854}, {48000, 20833}, {88200, 11338}, {96000, 10417},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    rig::TempDir dir;
    const Wave in{c.rate, 1, SF_FORMAT_PCM_16, someSamples(90, 16, static_cast<uint32_t>(c.rate))};
    ASSERT_TRUE(writeWav(dir / "in.wav", in));
    rig::RunResult toSds = pellorin(dir, {"/Xin.wav", "/Os.syx"});
    EXPECT_EQ(toSds.status, ExitStatus::exited(0));
    const Bytes sds = bytes(dir.read("s.syx"));
    ASSERT_GE(sds.size(), emu::sds::kHeaderSize);
    EXPECT_EQ(emu::sds::get21(std::span<const uint8_t>(sds).subspan(7, 3)), c.periodNs);

    rig::RunResult toWav = pellorin(dir, {"/Xs.syx", "/Oout.wav"});
    EXPECT_EQ(toWav.status, ExitStatus::exited(0));
    EXPECT_EQ(toWav.out, kBanner + "Converted Sample Dump: 90 samples of 16 bits at " + std::to_string(c.rate) +
                             " Hz, into out.wav.\n");
    auto out = readWav(dir / "out.wav");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->rate, c.rate);
    EXPECT_EQ(out->frames, in.frames);
  }
}

// Above 31,796 Hz neighbouring rates share a period of whole nanoseconds,
// and only one of them comes back: the others are converted with a
// warning that says which rate the dump will give back.
TEST(SampleFilesE2E, ARateThatCannotComeBackIsSaidToAtTheFirstConversion) {
  struct Case {
    int rate;
    uint32_t periodNs;
    int back;  // the rate the dump gives back
  };
  const Case cases[] = {
      {44057, 22698, 44056}, {44099, 22676, 44100}, {44102, 22675, 44100},
      {96001, 10417, 96000}, {192001, 5208, 192000},
      // Rates that come back, with no word said.
      {29001, 34482, 29001}, {31796, 31450, 31796}, {50000, 20000, 50000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    rig::TempDir dir;
    const Wave in{c.rate, 1, SF_FORMAT_PCM_16, someSamples(90, 16, static_cast<uint32_t>(c.rate))};
    ASSERT_TRUE(writeWav(dir / "in.wav", in));
    rig::RunResult toSds = pellorin(dir, {"/Xin.wav", "/Os.syx"});
    EXPECT_EQ(toSds.status, ExitStatus::exited(0));
    const std::string rate = std::to_string(c.rate);
    const std::string warning =
        c.back == c.rate ? ""
                         : "WARNING: A Sample Dump holds the rate as a period of whole nanoseconds: the " + rate +
                               " Hz of in.wav becomes " + std::to_string(c.periodNs) + " ns, which reads back as " +
                               std::to_string(c.back) + " Hz.\n";
    EXPECT_EQ(toSds.out, kBanner + warning + "Converted in.wav: 90 samples of 16 bits at " + rate + " Hz, into s.syx.\n");
    const Bytes sds = bytes(dir.read("s.syx"));
    ASSERT_GE(sds.size(), emu::sds::kHeaderSize);
    EXPECT_EQ(emu::sds::get21(std::span<const uint8_t>(sds).subspan(7, 3)), c.periodNs);

    rig::RunResult toWav = pellorin(dir, {"/Xs.syx", "/Oout.wav"});
    EXPECT_EQ(toWav.status, ExitStatus::exited(0));
    EXPECT_EQ(toWav.out, kBanner + "Converted Sample Dump: 90 samples of 16 bits at " + std::to_string(c.back) +
                             " Hz, into out.wav.\n");
    auto out = readWav(dir / "out.wav");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->rate, c.back);
  }
}

TEST(SampleFilesE2E, PeriodCutDownToTheNanosecondStillMeansItsRate) {
  // 22,675 ns: 1e9 / 44,100 cut down, as dumps converted by earlier
  // versions of this program, and some samplers, have it.
  rig::TempDir dir;
  emu::sds::Sample sample = emu::sds::makeSample(50, 16, 8);
  sample.periodNs = 22675;
  dir.write("old.syx", text(emu::joinMessages(emu::sds::dumpMessages(sample))));
  rig::RunResult r = pellorin(dir, {"/Xold.syx", "/Oout.wav"});
  EXPECT_EQ(r.status, ExitStatus::exited(0));
  EXPECT_EQ(r.out, kBanner + "Converted Sample Dump: 50 samples of 16 bits at 44100 Hz, into out.wav.\n");
  auto out = readWav(dir / "out.wav");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->rate, 44100);
}

// ------------------------------------------------------------------ broken dumps

// 250 words of 16 bits: a header and seven packets, the last one part full.
std::vector<Bytes> goodDump() { return emu::sds::dumpMessages(emu::sds::makeSample(250, 16, 5)); }
constexpr size_t kPacketAt = 21;  // the first packet's offset
size_t packetAt(size_t n) { return kPacketAt + n * 127; }

struct BrokenCase {
  const char* name;
  std::function<Bytes()> file;
  uint64_t at;         // where /X finds the dump broken
  std::string reason;  // what it says; empty: /X finds no Sample Dump at all
  std::string found;   // the problem /I lists; empty: /I calls the file clean
};

void PrintTo(const BrokenCase& c, std::ostream* out) { *out << c.name; }

Bytes join(const std::vector<Bytes>& messages) { return emu::joinMessages(messages); }

Bytes withHeader(const std::function<void(Bytes&)>& change) {
  std::vector<Bytes> m = goodDump();
  change(m[0]);
  return join(m);
}

const std::string kStray = "a byte outside any SysEx message";
const std::string kCut = "message cut short (no F7)";

std::vector<BrokenCase> brokenCases() {
  std::vector<BrokenCase> cases;
  cases.push_back({"StrayByteBeforeThePackets", [] {
                     std::vector<Bytes> m = goodDump();
                     m.insert(m.begin() + 1, Bytes{0x00});
                     return join(m);
                   },
                   21, kStray, kStray});
  cases.push_back({"StrayByteBeforeTheHeader", [] { return join({{0x00}, join(goodDump())}); }, 0, "", kStray});
  cases.push_back({"BadChecksum", [] {
                     std::vector<Bytes> m = goodDump();
                     m[3][30] ^= 0x01;
                     return join(m);
                   },
                   packetAt(2), "Sample Dump packet checksum fails", "Sample Dump packet checksum fails"});
  cases.push_back({"HeaderAlone", [] { return goodDump()[0]; }, 0, "Sample Dump header calls for 7 packets, 0 came",
                   "Sample Dump header calls for 7 packets, 0 came"});
  cases.push_back({"LastPacketMissing", [] {
                     std::vector<Bytes> m = goodDump();
                     m.pop_back();
                     return join(m);
                   },
                   0, "Sample Dump header calls for 7 packets, 6 came", "Sample Dump header calls for 7 packets, 6 came"});
  cases.push_back({"PacketsSwapped", [] {
                     std::vector<Bytes> m = goodDump();
                     std::swap(m[4], m[5]);
                     return join(m);
                   },
                   packetAt(3), "Sample Dump packet number 4 where 3 belongs",
                   "Sample Dump packet number 4 where 3 belongs"});
  cases.push_back({"PacketWithoutF7", [] {
                     std::vector<Bytes> m = goodDump();
                     m[2].pop_back();
                     return join(m);
                   },
                   packetAt(1), kCut, kCut});
  cases.push_back({"LastPacketWithoutF7", [] {
                     Bytes b = join(goodDump());
                     b.pop_back();
                     return b;
                   },
                   packetAt(6), kCut, kCut});
  cases.push_back({"PacketOfWrongSize", [] {
                     std::vector<Bytes> m = goodDump();
                     m[6].erase(m[6].begin() + 50);
                     return join(m);
                   },
                   packetAt(5), "Sample Dump packet of 126 bytes, not 127",
                   "Sample Dump packet of 126 bytes, not 127"});
  cases.push_back({"PacketTooMany", [] {
                     std::vector<Bytes> m = goodDump();
                     m.push_back(emu::sds::packet(7, Bytes(120, 0x11)));
                     return join(m);
                   },
                   packetAt(7), "Sample Dump packet beyond the 7 the header calls for",
                   "Sample Dump packet beyond the 7 the header calls for"});
  cases.push_back({"PacketBeforeTheHeader", [] {
                     std::vector<Bytes> m = goodDump();
                     m.insert(m.begin(), m[1]);
                     return join(m);
                   },
                   0, "Sample Dump packet with no dump header before it",
                   "Sample Dump packet with no dump header before it"});
  cases.push_back({"NoLength", [] { return emu::sds::header(emu::sds::makeSample(0, 16, 1)); }, 0,
                   "Sample Dump header with a length of 0 samples", "Sample Dump header with a length of 0 samples"});
  cases.push_back({"SevenBitSamples", [] { return withHeader([](Bytes& h) { h[6] = 7; }); }, 0,
                   "Sample Dump header with 7-bit samples (8 to 28 can be)",
                   "Sample Dump header with 7-bit samples (8 to 28 can be)"});
  cases.push_back({"NoPeriod", [] { return withHeader([](Bytes& h) { h[7] = h[8] = h[9] = 0; }); }, 0,
                   "Sample Dump header with a sample period of 0", "Sample Dump header with a sample period of 0"});
  cases.push_back({"LongHeader", [] { return withHeader([](Bytes& h) { h.insert(h.begin() + 19, 0x00); }); }, 0,
                   "Sample Dump header of 22 bytes, not 21", "Sample Dump header of 22 bytes, not 21"});
  // A packet of the sample after its last one, with a message between
  // (other messages are passed over: sample_roundtrip_e2e_test).
  cases.push_back({"PacketTooManyAfterAnotherMessage", [] {
                     std::vector<Bytes> m = goodDump();
                     m.push_back(emu::roland::dat(0x1E, 0x100, emu::rolandPatchBank(1, 3)));
                     m.push_back(emu::sds::packet(7, Bytes(120, 0x11)));
                     return join(m);
                   },
                   packetAt(7) + emu::roland::dat(0x1E, 0x100, emu::rolandPatchBank(1, 3)).size(),
                   "Sample Dump packet beyond the 7 the header calls for",
                   "Sample Dump packet beyond the 7 the header calls for"});
  return cases;
}

class BrokenDumpE2E : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenDumpE2E, ConversionFailsAndSaysWhereAndInspectionNeverCallsItClean) {
  const BrokenCase& c = GetParam();
  rig::TempDir dir;
  dir.write("broken.syx", text(c.file()));
  dir.write("old.wav", "earlier");
  for (const char* to : {"new.wav", "old.wav"}) {
    SCOPED_TRACE(to);
    rig::RunResult r = pellorin(dir, {"/Xbroken.syx", std::string("/O") + to});
    EXPECT_EQ(r.status, ExitStatus::exited(5));
    EXPECT_EQ(r.out, kBanner + (c.reason.empty() ? std::string("ERROR: Can't read a sample from broken.syx!\n")
                                                 : "ERROR: The Sample Dump in broken.syx is broken at byte " +
                                                       std::to_string(c.at) + ": " + c.reason + "!\n"));
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "new.wav"));
  EXPECT_EQ(dir.read("old.wav"), "earlier");
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 2u) << "a file left behind";

  rig::RunResult inspect = pellorin(dir, {"/Ibroken.syx"});
  if (c.found.empty()) {
    EXPECT_EQ(inspect.status, ExitStatus::exited(0));
    EXPECT_NE(inspect.out.find("\nThe dump is clean.\n"), std::string::npos) << inspect.out;
  } else {
    EXPECT_EQ(inspect.status, ExitStatus::exited(5));
    EXPECT_EQ(inspect.out.find("The dump is clean."), std::string::npos) << inspect.out;
    EXPECT_NE(inspect.out.find(": " + c.found + "\n"), std::string::npos) << inspect.out;
  }
}

INSTANTIATE_TEST_SUITE_P(SampleFilesE2E, BrokenDumpE2E, ::testing::ValuesIn(brokenCases()),
                         [](const ::testing::TestParamInfo<BrokenCase>& p) { return std::string(p.param.name); });

// Clock and Active Sensing inside the packets are legal MIDI: /X passes
// over them as the receive does and gives the sample the clean dump gives,
// and /I counts them and calls the dump clean.
TEST(SampleFilesE2E, RealTimeBytesInsidePacketsArePassedOver) {
  rig::TempDir dir;
  dir.write("clean.syx", text(join(goodDump())));
  Bytes withRealTime = join(goodDump());
  withRealTime.insert(withRealTime.begin() + static_cast<long>(packetAt(4) + 100), {0xF8, 0xFE});
  withRealTime.insert(withRealTime.begin() + static_cast<long>(packetAt(2) + 60), 0xFE);
  dir.write("timed.syx", text(withRealTime));
  rig::RunResult clean = pellorin(dir, {"/Xclean.syx", "/Oclean.wav"});
  ASSERT_EQ(clean.status, ExitStatus::exited(0)) << clean.out;
  rig::RunResult timed = pellorin(dir, {"/Xtimed.syx", "/Otimed.wav"});
  EXPECT_EQ(timed.status, ExitStatus::exited(0));
  EXPECT_EQ(timed.out, kBanner + "Converted Sample Dump: 250 samples of 16 bits at 48000 Hz, into timed.wav.\n");
  EXPECT_EQ(dir.read("timed.wav"), dir.read("clean.wav"));
  rig::RunResult inspect = pellorin(dir, {"/Itimed.syx"});
  EXPECT_EQ(inspect.status, ExitStatus::exited(0));
  EXPECT_EQ(inspect.out, kBanner + "\nDump file timed.syx: " + std::to_string(withRealTime.size()) +
                             " bytes.\nSysEx messages: 8\n  manufacturer 7E: 8\n"
                             "Messages cut short (no F7): 0\nBytes outside messages: 0\nChecksums that fail: 0\n"
                             "Real-time bytes inside messages, passed over: 3\nThe dump is clean.\n");
}

TEST(SampleFilesE2E, InspectionCountsSampleDumpFaults) {
  rig::TempDir dir;
  // A header alone, then a whole sample with one packet lost on the way.
  std::vector<Bytes> m = goodDump();
  std::vector<Bytes> file = {m[0]};
  file.insert(file.end(), m.begin(), m.end());
  file.erase(file.begin() + 4);
  dir.write("two.syx", text(join(file)));
  rig::RunResult r = pellorin(dir, {"/Itwo.syx"});
  EXPECT_EQ(r.status, ExitStatus::exited(5));
  EXPECT_EQ(r.out, kBanner + "\nDump file two.syx: " + std::to_string(21 + 21 + 6 * 127) +
                       " bytes.\nSysEx messages: 8\n  manufacturer 7E: 8\n"
                       "Messages cut short (no F7): 0\nBytes outside messages: 0\nChecksums that fail: 0\n"
                       "Sample Dump faults: 3\nWARNING: The dump is not clean:\n"
                       "  at byte 0: Sample Dump header calls for 7 packets, 0 came\n"
                       "  at byte " + std::to_string(21 + 21 + 2 * 127) +
                       ": Sample Dump packet number 3 where 2 belongs\n"
                       "  at byte 21: Sample Dump header calls for 7 packets, 6 came\n");
}

#endif  // HAVE_SNDFILE_IN_TESTS

}  // namespace
