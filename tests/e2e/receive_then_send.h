// A receive at the menu's prompts followed by a send of what came back,
// shared by the checks that options leave the plain text as it was and
// that the progress line stays out of it.
#pragma once

#include "e2e_support.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace e2e {

// A receive of `dump` into bank.syx, then a send of it back, at the
// program's prompts; records what each side saw.
struct ReceiveThenSend {
  emu::Bytes dump;
  emu::Bytes saved;
  emu::Bytes wire;
  std::string expectedText;
};

// With endsByItself the receive is left to end by the quiet time of /T.
inline void receiveThenSend(Session& s, ReceiveThenSend* run, bool endsByItself = false,
                     emu::PlainDumpOptions pace = {}) {
  using namespace std::chrono_literals;
  const std::string name = "bank.syx";
  s.program.pressKeys("R");
  ASSERT_TRUE(s.program.expect(kSavePrompt));
  s.program.enterLine(name);
  ASSERT_TRUE(s.program.expect(kStartDump));
  auto dumped = s.instrument.plainDump(run->dump, pace);
  ASSERT_EQ(dumped.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(dumped.get().outcome, emu::DumpOutcome::Done);
  ASSERT_TRUE(s.instrument.drain(5s));
  ASSERT_TRUE(s.program.expect(kReceiving));
  if (!endsByItself) {
    // Time for the receive thread to pass the last bytes on to the file.
    std::this_thread::sleep_for(100ms);
    s.program.pressKeys(" ");
  }
  ASSERT_TRUE(s.program.expect(receivedComplete(run->dump.size(), name)));
  ASSERT_TRUE(s.program.expect(kMenu));
  const std::string saved = s.dir.read(name);
  run->saved = emu::Bytes(saved.begin(), saved.end());

  s.instrument.clearRecord();
  s.program.pressKeys("S");
  ASSERT_TRUE(s.program.expect(kSendPrompt));
  s.program.enterLine(name);
  ASSERT_TRUE(s.program.expect(kStartPrompt));
  s.program.pressKeys(" ");
  ASSERT_TRUE(s.program.expect(sendComplete(run->dump.size()), 10s));
  ASSERT_TRUE(s.program.expect(kMenu));
  ASSERT_TRUE(s.instrument.waitForBytes(run->dump.size(), 5s));
  run->wire = s.instrument.received();
  EXPECT_EQ(s.quit(), rig::ExitStatus::exited(0));

  run->expectedText = kBanner + kMenu + kSavePrompt + name + "\n" + kStartDump + kReceiving +
                      receivedComplete(run->dump.size(), name) + kMenu + kSendPrompt + name + "\n" +
                      kStartPrompt + kSending + sendComplete(run->dump.size()) + kMenu;
}

}  // namespace e2e
