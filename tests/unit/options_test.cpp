// The command line: each option by its second character, case-sensitively.
#include "app/options.h"
#include "transfer/transfer_state.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// Runs parseOptions on small command lines and compares every setting it leaves behind, including
// those an option should not touch. Each case lists the arguments and the full expected outcome:
// driver name, reset flag, handshake switch, protocol, model ID and error text. The cases begin
// from fresh StartupSettings, so the empty command line shows the defaults that the others are
// measured against.
struct OptionCase {
  std::vector<std::string> args;
  std::string driver;
  bool reset;
  bool handshake;
  const HandshakeProtocol* protocol;
  uint8_t modelId;
  std::string error = {};  // the message of a bad value, ending the program with status 2
};

// GoogleTest finds this function by its argument type and shows the arguments in a failure in
// place of the raw bytes of the case.
void PrintTo(const OptionCase& c, std::ostream* out) {
  for (const std::string& a : c.args) *out << a << ' ';
}

class Options : public ::testing::TestWithParam<OptionCase> {};

TEST_P(Options, GiveTheirSettings) {
  const OptionCase& c = GetParam();
  std::vector<char*> argv = {const_cast<char*>("pellorin")};
  // The pointers lead into the strings of the test parameter, which outlives the call. No null
  // pointer closes the array, so the count passed to parseOptions is what marks its end.
  for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
  StartupSettings settings;
  parseOptions(static_cast<int>(argv.size()), argv.data(), &settings);
  EXPECT_EQ(settings.driverName, c.driver);
  EXPECT_EQ(settings.resetDriver, c.reset);
  EXPECT_EQ(settings.handshake.on, c.handshake);
  // This compares addresses, so the settings must point at the shared protocol object itself; an
  // equal copy would fail.
  EXPECT_EQ(settings.handshake.protocol, c.protocol);
  EXPECT_EQ(settings.handshake.modelId, c.modelId);
  EXPECT_EQ(settings.error, c.error);
}

const HandshakeProtocol* roland = &rolandProtocol;
const HandshakeProtocol* sds = &sampleDumpProtocol;

// The value is everything after /H1, not just two characters: /H1xyz is reported as "xyz".
std::string badModel(const std::string& value) {
  return "ERROR: /H1 needs a model ID of two hexadecimal digits, not \"" + value + "\"!\n";
}

// The model ID keeps seven bits: F0 becomes 0x70, ff becomes 0x7F and aB becomes 0x2B. Settings
// build up from left to right: of /DA and /DB the last wins, and /H2 after /H14A changes the
// protocol but keeps 0x4A. One argument is one option, so /N/DMIDI1 turns the reset off and leaves
// the driver name alone. A bad model ID changes nothing set before it: /H2 followed by /H1zz still
// has the handshake on with the sample dump protocol.
INSTANTIATE_TEST_SUITE_P(
    Table, Options,
    ::testing::Values(
        OptionCase{{}, "MPU401", true, false, roland, 0x39},
        OptionCase{{"/DMIDI1"}, "MIDI1", true, false, roland, 0x39},
        OptionCase{{"/D"}, "", true, false, roland, 0x39},
        OptionCase{{"/dMIDI1"}, "MPU401", true, false, roland, 0x39},
        OptionCase{{"DMIDI1", "-N"}, "MPU401", true, false, roland, 0x39},
        OptionCase{{"/N"}, "MPU401", false, false, roland, 0x39},
        OptionCase{{"/n"}, "MPU401", true, false, roland, 0x39},
        OptionCase{{"/N/DMIDI1"}, "MPU401", false, false, roland, 0x39},
        OptionCase{{"/DA", "/DB"}, "B", true, false, roland, 0x39},
        OptionCase{{"/H14A"}, "MPU401", true, true, roland, 0x4A},
        OptionCase{{"/H1F0"}, "MPU401", true, true, roland, 0x70},
        OptionCase{{"/H12a"}, "MPU401", true, true, roland, 0x2A},
        OptionCase{{"/H2"}, "MPU401", true, true, sds, 0x39},
        OptionCase{{"/H14A", "/H2"}, "MPU401", true, true, sds, 0x4A},
        OptionCase{{"/H3"}, "MPU401", true, false, roland, 0x39},
        OptionCase{{"/H"}, "MPU401", true, false, roland, 0x39},
        OptionCase{{"/h14A"}, "MPU401", true, false, roland, 0x39},
        // Fewer than two characters after /H1: Roland on, model ID kept.
        OptionCase{{"/H1"}, "MPU401", true, true, roland, 0x39},
        OptionCase{{"/H14"}, "MPU401", true, true, roland, 0x39},
        OptionCase{{"/H2", "/H1"}, "MPU401", true, true, roland, 0x39},
        // The two digits in either case; only they count.
        OptionCase{{"/H11e"}, "MPU401", true, true, roland, 0x1E},
        OptionCase{{"/H11E"}, "MPU401", true, true, roland, 0x1E},
        OptionCase{{"/H1ff"}, "MPU401", true, true, roland, 0x7F},
        OptionCase{{"/H1aB"}, "MPU401", true, true, roland, 0x2B},
        OptionCase{{"/H11e9"}, "MPU401", true, true, roland, 0x1E},
        // Two characters that are not both hexadecimal digits: an error,
        // and the handshake as it was.
        OptionCase{{"/H11g"}, "MPU401", true, false, roland, 0x39, badModel("1g")},
        OptionCase{{"/H1G1"}, "MPU401", true, false, roland, 0x39, badModel("G1")},
        OptionCase{{"/H1 E"}, "MPU401", true, false, roland, 0x39, badModel(" E")},
        OptionCase{{"/H1xyz"}, "MPU401", true, false, roland, 0x39, badModel("xyz")},
        OptionCase{{"/H2", "/H1zz"}, "MPU401", true, true, sds, 0x39, badModel("zz")},
        // The first bad value is the one reported.
        OptionCase{{"/H1zz", "/Wx"}, "MPU401", true, false, roland, 0x39, badModel("zz")},
        OptionCase{{"/T0", "/H1zz"}, "MPU401", true, false, roland, 0x39,
                   "ERROR: /T needs a time in seconds from 1 to 3600, not \"0\"!\n"}));

}  // namespace
