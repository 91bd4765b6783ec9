// The one framing walk: what it reports for each kind of stream, the same
// however the stream is cut into pieces, a walk stopped by its handler
// taking up again where it stopped, and a handler that closes the message
// itself in the middle of a run (as the receive does with a reply that
// grows too long).
#include "transfer/sysex_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Writes each event as text: S start, D<n> data run, E end, R<xx> real
// time, C<xx> cut, O<n> bytes outside. Runs that a piece boundary splits
// are joined, so that any cutting of the stream reads the same.
struct Recorder {
  std::string events;
  char last = 0;
  size_t runLength = 0;
  int stopAfter = -1;  // stop the walk after this many events
  int count = 0;
  size_t closeAfterData = 0;  // close the message once this many data bytes came
  bool* inMessage = nullptr;
  size_t dataSeen = 0;

  void flushRun() {
    if (last != 0) events += std::string(1, last) + std::to_string(runLength) + " ";
    last = 0;
    runLength = 0;
  }
  bool event(const std::string& e) {
    flushRun();
    events += e + " ";
    return ++count != stopAfter;
  }
  bool run(char kind, size_t n) {
    if (last != kind) flushRun();
    last = kind;
    runLength += n;
    return ++count != stopAfter;
  }
  static std::string hex(uint8_t b) {
    char t[3];
    snprintf(t, sizeof t, "%02X", b);
    return t;
  }
  bool start(const uint8_t*) { return event("S"); }
  bool data(const uint8_t*, size_t n) {
    dataSeen += n;
    if (closeAfterData != 0 && dataSeen >= closeAfterData) {
      *inMessage = false;
      closeAfterData = 0;
    }
    return run('D', n);
  }
  bool end(const uint8_t*) { return event("E"); }
  bool realTime(const uint8_t* at) { return event("R" + hex(*at)); }
  bool cut(const uint8_t* at) { return event("C" + hex(*at)); }
  bool outside(const uint8_t*, size_t n) { return run('O', n); }
  std::string text() {
    flushRun();
    return events;
  }
};

std::string walk(const Bytes& stream, size_t piece) {
  Recorder r;
  bool inMessage = false;
  for (size_t at = 0; at < stream.size(); at += piece) {
    const size_t n = std::min(piece, stream.size() - at);
    EXPECT_EQ(sysexFrame(inMessage, stream.data() + at, n, r), n);
  }
  return r.text();
}

TEST(SysexFramer, EachStreamGivesItsEventsHoweverItIsCut) {
  Bytes longMessage = {0xF0};
  for (int i = 0; i < 100; ++i) longMessage.push_back(static_cast<uint8_t>(i));
  longMessage.push_back(0xF7);
  const struct {
    Bytes stream;
    std::string events;
  } cases[] = {
      {{0xF0, 0x41, 0x10, 0xF7}, "S D2 E "},
      {longMessage, "S D100 E "},
      // Clock and Active Sensing inside: passed over, the message goes on.
      {{0xF0, 0x41, 0xF8, 0x10, 0xFE, 0x16, 0xF7}, "S D1 RF8 D1 RFE D1 E "},
      // Outside a message they are bytes outside like any other.
      {{0xF8, 0x90, 0x40, 0x7F, 0xF0, 0x01, 0xF7, 0xF7, 0x00}, "O4 S D1 E O2 "},
      // Cut by an F0, which starts the next; by a note, which is outside.
      {{0xF0, 0x41, 0xF0, 0x42, 0xF7}, "S D1 CF0 S D1 E "},
      {{0xF0, 0x41, 0x90, 0x40, 0x7F, 0xF0, 0xF7}, "S D1 C90 O3 S E "},
      // An open message at the end stays open for the next call.
      {{0xF0, 0x41, 0x10}, "S D2 "},
      {{}, ""},
  };
  for (const auto& c : cases) {
    for (size_t piece : {1u, 2u, 3u, 7u, 16u, 17u, 1000u}) {
      SCOPED_TRACE(c.events + " in pieces of " + std::to_string(piece));
      EXPECT_EQ(walk(c.stream, piece), c.events);
    }
  }
}

TEST(SysexFramer, AStoppedWalkTakesUpWhereItStopped) {
  const Bytes stream = {0x00, 0xF0, 0x41, 0x90, 0xF0, 0x42, 0xF8, 0x43, 0xF7, 0x01};
  const std::string whole = walk(stream, stream.size());
  // Stopped after each event in turn: what was taken is never seen again,
  // what was not is seen by the next call, and the events add up.
  for (int stop = 1; stop < 12; ++stop) {
    SCOPED_TRACE(stop);
    Recorder r;
    bool inMessage = false;
    size_t at = 0;
    r.stopAfter = stop;
    for (int calls = 0; at < stream.size() && calls < 20; ++calls) {
      at += sysexFrame(inMessage, stream.data() + at, stream.size() - at, r);
      r.stopAfter = -1;
    }
    EXPECT_EQ(at, stream.size());
    EXPECT_EQ(r.text(), whole);
  }
}

TEST(SysexFramer, AHandlerMayCloseTheMessageInTheMiddleOfItsRun) {
  // 20 data bytes then F7: closed after the first run, the F7 and what
  // follows are outside; the next F0 opens a message again.
  Bytes stream = {0xF0};
  for (int i = 0; i < 20; ++i) stream.push_back(0x11);
  stream.insert(stream.end(), {0xF7, 0x05, 0xF0, 0x22, 0xF7});
  Recorder r;
  bool inMessage = false;
  r.inMessage = &inMessage;
  r.closeAfterData = 1;
  EXPECT_EQ(sysexFrame(inMessage, stream.data(), stream.size(), r), stream.size());
  EXPECT_EQ(r.text(), "S D20 O2 S D1 E ");
  EXPECT_FALSE(inMessage);
}

}  // namespace
