// /P, the progress line, through the real binary: it is drawn on a
// terminal's standard error only and never enters the text, and where the
// program knows where the dump ends it says so:
// under the Sample Dump handshake the line counts packets of those the
// header calls for, under the Roland handshake it says when the EOD has
// come, and in every mode a quiet second after the last byte shows as
// "quiet for N s" instead of a rate that keeps falling.
#include "e2e_support.h"
#include "e2e/receive_then_send.h"

#include "emulator/roland_format.h"
#include "emulator/roland_sampler.h"
#include "emulator/sds_format.h"

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using emu::Bytes;
using rig::ExitStatus;
using namespace e2e;

// Every drawing of the line in the raw transcript, without its "\x1b[K".
std::vector<std::string> drawings(const std::string& raw) {
  static const std::regex line("(Sent|Received) [^\r\n\x1b]*\x1b\\[K");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(raw.begin(), raw.end(), line); it != std::sregex_iterator(); ++it)
    out.push_back(it->str().substr(0, it->str().size() - 3));
  return out;
}

bool anyMatches(const std::vector<std::string>& lines, const std::string& pattern) {
  const std::regex re(pattern);
  for (const std::string& l : lines)
    if (std::regex_match(l, re)) return true;
  return false;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += "  " + l + "\n";
  return s;
}

const std::string kCounts = "Received [0-9]+ bytes, [0-9]+ messages, ";
const std::string kRate = "[0-9]+ bytes/s";

TEST(ProgressE2E, SampleDumpCountsPacketsOfThoseTheHeaderCallsFor) {
  Session s;
  ASSERT_TRUE(s.start({"/H2", "/P"}));
  ASSERT_TRUE(requestWave(s.program, "wave.syx", "1"));
  // 1000 words of 16 bits: a header and 25 packets, sent by hand so that
  // the line can be looked at part of the way.
  const std::vector<Bytes> dump = emu::sds::dumpMessages(emu::sds::makeSample(1000, 16));
  ASSERT_EQ(dump.size(), 26u);
  const auto shows = [&](const std::string& pattern) {
    return eventually([&] { return anyMatches(drawings(s.program.rawTranscript()), pattern); });
  };
  // A first drawing before the header, which knows no count of packets.
  ASSERT_TRUE(shows(kCounts + kRate)) << joined(drawings(s.program.rawTranscript()));
  for (size_t i = 0; i <= 10; ++i) ASSERT_TRUE(s.instrument.send(dump[i]));
  EXPECT_TRUE(shows(kCounts + "(" + kRate + "|quiet for [0-9]+ s), 10 of 25 packets, 40%"))
      << joined(drawings(s.program.rawTranscript()));
  for (size_t i = 11; i < dump.size(); ++i) ASSERT_TRUE(s.instrument.send(dump[i]));
  const size_t size = emu::sds::kHeaderSize + 25 * emu::sds::kPacketSize;
  ASSERT_TRUE(waitForSize(s.dir / "wave.syx", size));
  // The whole sample, and a quiet second after it with the count kept.
  EXPECT_TRUE(shows("Received " + std::to_string(size) + " bytes, 26 messages, quiet for 1 s, 25 of 25 packets, 100%"))
      << joined(drawings(s.program.rawTranscript()));
  s.program.pressKeys(" ");
  ASSERT_TRUE(s.program.expect(receivedComplete(size, "wave.syx")));
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));

  const std::vector<std::string> lines = drawings(s.program.rawTranscript());
  // Before the header no count of packets; after it the percentage never
  // runs ahead of the count.
  EXPECT_TRUE(anyMatches(lines, kCounts + kRate)) << joined(lines);
  const std::regex counted(".* ([0-9]+) of 25 packets, ([0-9]+)%");
  for (const std::string& l : lines) {
    std::smatch m;
    if (std::regex_match(l, m, counted)) {
      EXPECT_EQ(std::stoi(m[2]), std::stoi(m[1]) * 100 / 25) << l;
    }
  }
}

