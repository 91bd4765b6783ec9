// Start-up and the menu, through the real binary.
#include "e2e_support.h"

namespace {

TEST(StartupE2E, BannerThenMenuWithoutAKeyAndEscEnds) {
  e2e::Session s;
  ASSERT_TRUE(s.start());
  // Each "\n" the program prints arrives on the terminal as a new line.
  EXPECT_NE(s.program.rawTranscript().find("version 1.0.\r\n\r\nThis program"), std::string::npos);
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));
  EXPECT_TRUE(s.program.terminalRestored());
}

}  // namespace
