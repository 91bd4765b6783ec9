// No port named, through the real binary, on a machine with no, one or
// several raw MIDI ports: what to name, the one port used saying so, and a
// port named on purpose never replaced.
#include "e2e_support.h"

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace e2e;
using emu::AlsaBed;
using emu::AlsaCardSpec;

// --- No port named -------------------------------------------------------------

rig::Options withBed(const AlsaBed& bed, rig::Options options = {}) {
  std::vector<std::string> env = bed.environment();
  env.insert(env.end(), options.env.begin(), options.env.end());
  options.env = std::move(env);
  return options;
}

const std::string kNoDefaultPort =
    kBanner + "\nERROR: MPU401 MIDI driver didn't open!\n" + kUsage;

class NoPortNamedE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = alsaSkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

// With none (a sound card without MIDI), the line says what to name
// instead; the original dialog's error stays on standard output.
TEST_F(NoPortNamedE2E, NoPortOnTheMachineSaysWhatToName) {
  AlsaBed bed(std::vector<AlsaCardSpec>{{"PCH", "HDA Intel PCH", {}}});
  const rig::RunResult r = rig::runToEnd({}, {}, 10000ms, withBed(bed));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, rig::ExitStatus::exited(100));
  EXPECT_EQ(rig::escapeText(r.out, true), rig::escapeText(kNoDefaultPort, true));
  EXPECT_EQ(r.err,
            "pellorin: no port named and none is called MPU401; this machine has no MIDI port to list: name a "
            "serial port or pseudo-terminal by its path (-p /dev/ttyUSB0 or /D/dev/ttyUSB0)\n");
}

// Several: each with the options that name it, and nothing is opened.
TEST_F(NoPortNamedE2E, SeveralPortsAreListedWithTheOptionForEach) {
  AlsaBed bed({{"UMONE", "UM-ONE", {{"UM-ONE MIDI 1"}, {"UM-ONE MIDI 2"}}},
               {"SPLIT", "Split Box", {{"Split Out", false, true}}}});
  const rig::RunResult r = rig::runToEnd({}, {}, 10000ms, withBed(bed));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, rig::ExitStatus::exited(100));
  EXPECT_EQ(rig::escapeText(r.out, true), rig::escapeText(kNoDefaultPort, true));
  EXPECT_EQ(rig::escapeText(r.err, true),
            rig::escapeText("pellorin: no port named and none is called MPU401; name one of this machine's MIDI ports:\n"
                            "  -p hw:0,0,0 (or /Dhw:0,0,0)  UM-ONE: UM-ONE MIDI 1\n"
                            "  -p hw:0,1,0 (or /Dhw:0,1,0)  UM-ONE: UM-ONE MIDI 2\n"
                            "  -p hw:1,0,0 (or /Dhw:1,0,0)  Split Box: Split Out (MIDI out only)\n",
                            true));
  for (size_t port = 0; port < 2; ++port) EXPECT_EQ(bed.activity(0, port).dropsIn, 0) << port;
}

// Exactly one: it is used, one line says so, and a dump goes out on it.
TEST_F(NoPortNamedE2E, TheOnePortIsUsedSayingSoInOneLine) {
  auto bed = std::make_shared<AlsaBed>(std::vector<AlsaCardSpec>{emu::defaultAlsaCard()});
  emu::Instrument instrument(bed, 0, 0);
  rig::TempDir dir;
  const emu::Bytes dump = emu::plainBank(36, 12, 1);
  rig::writeFile(dir / "out.syx", asText(dump));
  rig::Options options = inDir(dir.path());
  options.separateStderr = true;
  rig::Program program;
  ASSERT_TRUE(program.start({}, withBed(*bed, options)));
  ASSERT_TRUE(program.expectExact(kBanner + kMenu));
  EXPECT_TRUE(program.expectStderr("\n"));
  EXPECT_EQ(program.stderrText(),
            "pellorin: no port named and none is called MPU401: using hw:0,0,0 (UM-ONE: UM-ONE MIDI 1), the one "
            "MIDI port here\n");
  ASSERT_TRUE(beginSend(program, "out.syx"));
  EXPECT_TRUE(program.expectExact(kSending + sendComplete(dump.size()) + kMenu));
  EXPECT_TRUE(sameBytes(wireAfter(instrument, dump.size()), dump));
  program.pressKeys("\x1b");
  EXPECT_EQ(program.waitExit(10000ms), rig::ExitStatus::exited(0));
}

// A port named MPU401 by the user is a name like any other: no stand-in.
TEST_F(NoPortNamedE2E, APortNamedOnPurposeIsNotReplacedByTheOnePort) {
  AlsaBed bed({emu::defaultAlsaCard()});
  const rig::RunResult r = rig::runToEnd({"/DMPU401"}, {}, 10000ms, withBed(bed));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, rig::ExitStatus::exited(100));
  EXPECT_EQ(rig::escapeText(r.out, true), rig::escapeText(kNoDefaultPort, true));
  EXPECT_EQ(r.err, "pellorin: MPU401: no ALSA raw MIDI port has this name (see /L)\n");
  EXPECT_EQ(bed.activity(0, 0).dropsIn, 0);
}

}  // namespace