TEST(ProgressE2E, RolandDumpSaysWhenTheEndOfDataHasCome) {
  constexpr uint8_t kModel = 0x1E;
  Session s;
  auto sampler = std::make_shared<emu::RolandSampler>();
  sampler->setModel(kModel);
  s.instrument.setRole(sampler);
  ASSERT_TRUE(s.start({"/H11E", "/P"}));
  ASSERT_TRUE(beginReceive(s.program, "bank.syx"));
  const Bytes data = emu::rolandPatchBank(24, 11);
  const Bytes expected = emu::joinMessages(emu::roland::dumpMessages(kModel, data));
  auto dump = sampler->dump(data);
  ASSERT_EQ(dump.wait_for(rig::scaled(10000ms)), std::future_status::ready);
  EXPECT_EQ(dump.get().outcome, emu::DumpOutcome::Done);
  ASSERT_TRUE(waitForSize(s.dir / "bank.syx", expected.size()));
  ASSERT_TRUE(eventually([&] {
    return anyMatches(drawings(s.program.rawTranscript()), ".*, end of data \xE2\x80\x94 press a key");
  }));
  s.program.pressKeys(" ");
  ASSERT_TRUE(s.program.expect(receivedComplete(expected.size(), "bank.syx")));
  EXPECT_EQ(s.quit(), ExitStatus::exited(0));
  const std::vector<std::string> lines = drawings(s.program.rawTranscript());
  EXPECT_TRUE(anyMatches(lines, "Received " + std::to_string(expected.size()) + " bytes, " +
                                    std::to_string(emu::roland::dumpMessages(kModel, data).size()) + " messages, (" +
                                    kRate + "|quiet for [0-9]+ s), end of data \xE2\x80\x94 press a key"))
      << joined(lines);
  // Before the EOD the line says nothing of an end.
  for (const std::string& l : lines) {
    if (l.find("end of data") != std::string::npos) {
      EXPECT_NE(l.find(" " + std::to_string(expected.size()) + " bytes"), std::string::npos) << l;
    }
  }
}

TEST(ProgressE2E, QuietSecondsShowInsteadOfAFallingRate) {
  struct Case {
    const char* name;
    bool send;
  };
  for (const Case& c : {Case{"receive without handshake", false}, Case{"send with pauses", true}}) {
    SCOPED_TRACE(c.name);
    Session s;
    const Bytes bank = emu::plainBank(2 * 100, 100, 4);
    if (c.send) {
      s.dir.write("bank.syx", asText(bank));
      // The pause after each message is time without a byte on the way.
      ASSERT_TRUE(s.start({"/P", "/W2500"}));
      ASSERT_TRUE(beginSend(s.program, "bank.syx"));
      ASSERT_TRUE(s.program.expect(sendComplete(bank.size()), rig::Millis{15000}));
    } else {
      ASSERT_TRUE(s.start({"/P"}));
      ASSERT_TRUE(beginReceive(s.program, "bank.syx"));
      ASSERT_EQ(s.instrument.plainDump(bank).wait_for(rig::scaled(5000ms)), std::future_status::ready);
      ASSERT_TRUE(waitForSize(s.dir / "bank.syx", bank.size()));
      std::this_thread::sleep_for(2600ms);
      s.program.pressKeys(" ");
      ASSERT_TRUE(s.program.expect(receivedComplete(bank.size(), "bank.syx")));
    }
    EXPECT_EQ(s.quit(), ExitStatus::exited(0));
    const std::vector<std::string> lines = drawings(s.program.rawTranscript());
    const std::string verb = c.send ? "Sent" : "Received";
    const std::string percent = c.send ? ", [0-9]+%" : "";
    EXPECT_TRUE(anyMatches(lines, verb + " [1-9][0-9]* bytes, [0-9]+ messages, quiet for 1 s" + percent))
        << joined(lines);
    EXPECT_TRUE(anyMatches(lines, verb + " [1-9][0-9]* bytes, [0-9]+ messages, quiet for 2 s" + percent))
        << joined(lines);
    // While bytes come, the rate.
    EXPECT_TRUE(anyMatches(lines, verb + " [0-9]+ bytes, [0-9]+ messages, " + kRate + percent)) << joined(lines);
  }
}

