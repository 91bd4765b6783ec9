// The command line: each option by its second character, case-sensitively.
#include "app/options.h"
#include "transfer/transfer_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row of the table: the arguments after the program's name, and the complete state expected
// once they are parsed, so a row also shows which settings its options leave alone.
struct OptionCase {
  std::vector<std::string> args;
  std::string driver;
  bool reset;
  bool handshake;
  const HandshakeProtocol* protocol;
  // Seven bits: /H1F0 expects 0x70, the F0 without its top bit. A later /H2 changes the protocol
  // but keeps the ID, so /H14A then /H2 expects 0x4A.
  uint8_t modelId;
};

class Options : public ::testing::TestWithParam<OptionCase> {};

TEST_P(Options, GiveTheirSettings) {
  const OptionCase& c = GetParam();
  // The handshake switch, protocol and model ID are globals that outlive a case. Without this
  // reset, the /H3 row, which expects Roland and no handshake, could see what /H2 left behind.
  transferState.handshakeOn = false;
  transferState.protocol = &rolandProtocol;
  setModelId(DEFAULT_MODEL_ID);
  std::vector<char*> argv = {const_cast<char*>("pellorin")};
  // The pointers lead into the parameter's own strings, which outlive the call. No null pointer
  // ends the array, so the count passed is its only limit.
  for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
  StartupSettings settings;
  parseOptions(static_cast<int>(argv.size()), argv.data(), &settings);
  EXPECT_EQ(settings.driverName, c.driver);
  EXPECT_EQ(settings.resetDriver, c.reset);
  EXPECT_EQ(transferState.handshakeOn.load(), c.handshake);
  // Compares addresses, not contents: the parser must select the very protocol object the row
  // names.
  EXPECT_EQ(transferState.protocol.load(), c.protocol);
  EXPECT_EQ(modelId(), c.modelId);
  setModelId(DEFAULT_MODEL_ID);
  transferState.handshakeOn = false;
}

const HandshakeProtocol* roland = &rolandProtocol;
const HandshakeProtocol* sds = &sampleDumpProtocol;

// Rows with two options pin down their order: /DA then /DB expects B.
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
        OptionCase{{"/H2", "/H1"}, "MPU401", true, true, roland, 0x39}));

}  // namespace
