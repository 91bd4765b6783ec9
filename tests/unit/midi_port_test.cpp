// The MIDI port layer on a pseudo-terminal: raw bytes both ways, a reader
// that shutdown can wake, and no spinning on a device that has gone.
#include "platform/midi_port.h"
#include "pty_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

MidiPort port;

class MidiPortTest : public ::testing::Test {
 protected:
  char why[512] = "";
  void TearDown() override { midiClose(&port); }
};

TEST_F(MidiPortTest, ControlBytesPassUnchangedBothWays) {
  PtyPair pty(true);
  ASSERT_EQ(midiOpen(&port, pty.nearPath.c_str(), why, sizeof why), 0) << why;
  const std::vector<uint8_t> bytes = {0x03, 0x0D, 0x0A, 0x11, 0x13, 0x1A, 0x7F, 0x04, 0x1C, 0xF0, 0xF7, 0x00};
  ASSERT_EQ(midiWrite(&port, bytes.data(), bytes.size()), 0);
  EXPECT_EQ(pty.receive(bytes.size(), 1000), bytes);

  pty.send(bytes);
  std::vector<uint8_t> got;
  uint8_t b;
  while (got.size() < bytes.size() && midiReadByte(&port, &b) == 1) got.push_back(b);
  EXPECT_EQ(got, bytes);
  // Nothing more arrived: no echo, no translation added a byte.
  EXPECT_TRUE(pty.receive(1, 200).empty());
}

TEST_F(MidiPortTest, ResetDropsWhatIsPendingAndByteModeSucceeds) {
  PtyPair pty;
  ASSERT_EQ(midiOpen(&port, pty.nearPath.c_str(), why, sizeof why), 0) << why;
  pty.send({0x01, 0x02, 0x03});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(midiControl(&port, MIDI_CONTROL_CATEGORY, MIDI_CONTROL_RESET), 0);
  EXPECT_EQ(midiControl(&port, MIDI_CONTROL_CATEGORY, MIDI_CONTROL_BYTE_MODE), 0);
  EXPECT_NE(midiControl(&port, 0x81, MIDI_CONTROL_RESET), 0);
  pty.send({0x42});
  uint8_t b = 0;
  ASSERT_EQ(midiReadByte(&port, &b), 1);
  EXPECT_EQ(b, 0x42);
}

TEST_F(MidiPortTest, WakeEndsABlockedReadAndABlockedWrite) {
  PtyPair pty;
  ASSERT_EQ(midiOpen(&port, pty.nearPath.c_str(), why, sizeof why), 0) << why;
  std::atomic<int> readResult{-1};
  std::atomic<int> writeResult{-1};
  std::thread reader([&] {
    uint8_t b;
    readResult = midiReadByte(&port, &b);
  });
  // Nobody reads the far end: the write fills the terminal's buffer and blocks.
  std::thread writer([&] {
    std::vector<uint8_t> big(1 << 20, 0x55);
    writeResult = midiWrite(&port, big.data(), big.size());
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(readResult.load(), -1);
  EXPECT_EQ(writeResult.load(), -1);
  midiWake(&port);
  reader.join();
  writer.join();
  EXPECT_EQ(readResult.load(), 0);
  EXPECT_EQ(writeResult.load(), ECANCELED);
}

TEST_F(MidiPortTest, AHungUpDeviceIsRetriedWithoutSpinning) {
  auto* pty = new PtyPair;
  ASSERT_EQ(midiOpen(&port, pty->nearPath.c_str(), why, sizeof why), 0) << why;
  delete pty;  // the instrument is unplugged
  std::atomic<bool> stop{false};
  std::atomic<int> attempts{0};
  std::thread reader([&] {
    uint8_t b;
    while (!stop) {
      midiReadByte(&port, &b);
      ++attempts;
    }
  });
  std::this_thread::sleep_for(500ms);
  stop = true;
  midiWake(&port);
  reader.join();
  // About one attempt per retry pause; a busy loop would make millions.
  EXPECT_LE(attempts.load(), 20);
  EXPECT_GE(attempts.load(), 1);
}

TEST_F(MidiPortTest, OpenFailuresSayWhy) {
  struct Case {
    std::string name;
    std::string reason;
  } cases[] = {
      {"/dev/nonexistent-midi", "No such file or directory"},
      {"", "no MIDI port name"},
      {"hw:99,0,0", "hw:99,0,0"},
      {"NoSuchInstrument", "NoSuchInstrument"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(midiOpen(&port, c.name.c_str(), why, sizeof why), 0) << c.name;
    EXPECT_NE(std::string(why).find(c.reason), std::string::npos) << why;
  }
  std::string regular = "/tmp/pellorin-not-a-device";
  std::ofstream(regular) << "x";
  EXPECT_EQ(midiOpen(&port, regular.c_str(), why, sizeof why), ENODEV);
  EXPECT_NE(std::string(why).find("not a character device"), std::string::npos) << why;
  // Never created.
  EXPECT_NE(midiOpen(&port, "/tmp/pellorin-no-such-port", why, sizeof why), 0);
  EXPECT_NE(access("/tmp/pellorin-no-such-port", F_OK), 0);
}

}  // namespace

namespace {

// The name rules: which kind of port a name means, decided by the front end
// alone, and which names are looked up among the listed ports.
struct NameRule {
  const char* name;
  MidiPortKind kind;
  bool plain;
};

TEST(MidiPortNames, EachNameGoesToOneKindOfPort) {
  const NameRule rules[] = {
      {"/dev/snd/midiC1D0", MIDI_KIND_DEVICE, false}, {"./ttyUSB0", MIDI_KIND_DEVICE, false},
      {"hw:1,0,0", MIDI_KIND_RAW, false},             {"hw:UMONE,0", MIDI_KIND_RAW, false},
      {"virtual", MIDI_KIND_RAW, true},               {"UM-ONE", MIDI_KIND_RAW, true},
      {"20:0", MIDI_KIND_SEQUENCER, false},           {"128:15", MIDI_KIND_SEQUENCER, false},
      {"seq:UM-ONE", MIDI_KIND_SEQUENCER, false},     {"seq:20:0", MIDI_KIND_SEQUENCER, false},
      {"20:", MIDI_KIND_RAW, false},                  {":0", MIDI_KIND_RAW, false},
      {"2a:0", MIDI_KIND_RAW, false},
  };
  for (const NameRule& r : rules) {
    EXPECT_EQ(midiNameKind(r.name), r.kind) << r.name;
    EXPECT_EQ(midiNameIsPlain(r.name), r.plain) << r.name;
  }
}

}  // namespace
