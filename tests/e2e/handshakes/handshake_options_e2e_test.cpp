// The handshake options (/H1, /H1MM, /H2 and their GNU forms) through the
// real binary, as a receive shows them on the wire: the acknowledgement
// each puts there.
#include "e2e_support.h"
#include "e2e/bytes_of.h"

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace e2e;

struct HandshakeCase {
  const char* name;
  std::vector<std::string> options;
  bool sampleDump;      // the receive asks for a wave number
  emu::Bytes expected;  // what the instrument hears: request, then acknowledgement
};

void PrintTo(const HandshakeCase& c, std::ostream* out) { *out << c.name; }

class StartupHandshakeOption : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(StartupHandshakeOption, ReceiveAcknowledgesAsTheOptionSays) {
  const HandshakeCase& c = GetParam();
  // Not Roland, not Sample Dump: whatever comes back is the option's doing.
  const emu::Bytes message = bytesOf({0xF0, 0x7D, 0x01, 0x02, 0x03, 0xF7});
  Session s;
  // Apart from the warning an ignored argument gets on standard error.
  rig::Options options;
  options.separateStderr = true;
  ASSERT_TRUE(s.start(c.options, options));
  // A lower-case r is the R command too.
  s.program.pressKeys("r");
  ASSERT_TRUE(s.program.expectExact(kSavePrompt));
  s.program.enterLine("dump.syx");
  ASSERT_TRUE(s.program.expectExact("dump.syx\n"));
  if (c.sampleDump) {
    ASSERT_TRUE(s.program.expectExact(kWavePrompt));
    s.program.enterLine("1");
    ASSERT_TRUE(s.program.expectExact("1\n" + kRequesting));
  } else {
    ASSERT_TRUE(s.program.expectExact(kStartDump));
  }
  ASSERT_TRUE(s.instrument.send(message));
  ASSERT_TRUE(s.program.expectExact(kReceiving));
  // "Receiving" shows at the first byte; the key must not come before the
  // last one is in the file.
  ASSERT_TRUE(waitForSize(s.dir / "dump.syx", message.size()));
  s.program.pressKeys(" ");
  ASSERT_TRUE(s.program.expectExact(receivedComplete(6, "dump.syx") + kMenu));
  // The acknowledgement goes out before the F7 is stored, so it is on its
  // way by now; a little quiet shows that nothing else follows.
  s.instrument.waitForBytes(c.expected.size(), rig::scaled(2000ms));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(emu::hex(s.instrument.received()), emu::hex(c.expected));
  EXPECT_EQ(s.dir.read("dump.syx"), asText(message));
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
}

INSTANTIATE_TEST_SUITE_P(
    StartupE2E, StartupHandshakeOption,
    ::testing::Values(
        HandshakeCase{"H14A", {"/H14A"}, false, bytesOf({0xF0, 0x41, 0x00, 0x4A, 0x43, 0xF7})},
        // 0xF0 masked to seven bits.
        HandshakeCase{"H1F0", {"/H1F0"}, false, bytesOf({0xF0, 0x41, 0x00, 0x70, 0x43, 0xF7})},
        // Hexadecimal digits in either case.
        HandshakeCase{"H12a", {"/H12a"}, false, bytesOf({0xF0, 0x41, 0x00, 0x2A, 0x43, 0xF7})},
        HandshakeCase{"H11e", {"/H11e"}, false, bytesOf({0xF0, 0x41, 0x00, 0x1E, 0x43, 0xF7})},
        HandshakeCase{"H11E", {"/H11E"}, false, bytesOf({0xF0, 0x41, 0x00, 0x1E, 0x43, 0xF7})},
        // Fewer than two digits: Roland on, the model ID stays 0x39.
        HandshakeCase{"H1", {"/H1"}, false, bytesOf({0xF0, 0x41, 0x00, 0x39, 0x43, 0xF7})},
        HandshakeCase{"H14", {"/H14"}, false, bytesOf({0xF0, 0x41, 0x00, 0x39, 0x43, 0xF7})},
        // Dump request for wave 1, then the ACK of packet 0.
        HandshakeCase{"H2", {"/H2"}, true,
                      bytesOf({0xF0, 0x7E, 0x00, 0x03, 0x01, 0x00, 0xF7, 0xF0, 0x7E, 0x00, 0x7F, 0x00, 0xF7})},
        HandshakeCase{"H3", {"/H3"}, false, {}},
        HandshakeCase{"BareH", {"/H"}, false, {}},
        HandshakeCase{"LowerCaseH", {"/h14A"}, false, {}},
        // The later option wins; an ignored one changes nothing.
        HandshakeCase{"H2ThenH14A", {"/H2", "/H14A"}, false, bytesOf({0xF0, 0x41, 0x00, 0x4A, 0x43, 0xF7})},
        HandshakeCase{"H14AThenH3", {"/H14A", "/H3"}, false, bytesOf({0xF0, 0x41, 0x00, 0x4A, 0x43, 0xF7})}),
    [](const ::testing::TestParamInfo<HandshakeCase>& p) { return std::string(p.param.name); });

}  // namespace
