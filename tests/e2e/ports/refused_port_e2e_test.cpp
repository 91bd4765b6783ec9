// A port refused for lack of permission or because another program has
// it, through the real binary: the reason, then what to do.
#include "e2e_support.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace e2e;
using emu::AlsaBed;
using emu::AlsaCardSpec;

// --- A port refused ---------------------------------------------------------------

// The program's open of `path` fails with err, by the shim; on an ALSA
// card's node the card's preload comes after it.
rig::Options refusingOpen(const std::string& path, int err, const AlsaBed* bed) {
  rig::Options options;
  std::string preload = PELLORIN_FAIL_OPEN_SHIM;
  if (bed != nullptr) {
    for (const std::string& e : bed->environment()) {
      if (e.rfind("LD_PRELOAD=", 0) == 0) {
        preload += ":" + e.substr(11);
      } else {
        options.env.push_back(e);
      }
    }
  }
  options.env.push_back("LD_PRELOAD=" + preload);
  if (bed == nullptr) {
    // The shim comes before a sanitizer's run-time library, which then
    // must not insist on being first (the card's environment says so too).
    const char* asan = getenv("ASAN_OPTIONS");
    options.env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
                          "verify_asan_link_order=0");
  }
  options.env.push_back("PELLORIN_FAIL_OPEN_PATH=" + path);
  options.env.push_back("PELLORIN_FAIL_OPEN_ERRNO=" + std::to_string(err));
  return options;
}

struct RefusedCase {
  const char* name;
  bool alsa;          // on the emulated card's hw:0,0,0, else a serial port's path
  std::string node;   // the path whose open fails
  int err;
  std::string lines;  // standard error
};
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

const std::string kSerial = "/dev/ttyUSB-pellorin-test";

class RefusedPortE2E : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedPortE2E, SaysWhatToDoAfterTheReason) {
  const RefusedCase& c = GetParam();
  std::unique_ptr<AlsaBed> bed;
  if (c.alsa) {
    const std::string why = alsaSkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    bed = std::make_unique<AlsaBed>(std::vector<AlsaCardSpec>{emu::defaultAlsaCard()});
  }
  const std::string port = c.alsa ? "hw:0,0,0" : c.node;
  const rig::RunResult r = rig::runToEnd({"/D" + port}, {}, 10000ms, refusingOpen(c.node, c.err, bed.get()));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, rig::ExitStatus::exited(100));
  EXPECT_EQ(rig::escapeText(r.out, true),
            rig::escapeText(kBanner + "\nERROR: " + port + " MIDI driver didn't open!\n" + kUsage, true));
  EXPECT_EQ(rig::escapeText(r.err, true), rig::escapeText(c.lines, true));
}

INSTANTIATE_TEST_SUITE_P(
    MisusedFilesE2E, RefusedPortE2E,
    ::testing::Values(
        RefusedCase{"AlsaPermission", true, "/dev/snd/midiC0D0", EACCES,
                    "pellorin: hw:0,0,0: Permission denied\n"
                    "pellorin: to open hw:0,0,0, join the group audio: sudo usermod -aG audio $USER, then log out "
                    "and in again (a group counts from the next login)\n"},
        RefusedCase{"SerialPermission", false, kSerial, EACCES,
                    "pellorin: " + kSerial + ": Permission denied\n"
                    "pellorin: to open " + kSerial + ", join the group dialout: sudo usermod -aG dialout $USER, "
                    "then log out and in again (a group counts from the next login)\n"},
        RefusedCase{"SerialBusy", false, kSerial, EBUSY,
                    "pellorin: " + kSerial + ": Device or resource busy\n"
                    "pellorin: another program has " + kSerial + " (ModemManager, a getty, a terminal program; "
                    "fuser -v " + kSerial + " names it): quit it, or choose another port\n"}),
    [](const ::testing::TestParamInfo<RefusedCase>& p) { return std::string(p.param.name); });

}  // namespace