// ------------------------------------------------------------------ /P

// The drawings of the progress line and its erasures, as they reach the
// terminal; what remains is the program's own text.
const std::regex kProgressDraw(
    "(Sent|Received) [0-9]+ bytes, [0-9]+ messages, ([0-9]+ bytes/s|quiet for [0-9]+ s)"
    "(, [0-9]+ of [0-9]+ packets)?(, [0-9]+%)?(, end of data \xE2\x80\x94 press a key)?\x1b\\[K");
const std::regex kProgressErase("\r\x1b\\[K");

std::string withoutProgress(const std::string& raw) {
  std::string s = std::regex_replace(raw, kProgressDraw, "");
  s = std::regex_replace(s, kProgressErase, "");
  return rig::normalizeNewlines(s);
}

TEST(ProgressE2E, LineOnATerminalsStandardErrorOnlyAndNeverInTheText) {
  struct Case {
    const char* name;
    bool stderrIsTerminal;
  };
  for (const Case& c : {Case{"stderr on the terminal", true}, Case{"stderr a pipe", false}}) {
    SCOPED_TRACE(c.name);
    Session s;
    rig::Options options;
    options.separateStderr = !c.stderrIsTerminal;
    // The pauses make the receive and the send last long enough for the
    // line to be drawn a few times; the quiet time ends the receive (a key
    // at the terminal is the concern of QuietEndE2E.KeyEndsOrAbortsTheReceive).
    ASSERT_TRUE(s.start({"/P", "/W150", "/T1"}, options));
    ReceiveThenSend run;
    run.dump = emu::plainBank(5 * 40, 40, 9);
    emu::PlainDumpOptions slow;
    slow.gap = 200ms;
    receiveThenSend(s, &run, true, slow);
    if (HasFatalFailure()) return;
    EXPECT_EQ(run.saved, run.dump);
    EXPECT_EQ(run.wire, run.dump);

    const std::string raw = s.program.rawTranscript();
    const std::string shown = s.program.transcript();
    if (c.stderrIsTerminal) {
      // Drawn with a count during the receive and with a percentage during
      // the send, each time at the start of a line or over the line before
      // (on a loaded machine the first drawing may come before any byte).
      EXPECT_TRUE(std::regex_search(raw, std::regex("(\r\n|\r\x1b\\[K)Received [1-9][0-9]* bytes, [1-9][0-9]* messages, [0-9]+ bytes/s\x1b\\[K")))
          << rig::escapeText(raw, true);
      EXPECT_TRUE(std::regex_search(raw, std::regex("(\r\n|\r\x1b\\[K)Sent [1-9][0-9]* bytes, [1-9] messages, [0-9]+ bytes/s, [0-9]+%\x1b\\[K")))
          << rig::escapeText(raw, true);
      // The program's own lines stay whole, each at the start of a line
      // or right after the line was erased...
      for (const std::string& line : {kReceiving, receivedComplete(run.dump.size(), "bank.syx"), kSending,
                                      sendComplete(run.dump.size())}) {
        const size_t at = shown.find(line);
        ASSERT_NE(at, std::string::npos) << line << rig::escapeText(shown, true);
        EXPECT_TRUE(at >= 4 && (shown[at - 1] == '\n' || shown.compare(at - 4, 4, "\r\x1b[K") == 0))
            << line << rig::escapeText(shown, true);
      }
      // ...and with the drawings and erasures taken out, the text is the
      // plain one to the byte.
      EXPECT_EQ(withoutProgress(raw), run.expectedText);
    } else {
      EXPECT_EQ(s.program.stderrText(), "");
      EXPECT_EQ(shown, run.expectedText);
      EXPECT_EQ(raw.find("\x1b["), std::string::npos);
    }
  }
}

}  // namespace
