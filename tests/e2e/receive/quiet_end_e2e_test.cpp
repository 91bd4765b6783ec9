// /T, the quiet time that ends an unattended receive, through the real
// binary: a piped capture ends after it with the whole dump, and a key
// still ends or aborts the receive.
#include "e2e_support.h"


#include <algorithm>
#include <climits>
#include <filesystem>
#include <optional>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using emu::Bytes;
using rig::ExitStatus;
using namespace e2e;

TEST(QuietEndE2E, PipedCaptureEndsAfterTheQuietTimeWithTheWholeDump) {
  Session s;
  rig::Options options;
  options.input = rig::Input::Pipe;
  options.inputBytes = "Rbank.syx\n";  // as from printf 'Rbank.syx\n' | pellorin /D... /T1
  options.separateStderr = true;
  ASSERT_TRUE(s.start({"/T1"}, options));
  ASSERT_TRUE(s.program.expect(kSavePrompt + kStartDump));

  // Input has ended, and no byte has come: the receive waits for the dump.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(s.program.running()) << s.program.describe();
  ASSERT_EQ(s.program.unmatched(), "");

  // Active Sensing all along, and pauses shorter than the quiet time
  // inside the dump: neither ends it early, nor keeps it going.
  s.instrument.setActiveSensing(true, 100ms);
  const Bytes bank = emu::plainBank(4 * 60, 60, 11);
  emu::PlainDumpOptions paced;
  paced.gap = 400ms;
  auto dumped = s.instrument.plainDump(bank, paced);
  ASSERT_EQ(dumped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(dumped.get().outcome, emu::DumpOutcome::Done);

  const auto status = s.program.waitExit(8s);
  s.instrument.setActiveSensing(false);
  EXPECT_EQ(status, ExitStatus::exited(0)) << s.program.describe();
  EXPECT_EQ(s.dir.read("bank.syx"), asText(bank));
  EXPECT_EQ(s.program.transcript(), kBanner + kMenu + kSavePrompt + kStartDump + kReceiving +
                                        receivedComplete(bank.size(), "bank.syx") + kMenu);
  EXPECT_EQ(s.program.stderrText(), "");
}

// With a quiet time or a progress line the receive waits for its key in a
// loop of its own; the key must still come through as a single key press.
struct KeyCase {
  const char* option;
  const char* key;
  bool kept;
};

void receiveEndedByKey(const KeyCase& c) {
  Session s;
  ASSERT_TRUE(s.start({c.option}));
  s.program.pressKeys("R");
  ASSERT_TRUE(s.program.expect(kSavePrompt));
  s.program.enterLine("bank.syx");
  ASSERT_TRUE(s.program.expect(kStartDump));
  const Bytes bank = emu::plainBank(3 * 30, 30, 4);
  auto dumped = s.instrument.plainDump(bank);
  ASSERT_EQ(dumped.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(s.program.expect(kReceiving));
  ASSERT_TRUE(s.instrument.drain(5s));
  std::this_thread::sleep_for(100ms);
  s.program.pressKeys(c.key);
  const std::string outcome = c.kept ? receivedComplete(bank.size(), "bank.syx") : kUserAbort;
  ASSERT_TRUE(s.program.expect(outcome + kMenu, 2s)) << "the raw output: " << rig::escapeText(s.program.rawTranscript());
  EXPECT_EQ(std::filesystem::exists(s.dir / "bank.syx"), c.kept);
  if (c.kept) {
    EXPECT_EQ(s.dir.read("bank.syx"), asText(bank));
  }
  EXPECT_EQ(s.quit(), ExitStatus::exited(c.kept ? 0 : 5));
}

TEST(QuietEndE2E, KeyEndsOrAbortsTheReceive) {
  for (const KeyCase& c : {KeyCase{"/T60", " ", true}, KeyCase{"/T60", "\x1b", false}, KeyCase{"/P", " ", true},
                           KeyCase{"/P", "\x1b", false}}) {
    SCOPED_TRACE(std::string(c.option) + " " + rig::escapeText(c.key));
    receiveEndedByKey(c);
  }
}

}  // namespace
