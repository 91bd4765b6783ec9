// Tests of the instrument emulator itself: if it lies about what went over
// the cable, every end-to-end test of pellorin built on it lies too.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <numeric>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "emulator/instrument.h"

namespace {

using namespace std::chrono_literals;
using emu::Bytes;
using emu::Clock;
using emu::Duration;

// pellorin's end of the cable: the pty slave opened as a serial MIDI port.
class ProgramSide {
 public:
  // Raw has the constructor switch the slave to raw mode, as a program that sets up its own port
  // would. LeaveTermios keeps the line settings as found, so a test can see what the emulator
  // itself has set.
  enum class Mode { Raw, LeaveTermios };

  // Failures are thrown as std::system_error with the errno of the failing call, so a test stops
  // here rather than going on with a dead descriptor.
  explicit ProgramSide(const std::string& path, Mode mode = Mode::Raw) {
    // Without O_NOCTTY, opening a terminal could make it the controlling terminal of the test
    // process, and a hang-up on the pty could then signal the tests. O_CLOEXEC keeps the
    // descriptor out of programs started from here; an inherited copy would hold the slave open
    // after close().
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
    if (mode == Mode::Raw) {
      // The current settings are read first because cfmakeraw changes just some of the flags and
      // leaves the others as they are in the struct.
      termios t{};
      if (::tcgetattr(fd_, &t) != 0) throw std::system_error(errno, std::generic_category());
      ::cfmakeraw(&t);
      // TCSANOW applies the change at once and leaves unread input in the queue. The reopen test
      // depends on that: its bytes are already waiting when the port is opened again, and a
      // flushing mode such as TCSAFLUSH would discard them.
      if (::tcsetattr(fd_, TCSANOW, &t) != 0) throw std::system_error(errno, std::generic_category());
    }
  }
  ~ProgramSide() { close(); }
  ProgramSide(const ProgramSide&) = delete;
  ProgramSide& operator=(const ProgramSide&) = delete;

  // May be called more than once, as the destructor calls it too. Setting fd_ to -1 keeps a second
  // call from closing a descriptor number that the system has meanwhile given to something else.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Waits until bytes are ready to be read here, without reading them.
  bool readable(std::chrono::milliseconds timeout) const {
    // Looks at the kernel's queue and not at pending_, so bytes an earlier read has already taken
    // in are not seen here. A hang-up also makes poll return 1, and an interrupted poll counts as
    // not readable.
    pollfd p = {fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }

  // Returns once the kernel has taken the whole span. The descriptor is blocking, so a span larger
  // than the pty's buffer gets through only while the emulator is reading at the other end. An
  // empty span makes no system call.
  void write(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::system_error(errno, std::generic_category(), "write to pty");
      // A write may take just the front part of the span; the loop goes on with the rest, so no
      // byte is sent twice or left out.
      bytes = bytes.subspan(static_cast<size_t>(n));
    }
  }

  // Up to `count` bytes, fewer if `timeout` runs out first.
  Bytes read(size_t count, Duration timeout = 2s) {
    // The deadline is fixed once, before the loop. Passing the time-out to each fill instead would
    // let a slow trickle of bytes stretch the wait far beyond it.
    const auto deadline = Clock::now() + timeout;
    // The body is empty because fill does the work, appending to pending_. Bytes left there by an
    // earlier call are counted first, so a request they satisfy returns without touching the port.
    while (pending_.size() < count && fill(deadline)) {
    }
    // fill takes whatever has arrived, so pending_ can hold more than was asked for. With 10 bytes
    // pending and a count of 4, 4 are returned and 6 stay for the next call.
    const size_t n = std::min(count, pending_.size());
    Bytes out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }

  // Everything up to and including the next F7; empty on time-out.
  Bytes readMessage(Duration timeout = 2s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      // The search covers pending_ alone, so several messages that came in one read are handed out
      // one per call. Nothing looks for an F0: stray bytes ahead of a message are returned as part
      // of it, and a comparison with the expected message then fails.
      auto end = std::find(pending_.begin(), pending_.end(), emu::kSysexEnd);
      if (end != pending_.end()) {
        Bytes out(pending_.begin(), end + 1);
        pending_.erase(pending_.begin(), end + 1);
        return out;
      }
      // On a time-out an unfinished message stays in pending_. A later call can still complete it,
      // and silentFor returns false until it has been read.
      if (!fill(deadline)) return {};
    }
  }

  // The next message that is `wanted`, skipping others (e.g. timed dumps).
  Bytes readUntil(const Bytes& wanted, Duration timeout = 2s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      // What is left of the time is held at zero or above. Past the deadline, messages already
      // here are still looked through, and the loop ends when readMessage comes back empty.
      Bytes m = readMessage(std::max<Duration>(Duration::zero(), deadline - Clock::now()));
      // An empty result means the time ran out. It cannot be mistaken for a message, since those
      // end in F7 and so have at least one byte; callers test for it with empty().
      if (m.empty() || m == wanted) return m;
    }
  }

  // Bytes already in pending_ break the silence too, so surplus swept up by an earlier read is
  // noticed. Bytes that arrive during the wait go into pending_ and can still be read afterwards.
  // A closed line counts as silent, because fill returns false for it.
  bool silentFor(Duration d) { return pending_.empty() && !fill(Clock::now() + d); }

  // Reads until the far end closes; returns how the last read ended.
  int readToEnd(Duration timeout) {
    // The result is 0 for end of file, the errno value if the read failed, and -2 if the time ran
    // out or poll failed. The bytes read on the way are thrown away, and pending_ is neither used
    // nor changed.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return -2;
      uint8_t buf[256];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n == 0) return 0;
      // EINTR and EAGAIN say nothing about the far end, so the loop tries again, still within the
      // same deadline.
      if (n < 0 && errno != EINTR && errno != EAGAIN) return errno;
    }
  }

 private:
  // Does a single successful read of up to 4096 bytes and appends it to pending_. True means at
  // least one byte was added, not that a whole message is there, so callers loop. False covers the
  // time-out, end of file and errors alike.
  bool fill(Clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      // The clamp matters because poll takes a negative time-out as "wait for ever". With zero, a
      // call after the deadline still picks up bytes that are ready.
      const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      // After a signal the remaining time is worked out afresh at the top of the loop, so
      // interruptions do not lengthen the wait.
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      uint8_t buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pending_.insert(pending_.end(), buf, buf + n);
      return true;
    }
  }

  int fd_ = -1;
  // Bytes taken from the port but not yet handed to a test, in the order of arrival. The reading
  // methods other than readToEnd take from its front and fill adds at its back, so they can be
  // mixed freely without losing bytes.
  Bytes pending_;
};

// The values 00 to FF in order, one of each, so a byte that is lost, changed or added shows up by
// its position. The result is not valid SysEx and suits raw comparisons only.
Bytes allByteValues() {
  Bytes b(256);
  std::iota(b.begin(), b.end(), 0);
  return b;
}

// The test's own idea of what a receiver keeps, as the dump file holds it,
// written apart from the emulator's: real-time bytes vanish; any other
// status byte inside a message, F0 included, ends it where it stands and
// keeps its bytes so far, without F7; nothing outside a message is kept.
Bytes keepSysex(std::span<const uint8_t> stream) {
  // For example F0 01 F8 02 90 40 F7 gives F0 01 02: the F8 is skipped, the 90 ends the message,
  // and the 40 and F7 then stand outside one and are dropped.
  Bytes out;
  bool in = false;
  for (uint8_t b : stream) {
    // This test has to come before the others: F8 to FF must leave the state alone, and further
    // down they would be taken for a status byte that ends the message.
    if (b >= 0xF8) continue;
    if (!in) {
      if (b == 0xF0) {
        out.push_back(b);
        in = true;
      }
    } else if (b < 0x80 || b == 0xF7) {
      out.push_back(b);
      in = b != 0xF7;
    } else {
      in = false;
    }
  }
  return out;
}

// The process id keeps test runs going on at the same time from using each other's files. Within
// one process the name has to differ from test to test.
std::string tempPath(const std::string& name) {
  return ::testing::TempDir() + "/emu_" + std::to_string(::getpid()) + "_" + name;
}

// ---------------------------------------------------------------- cable

TEST(EmulatorCable, EveryByteValueCrossesUnchangedBothWays) {
  emu::Instrument inst;
  // The program's termios are left as the emulator set them: its own raw
  // mode is what keeps 03, 0D, 0A, 11, 13, 1A, 7F intact.
  ProgramSide program(inst.portPath(), ProgramSide::Mode::LeaveTermios);
  const Bytes all = allByteValues();

  program.write(all);
  // The emulator takes in bytes on its own time, so the log can be compared only after this wait;
  // reading it straight after the write could find part of it.
  ASSERT_TRUE(inst.waitForBytes(all.size(), 2s));
  EXPECT_EQ(inst.received(), all);

  ASSERT_TRUE(inst.send(all));
  EXPECT_EQ(program.read(all.size()), all);
  // The read above stops at 256 bytes, so anything extra is either left in pending_ or still on
  // its way, and silentFor covers both.
  EXPECT_TRUE(program.silentFor(20ms)) << "no echo, no translation to extra bytes";
}

TEST(EmulatorCable, ProgramMayCloseAndReopenThePort) {
  emu::Instrument inst;
  {
    ProgramSide first(inst.portPath());
  }
  const Bytes whileClosed{0xF0, 0x7D, 0x01, 0xF7};
  // No program has the slave open at this point. The bytes must wait in the pty for the next open,
  // as the read below checks.
  ASSERT_TRUE(inst.send(whileClosed)) << "no EIO on the master after the program's close";

  ProgramSide again(inst.portPath());
  EXPECT_EQ(again.read(whileClosed.size()), whileClosed);
  const Bytes reply{0xF0, 0x7D, 0x02, 0xF7};
  again.write(reply);
  // The first check covered the way out of the emulator. This one sends the other way, since the
  // part that reads the master could have stopped at the close without the sending side showing
  // it.
  ASSERT_TRUE(inst.waitForMessages(1, 2s)) << "the reader survived the close";
  EXPECT_EQ(inst.messages().at(0).bytes, reply);
}

TEST(EmulatorCable, HangUpEndsTheProgramsReadsAndStopsSending) {
  emu::Instrument inst;
  ProgramSide program(inst.portPath());
  inst.hangUp();
  const int how = program.readToEnd(2s);
  // A closed master can show up at the slave as end of file or as EIO, so both are accepted. A
  // result of -2 would mean that the line was still open after two seconds.
  EXPECT_TRUE(how == 0 || how == EIO) << "read ended with " << how;
  EXPECT_TRUE(inst.isHungUp());
  EXPECT_FALSE(inst.send(Bytes{0xFE}));
  inst.hangUp();  // twice is harmless
}

TEST(EmulatorCable, SendsAWholeFileAndLargeDumpsIntact) {
  emu::Instrument inst;
  ProgramSide program(inst.portPath());
  const std::string path = tempPath("send.syx");
  const Bytes file = emu::plainBank(5000, 333, 7);
  emu::writeFile(path, file);
  ASSERT_TRUE(inst.sendFile(path));
  EXPECT_EQ(program.read(file.size()), file);
  std::remove(path.c_str());

  // Bigger than every pty buffer, so writes must wait for the reader.
  const Bytes big = emu::plainBank(1 << 20, 1024, 3);
  // The dump has to run in the background, because this thread must read while it is sending.
  // Calling done.get() before the read would deadlock: the dump waits for room in the pty and
  // nobody makes any.
  auto done = inst.plainDump(big);
  EXPECT_EQ(program.read(big.size(), 10s), big);
  EXPECT_EQ(done.get().outcome, emu::DumpOutcome::Done);

  // Here the test thread does the writing, and it gets through 1 MiB only because the emulator
  // reads at the same time. The bank is 1048576 bytes in messages of 1024, hence the 1024 messages
  // waited for below.
  program.write(big);
  ASSERT_TRUE(inst.waitForMessages(1024, 10s));
  EXPECT_EQ(emu::joinMessages([&] {
              std::vector<Bytes> v;
              for (const auto& m : inst.messages()) v.push_back(m.bytes);
              return v;
            }()),
            big);
}

TEST(EmulatorCable, DrainWaitsForTheProgramToRead) {
  emu::Instrument inst;
  ProgramSide program(inst.portPath());
  const Bytes bytes = emu::plainBank(3000, 300);
  // send has to return before anybody reads, so the 3000 bytes must fit into the pty's buffers; a
  // much larger bank would block here.
  ASSERT_TRUE(inst.send(bytes));
  // On a loaded machine the bytes can take a while to reach the program's
  // queue, where drain counts them.
  ASSERT_TRUE(program.readable(2000ms));
  // readable was used above rather than read, because reading would have emptied the very queue
  // that drain is meant to find full.
  EXPECT_FALSE(inst.drain(50ms)) << "nothing read yet";
  EXPECT_EQ(program.read(bytes.size()), bytes);
  EXPECT_TRUE(inst.drain(2s));
}

TEST(EmulatorCable, StoppingEndsADumpNobodyReads) {
  // Declared outside the block so that the future outlives the instrument; its result is looked at
  // after the emulator has been destroyed.
  std::future<emu::DumpResult> done;
  {
    emu::Instrument inst;
    ProgramSide program(inst.portPath());
    done = inst.plainDump(emu::plainBank(1 << 20, 1024));
    ASSERT_EQ(done.wait_for(50ms), std::future_status::timeout) << "blocked on the full pty";
  }
  // Waiting zero seconds demands that the dump was already over when the instrument's destructor
  // returned. A thread that was still finishing would show as a time-out here.
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(done.get().outcome, emu::DumpOutcome::HungUp);
}

TEST(EmulatorEcho, SendsEveryByteBack) {
  emu::Instrument inst;
  inst.setRole(std::make_shared<emu::EchoRole>());
  ProgramSide program(inst.portPath());
  const Bytes all = allByteValues();
  program.write(all);
  EXPECT_EQ(program.read(all.size()), all);
}

// ---------------------------------------------------------------- recorder

struct AssemblyCase {
  // Shown through SCOPED_TRACE, so a failure names the case it belongs to.
  const char* name;
  std::vector<Bytes> chunks;     // one read each
  std::vector<Bytes> messages;   // complete messages expected
  std::vector<std::pair<size_t, size_t>> spans;  // chunk of each message's first and last byte
  // Messages that began with F0 and were cut off before their F7. Stray bytes outside a message do
  // not count.
  size_t aborted;
};

TEST(EmulatorRecorder, AssemblesMessagesAsAReceiverWould) {
  // In "split over reads" chunk 2 holds both the end of the first message and the F0 of the
  // second. The first therefore spans chunks 0 to 2 and the second 2 to 3, so first and last must
  // be the times of single bytes, not of a finished message's read.
  const AssemblyCase cases[] = {
      {"real-time inside", {{0xF0, 0x01, 0xF8, 0x02, 0xFE, 0xF7}}, {{0xF0, 0x01, 0x02, 0xF7}},
       {{0, 0}}, 0},
      {"status byte cuts", {{0xF0, 0x01, 0x90, 0x40, 0x7F, 0xF0, 0x02, 0xF7}}, {{0xF0, 0x02, 0xF7}},
       {{0, 0}}, 1},
      {"new F0 restarts", {{0xF0, 0x01, 0x02, 0xF0, 0x03, 0xF7}}, {{0xF0, 0x03, 0xF7}}, {{0, 0}}, 1},
      {"stray bytes outside", {{0xF7, 0x01, 0x80, 0x40, 0x00, 0xF0, 0x04, 0xF7, 0xF7}},
       {{0xF0, 0x04, 0xF7}}, {{0, 0}}, 0},
      {"split over reads", {{0xF0, 0x01}, {0x02}, {0x03, 0xF7, 0xF0}, {0x05, 0xF7}},
       {{0xF0, 0x01, 0x02, 0x03, 0xF7}, {0xF0, 0x05, 0xF7}}, {{0, 2}, {2, 3}}, 0},
      {"empty message", {{0xF0, 0xF7}}, {{0xF0, 0xF7}}, {{0, 0}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu::Recorder rec;
    const auto t0 = Clock::now();
    Bytes raw;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      // Times are made up, chunk i being stamped i milliseconds after t0, so the expected values
      // are exact and do not depend on how fast the test runs.
      rec.append(c.chunks[i], t0 + std::chrono::milliseconds(i));
      raw.insert(raw.end(), c.chunks[i].begin(), c.chunks[i].end());
    }
    EXPECT_EQ(rec.received(), raw) << "the raw log keeps every byte, noise included";
    const auto got = rec.messages();
    // An assertion and not an expectation, because the loop below uses the index into got for
    // c.messages and c.spans as well.
    ASSERT_EQ(got.size(), c.messages.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].bytes, c.messages[i]);
      EXPECT_EQ(got[i].first, t0 + std::chrono::milliseconds(c.spans[i].first));
      EXPECT_EQ(got[i].last, t0 + std::chrono::milliseconds(c.spans[i].second));
    }
    EXPECT_EQ(rec.abortedMessages(), c.aborted);
    // The last byte of the raw log must carry the time of the last chunk; with four chunks that is
    // t0 plus 3 ms.
    EXPECT_EQ(rec.timeOfByte(raw.size() - 1), t0 + std::chrono::milliseconds(c.chunks.size() - 1));
  }
}

TEST(EmulatorRecorder, ClearKeepsAMessageThatIsStillArriving) {
  emu::Recorder rec;
  const auto t = Clock::now();
  // One read that holds a complete message and the start of another, so the clear falls in the
  // middle of a message.
  rec.append(Bytes{0xF0, 0x01, 0xF7, 0xF0, 0x02}, t);
  rec.clear();
  EXPECT_TRUE(rec.received().empty());
  EXPECT_TRUE(rec.messages().empty());
  rec.append(Bytes{0x03, 0xF7}, t);
  // Exactly one message shows two things: the finished F0 01 F7 did not come back, and the F0 02
  // from before the clear was joined to the bytes after it.
  ASSERT_EQ(rec.messages().size(), 1u);
  EXPECT_EQ(rec.messages()[0].bytes, (Bytes{0xF0, 0x02, 0x03, 0xF7}));
}

TEST(EmulatorRecorder, AppendsCompleteMessagesToAFile) {
  emu::Instrument inst;
  ProgramSide program(inst.portPath());
  const std::string path = tempPath("record.syx");
  // The file already has content, so the comparison below also proves that recording appends to it
  // rather than starting it anew.
  emu::writeFile(path, Bytes{0xF0, 0x7D, 0x00, 0xF7});  // from an earlier session
  inst.recordTo(path);

  // An F8 inside a message and a note between messages must both stay out of the file. The second
  // message is split between 0D and 0A across the two writes, so a line-end translation or a loss
  // at the seam would show.
  program.write(Bytes{0xF0, 0x7D, 0x11, 0xF8, 0x13, 0xF7, 0x90, 0x40, 0x7F, 0xF0, 0x7D, 0x0D});
  program.write(Bytes{0x0A, 0xF7, 0xF0, 0x7D, 0x01});  // the last one never finishes
  ASSERT_TRUE(inst.waitForMessages(2, 2s));
  // The third message lacks its F7, so this wait must run out. It also gives a wrongly written
  // fragment time to reach the file before that is read.
  EXPECT_FALSE(inst.waitForMessages(3, 50ms));
  EXPECT_EQ(inst.recorder().fileError(), "");
  EXPECT_EQ(emu::readFile(path),
            (Bytes{0xF0, 0x7D, 0x00, 0xF7, 0xF0, 0x7D, 0x11, 0x13, 0xF7, 0xF0, 0x7D, 0x0D, 0x0A, 0xF7}));
  // Recording is stopped before the file is removed, so the recorder is no longer using the path
  // when it goes.
  inst.recorder().stopRecordingToFile();
  std::remove(path.c_str());
}

// ---------------------------------------------------------------- generated content

TEST(EmulatorGenerate, PlainBankHasTheAskedSizeAndValidMessages) {
  // The totals lie around a whole number of messages. 1025 and 1026 leave 1 or 2 bytes over, too
  // few for the shortest message F0 7D F7, while 1027 leaves just enough for one. For 10 bytes in
  // messages of 3 the checks below admit only the lengths 3, 3 and 4.
  const std::pair<size_t, size_t> cases[] = {{1024, 1024}, {1025, 1024}, {1026, 1024},
                                             {1027, 1024}, {10, 3},      {5000, 333}};
  for (const auto& [total, size] : cases) {
    SCOPED_TRACE(std::to_string(total) + " in " + std::to_string(size));
    const Bytes bank = emu::plainBank(total, size, 5);
    EXPECT_EQ(bank.size(), total);
    const auto messages = emu::splitSysex(bank);
    EXPECT_EQ(emu::joinMessages(messages), bank) << "nothing outside messages";
    for (size_t i = 0; i < messages.size(); ++i) {
      const auto& m = messages[i];
      ASSERT_GE(m.size(), 3u);
      EXPECT_EQ(m[1], 0x7D);
      // Only the last message may exceed the asked size, and by no more than the 2 bytes that
      // cannot form a message of their own.
      EXPECT_LE(m.size(), i + 1 == messages.size() ? size + 2 : size);
      for (size_t j = 1; j + 1 < m.size(); ++j) ASSERT_LT(m[j], 0x80);
    }
  }
  EXPECT_EQ(emu::plainBank(4096, 256, 9), emu::plainBank(4096, 256, 9));
  // The third argument selects the content: the same number gives the same bytes, as the line
  // above checks, and another number gives others, so tests can tell banks apart.
  EXPECT_NE(emu::plainBank(4096, 256, 9), emu::plainBank(4096, 256, 10));
  EXPECT_THROW(emu::plainBank(2, 1024), std::invalid_argument);
}

// ---------------------------------------------------------------- Roland

TEST(EmulatorRoland, ChecksumMatchesKnownMessages) {
  struct Case {
    Bytes body;
    uint8_t sum;
  };
  // The checksum brings the sum of the body up to a multiple of 128. For the first case 40 + 00 +
  // 7F + 00 is BF, which is 3F modulo 80 hex, and 80 - 3F is 41. Where the sum is already a
  // multiple, the result must be 00 and not 80, which would be a status byte.
  const Case cases[] = {
      {{0x40, 0x00, 0x7F, 0x00}, 0x41},  // GS reset
      {{0x40, 0x00, 0x04, 0x64}, 0x58},  // master volume 100
      {{0x00, 0x00, 0x00}, 0x00},
      {{0x7F, 0x01}, 0x00},  // sums to exactly 0x80
  };
  for (const auto& c : cases) EXPECT_EQ(emu::roland::checksum(c.body), c.sum) << emu::hex(c.body);
  // A whole message is passed here, so the function has to find the body itself: the five bytes F0
  // 41 10 42 12 ahead of the address and the F7 at the end are not part of the sum.
  EXPECT_TRUE(emu::roland::checksumOk(
      Bytes{0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7}));
  EXPECT_FALSE(emu::roland::checksumOk(
      Bytes{0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x40, 0xF7}));
}

class EmulatorRolandDump : public ::testing::Test {
 protected:
  static constexpr uint8_t kModel = 0x16;

  void SetUp() override {
    emu::RolandConfig config;
    config.model = kModel;
    // Has to be well above the 30 ms and 100 ms silences the tests check for, or the sampler would
    // give up in the middle of them and send its RJC.
    config.replyTimeout = 500ms;
    roland = std::make_shared<emu::RolandSampler>(config);
    inst.setRole(roland);
  }

  // Used both for what the test sends as the computer and for what it expects from the sampler,
  // since a handshake has the same form in either direction.
  Bytes reply(uint8_t command) const { return emu::roland::handshake(command, kModel); }

  // Must be declared before program, whose initializer asks it for the port's path. Members are
  // destroyed in reverse order, so the program's side closes first.
  emu::Instrument inst;
  ProgramSide program{inst.portPath()};
  std::shared_ptr<emu::RolandSampler> roland;
};

TEST_F(EmulatorRolandDump, SendsEachMessageOnlyAfterTheAck) {
  const Bytes data = emu::rolandPatchBank(3, 11);
  const uint32_t base = 0x020100;  // 08 02 00 in 7-bit bytes
  auto done = roland->dump(data, base);

  const Bytes wsd = program.readMessage();
  // The last three of the six body bytes are the size, again in 7-bit bytes: three packets of 256
  // are 768 bytes, and 768 is 6 times 128, so 00 06 00.
  EXPECT_EQ(wsd, (Bytes{0xF0, 0x41, 0x00, kModel, 0x40, 0x08, 0x02, 0x00, 0x00, 0x06, 0x00,
                        emu::roland::checksum(Bytes{0x08, 0x02, 0x00, 0x00, 0x06, 0x00}), 0xF7}));
  Bytes received;
  for (int p = 0; p < 3; ++p) {
    EXPECT_TRUE(program.silentFor(30ms)) << "nothing before the ACK";
    program.write(reply(0x43));
    const Bytes dat = program.readMessage();
    // Five bytes of header, three of address, 256 of data, then the checksum and F7. The fixed
    // offsets used below rest on this, hence the assertion.
    ASSERT_EQ(dat.size(), 5u + 3 + 256 + 2);
    EXPECT_EQ(Bytes(dat.begin(), dat.begin() + 5), (Bytes{0xF0, 0x41, 0x00, kModel, 0x42}));
    const auto address = emu::roland::decode21(std::span<const uint8_t, 3>(&dat[5], 3));
    // The address moves on by the data sent so far: packet 1 starts at 0x020100 + 0x100 =
    // 0x020200.
    EXPECT_EQ(address, base + 256u * p);
    unsigned sum = 0;
    // Adds up address, data and the checksum itself but leaves out the F7. A correct checksum
    // makes the total a multiple of 128, so its low seven bits are zero.
    for (size_t i = 5; i + 1 < dat.size(); ++i) sum += dat[i];
    EXPECT_EQ(sum & 0x7F, 0u) << "packet " << p;
    received.insert(received.end(), dat.begin() + 8, dat.end() - 2);
  }
  EXPECT_EQ(received, data);
  program.write(reply(0x43));
  EXPECT_EQ(program.readMessage(), reply(0x45));
  // The dump is complete only once its EOD is acknowledged too. Without this reply, get() below
  // would wait for the time-out and lastAcknowledged could not be expected.
  program.write(reply(0x43));

  const auto result = done.get();
  EXPECT_EQ(result.outcome, emu::DumpOutcome::Done);
  EXPECT_TRUE(result.lastAcknowledged);
  // Five replies to five messages: the WSD, three DATs and the EOD.
  EXPECT_EQ(result.replies, std::vector<Bytes>(5, reply(0x43)));
  EXPECT_EQ(result.messagesSent, 5u);
}

TEST_F(EmulatorRolandDump, ResendsOnErrAndStopsOnRjc) {
  auto done = roland->dump(emu::rolandPatchBank(4));
  ASSERT_FALSE(program.readMessage().empty());
  program.write(reply(0x43));
  const Bytes first = program.readMessage();
  program.write(reply(0x4E));
  // ERR asks for the same message again, so the bytes must be identical to the first copy, address
  // included.
  EXPECT_EQ(program.readMessage(), first);
  program.write(reply(0x4F));
  EXPECT_TRUE(program.silentFor(100ms));
  const auto result = done.get();
  // Rejected means the computer sent the RJC. When the sampler breaks off by its own plan the
  // outcome is Aborted, as the fault plan test shows.
  EXPECT_EQ(result.outcome, emu::DumpOutcome::Rejected);
  EXPECT_EQ(result.resends, 1u);
}

TEST_F(EmulatorRolandDump, SendsRjcWhenTheAckNeverComes) {
  roland->setReplyTimeout(100ms);
  auto done = roland->dump(emu::rolandPatchBank(2));
  ASSERT_FALSE(program.readMessage().empty());
  // No reply was written to the WSD, so the sampler's 100 ms run out and it closes the exchange
  // itself. readMessage waits up to 2 s, well beyond that.
  EXPECT_EQ(program.readMessage(), reply(0x4F));
  EXPECT_EQ(done.get().outcome, emu::DumpOutcome::TimedOut);
  EXPECT_TRUE(program.silentFor(50ms));
}

TEST_F(EmulatorRolandDump, FaultPlanReplacesTheNextMessage) {
  // ERR instead of the second DAT; after the computer's ACK it follows.
  roland->setDumpFaults({{2, emu::DumpFault::Err}});
  // Fault numbers count the messages of the dump from 0: WSD is 0, the first DAT 1, the second 2.
  // The ERR comes in place of message 2, so the five messages seen are WSD, DAT, ERR, DAT, EOD.
  auto withErr = roland->dump(emu::rolandPatchBank(2));
  std::vector<Bytes> seen;
  for (int i = 0; i < 5; ++i) {
    seen.push_back(program.readMessage());
    program.write(reply(0x43));
  }
  EXPECT_EQ(seen[2], reply(0x4E));
  EXPECT_EQ(seen[3][4], 0x42);
  // The second packet's address is 256, which shows that the ERR only delayed this DAT; it was
  // neither skipped nor replaced for good by the first one.
  EXPECT_EQ(emu::roland::decode21(std::span<const uint8_t, 3>(&seen[3][5], 3)), 256u);
  EXPECT_EQ(seen[4], reply(0x45));
  EXPECT_EQ(withErr.get().outcome, emu::DumpOutcome::Done);

  roland->setDumpFaults({{1, emu::DumpFault::Rjc}});
  auto withRjc = roland->dump(emu::rolandPatchBank(2));
  EXPECT_EQ(program.readMessage()[4], 0x40);
  program.write(reply(0x43));
  EXPECT_EQ(program.readMessage(), reply(0x4F));
  // The first DAT was replaced by RJC, and unlike ERR this ends the dump, so no data follows and
  // the outcome is not Done.
  EXPECT_EQ(withRjc.get().outcome, emu::DumpOutcome::Aborted);
}

TEST_F(EmulatorRolandDump, AnswersARequestWithDataPackets) {
  const Bytes data = emu::rolandPatchBank(2, 5);
  // dat builds the request too, given another command: the three bytes in the place of the data
  // are then the size asked for. 00 04 00 in 7-bit bytes is 4 times 128, or 512 bytes, which is
  // two packets of 256.
  const Bytes rqd = emu::roland::dat(kModel, 0, Bytes{0x00, 0x04, 0x00}, 0, emu::roland::kRQD);
  program.write(rqd);
  EXPECT_EQ(program.readMessage(), reply(0x4F)) << "nothing to send yet";

  roland->setRequestData(data);
  program.write(rqd);
  std::vector<Bytes> expected = emu::roland::dumpMessages(kModel, data);
  expected.erase(expected.begin());  // no WSD: the RQD took its place
  for (const auto& m : expected) {
    EXPECT_EQ(program.readMessage(), m);
    program.write(reply(0x43));
  }
  // The EOD was the last message to be acknowledged in the loop. Its ACK must draw nothing more
  // from the sampler.
  EXPECT_TRUE(program.silentFor(50ms));
}

TEST(EmulatorRoland, ReceivingAnswersByFaultPlan) {
  constexpr uint8_t kModel = 0x1E;
  const Bytes good = emu::roland::dat(kModel, 0x100, emu::rolandPatchBank(1, 3, 32));
  Bytes bad = good;
  // The checksum is the last byte but one, ahead of F7. Flipping a low bit makes it wrong yet
  // leaves it below 80, so the message still arrives whole and is refused for its sum and not for
  // its form.
  bad[bad.size() - 2] ^= 0x01;
  Bytes badDt1 = emu::roland::dat(kModel, 0x100, Bytes{0x01, 0x02}, 0x10, emu::roland::kDT1);
  badDt1[badDt1.size() - 2] ^= 0x40;
  // Lies outside the range of a byte, so it cannot be confused with a command.
  constexpr int kNone = -1;
  using F = emu::ReceiveFault;

  struct Case {
    const char* name;
    std::vector<F> faults;
    bool checksums;
    std::vector<Bytes> sent;
    std::vector<int> answers;  // command byte, or kNone for silence
  };
  // Faults are tied to the position of a message, counted from 0. ErrOnce lets the next message
  // through again, as if it were the repeat, while ErrAlways refuses that one as well. Silent
  // skips one answer; SilentAfter skips that one and those that follow.
  const Case cases[] = {
      {"all well", {}, true, {good, good, good}, {0x43, 0x43, 0x43}},
      {"ERR once", {{1, F::ErrOnce}}, true, {good, good, good}, {0x43, 0x4E, 0x43}},
      {"ERR always", {{1, F::ErrAlways}}, true, {good, good, good}, {0x43, 0x4E, 0x4E}},
      {"RJC", {{0, F::Reject}}, true, {good, good}, {0x4F, 0x43}},
      {"silent once", {{1, F::Silent}}, true, {good, good, good}, {0x43, kNone, 0x43}},
      {"silent after", {{1, F::SilentAfter}}, true, {good, good, good}, {0x43, kNone, kNone}},
      {"bad checksum", {}, true, {good, bad, good}, {0x43, 0x4E, 0x43}},
      {"bad DT1 checksum", {}, true, {badDt1}, {0x4E}},
      {"checksums unchecked", {}, false, {bad}, {0x43}},
      {"WSD and EOD acknowledged",
       {},
       true,
       {emu::roland::wsd(kModel, 0, 256), emu::roland::handshake(0x45, kModel)},
       {0x43, 0x43}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu::Instrument inst;
    emu::RolandConfig config;
    config.model = kModel;
    config.checkChecksums = c.checksums;
    auto roland = std::make_shared<emu::RolandSampler>(config);
    roland->setReceiveFaults(c.faults);
    inst.setRole(roland);
    ProgramSide program(inst.portPath());
    for (size_t i = 0; i < c.sent.size(); ++i) {
      program.write(c.sent[i]);
      if (c.answers[i] == kNone) {
        EXPECT_TRUE(program.silentFor(60ms)) << "message " << i;
      } else {
        EXPECT_EQ(program.readMessage(),
                  emu::roland::handshake(static_cast<uint8_t>(c.answers[i]), kModel))
            << "message " << i;
      }
    }
    // Messages that were refused or left without an answer count as received too, so the total
    // equals the number sent in each case.
    EXPECT_EQ(roland->messagesReceived(), c.sent.size());
  }
}

TEST(EmulatorRoland, StrayRepliesAreNotAnswered) {
  emu::Instrument inst;
  auto roland = std::make_shared<emu::RolandSampler>();
  inst.setRole(roland);
  ProgramSide program(inst.portPath());
  program.write(emu::roland::handshake(0x43, 0x10));
  program.write(emu::roland::handshake(0x4E, 0x10));
  EXPECT_TRUE(program.silentFor(60ms)) << "answering an ACK would never end";
  // Replies that belong to no dump are not counted as messages either, so they leave the count at
  // zero as well as drawing no answer.
  EXPECT_EQ(roland->messagesReceived(), 0u);
}


// What the sampler holds is what it ACKed: a message answered ERR or RJC,
// or not at all, leaves no trace; later data goes over earlier data.
TEST(EmulatorRoland, HoldsExactlyTheMessagesItAcked) {
  constexpr uint8_t kModel = 0x16;
  const auto dt1 = [](uint32_t address, const Bytes& data) {
    return emu::roland::dat(kModel, address, data, 0x10, emu::roland::kDT1);
  };
  // The lengths are 16, 8 and 4 bytes. Placed at 0x100, the first covers 0x100 to 0x10F, so the
  // second at 0x110 follows without a gap.
  const Bytes a = emu::rolandPatchBank(1, 1, 16), b = emu::rolandPatchBank(1, 2, 8),
              c = emu::rolandPatchBank(1, 3, 4);
  const Bytes overA{0x55, 0x66};
  Bytes badChecksum = dt1(0x3000, c);
  badChecksum[badChecksum.size() - 2] ^= 0x01;
  // Message 4 gets RJC, message 5 no answer.
  const std::vector<Bytes> file = {dt1(0x100, a),  badChecksum,   dt1(0x110, b),   dt1(0x2000, c),
                                   dt1(0x4000, c), dt1(0x5000, c), dt1(0x104, overA)};
  const std::vector<Bytes> accepted = {file[0], file[2], file[3], file[6]};

  emu::Instrument inst;
  emu::RolandConfig config;
  config.model = kModel;
  auto roland = std::make_shared<emu::RolandSampler>(config);
  // The numbers are positions in file and include the message with the wrong checksum at 1. So 4
  // is the one for 0x4000 and 5 the one for 0x5000.
  roland->setReceiveFaults({{4, emu::ReceiveFault::Reject}, {5, emu::ReceiveFault::Silent}});
  inst.setRole(roland);
  ProgramSide program(inst.portPath());
  for (const Bytes& m : file) {
    program.write(m);
    // Compares addresses and not contents, so the message is picked by its place in file; the loop
    // variable must stay a reference for this to work.
    if (&m == &file[5]) {
      EXPECT_TRUE(program.silentFor(60ms));
    } else {
      // ACK, ERR and RJC are all six bytes long, so this only says that there was an answer. Which
      // messages were taken is checked through accepted() below.
      ASSERT_EQ(program.readMessage().size(), 6u);
    }
  }
  EXPECT_EQ(roland->accepted(), accepted);
  Bytes low = a;
  // The last message starts at 0x104, 4 bytes into the first one, so its two bytes replace a[4]
  // and a[5] and leave the rest of a as it was.
  std::copy(overA.begin(), overA.end(), low.begin() + 4);
  low.insert(low.end(), b.begin(), b.end());  // 0x110 follows 16 bytes from 0x100
  // The neighbours at 0x100 and 0x110 are expected as one stretch of 24 bytes, while 0x2000 stands
  // apart. The addresses that got ERR, RJC or no answer do not appear.
  const std::vector<std::pair<uint32_t, Bytes>> held = {{0x100, low}, {0x2000, c}};
  EXPECT_EQ(roland->memoryWritten(), held);
  // The range starts two bytes below the first written address and runs into it, so gap and data
  // are checked in one read.
  EXPECT_EQ(roland->memory(0xFE, 4), (Bytes{0x00, 0x00, a[0], a[1]})) << "never written reads 00";
  EXPECT_EQ(roland->memory(0x1FFFFF, 2), (Bytes{0x00, 0x00})) << "beyond everything written";

  // A handshake dump: WSD, DATs and EOD are taken, the DATs land in memory.
  roland->clearMemory();
  roland->setReceiveFaults({});
  const Bytes data = emu::rolandPatchBank(2, 9, 100);
  const auto dump = emu::roland::dumpMessages(kModel, data, 0x300, 128);
  for (const Bytes& m : dump) {
    program.write(m);
    ASSERT_EQ(program.readMessage(), emu::roland::handshake(emu::roland::kACK, kModel));
  }
  // The list holds this dump alone, so clearMemory must have dropped the messages accepted earlier
  // as well as the bytes in memory.
  EXPECT_EQ(roland->accepted(), dump);
  EXPECT_EQ(roland->memoryWritten(), (std::vector<std::pair<uint32_t, Bytes>>{{0x300, data}}));
}

// A sampler writing to disk answers late, but each message is answered in
// turn, a delay after it arrived, and those that came meanwhile wait in
// line rather than get lost.
TEST(EmulatorRoland, LateAnswersComeInOrderEachTheDelayAfterItsMessage) {
  constexpr uint8_t kModel = 0x10;
  // The messages go out at about 0, 250 and 500 ms, so answers are due at about 1000, 1250 and
  // 1500 ms. The second and third messages therefore arrive while the first is still waiting for
  // its answer.
  constexpr Duration kDelay = 1s;
  constexpr Duration kBetween = 250ms;
  const Bytes good1 = emu::roland::dat(kModel, 0x10, Bytes{1, 2, 3}, 0, emu::roland::kDT1);
  Bytes bad = emu::roland::dat(kModel, 0x20, Bytes{4, 5}, 0, emu::roland::kDT1);
  bad[bad.size() - 2] ^= 0x01;
  const Bytes good2 = emu::roland::dat(kModel, 0x30, Bytes{6}, 0, emu::roland::kDT1);
  const std::vector<Bytes> sent = {good1, bad, good2};

  emu::Instrument inst;
  emu::RolandConfig config;
  config.model = kModel;
  config.ackDelay = kDelay;
  auto roland = std::make_shared<emu::RolandSampler>(config);
  inst.setRole(roland);
  ProgramSide program(inst.portPath());
  std::vector<Clock::time_point> writtenAt;
  for (const Bytes& m : sent) {
    if (!writtenAt.empty()) std::this_thread::sleep_for(kBetween);
    // Taken before the write, so it is no later than the arrival of the message. The lower limit
    // on the delay then holds however slowly this thread runs.
    writtenAt.push_back(Clock::now());
    program.write(m);
  }
  // The ERR for the wrong checksum waits its turn and its delay like the ACKs; sent at once, it
  // would arrive first and fail the comparison for message 0.
  const uint8_t expected[] = {emu::roland::kACK, emu::roland::kERR, emu::roland::kACK};
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    const Bytes answer = program.readMessage(5s);
    const Duration late = Clock::now() - writtenAt[i];
    EXPECT_EQ(answer, emu::roland::handshake(expected[i], kModel));
    EXPECT_GE(late, kDelay);
    // Timed from the previous answer instead, the last would come 2.5 s
    // after it was sent.
    EXPECT_LT(late, kDelay + 800ms) << "answered a delay after the one before, not after its own arrival";
  }
  EXPECT_EQ(roland->accepted(), (std::vector<Bytes>{good1, good2}));
}

// ---------------------------------------------------------------- SDS

TEST(EmulatorSdsFormat, WordsSurviveEncodingAtEveryWidth) {
  // The widths lie on both sides of the steps in the number of bytes per word: 14 bits fit into
  // two bytes of seven, 15 need three, and 28 exactly fill four.
  for (uint8_t bits : {8, 12, 14, 15, 16, 20, 24, 28}) {
    SCOPED_TRACE(int(bits));
    const auto sample = emu::sds::makeSample(100, bits, bits);
    const Bytes data = emu::sds::encodeWords(sample.words, bits);
    // (bits + 6) / 7 is the division by 7 rounded up. For 8 bits 14 / 7 gives 2 bytes, and for 16
    // bits 22 / 7 gives 3.
    EXPECT_EQ(data.size(), 100 * ((bits + 6) / 7u));
    for (uint8_t b : data) ASSERT_LT(b, 0x80);
    EXPECT_EQ(emu::sds::decodeWords(data, bits, 100), sample.words);
  }
  // 16 bits left-justified in three bytes: 1111111 1000000 01(00000)
  EXPECT_EQ(emu::sds::encodeWords({0xFF01}, 16), (Bytes{0x7F, 0x40, 0x20}));
}

class EmulatorSdsDump : public ::testing::Test {
 protected:
  void SetUp() override {
    sds = std::make_shared<emu::SdsSampler>();
    sds->setReplyTimeout(500ms);
    inst.setRole(sds);
  }
  static Bytes ack(uint8_t p) { return emu::sds::handshake(0x7F, p); }

  emu::Instrument inst;
  ProgramSide program{inst.portPath()};
  std::shared_ptr<emu::SdsSampler> sds;
};

TEST_F(EmulatorSdsDump, AnswersARequestPacketByPacket) {
  // 130 packets of 40 words, so the packet numbers wrap past 7F.
  auto sample = emu::sds::makeSample(130 * 40 - 7, 16, 21);
  sample.periodNs = 22676;  // 44.1 kHz
  // The sample has 130 * 40 - 7 = 5193 words, so the last packet is seven words short. A word of
  // 16 bits takes three bytes, which is why the 120 data bytes of a packet hold 40 words.
  sds->setSample(sample);
  program.write(Bytes{0xF0, 0x7E, 0x00, 0x03, 0x05, 0x01, 0xF7});  // wave 133

  const Bytes header = program.readMessage();
  ASSERT_EQ(header.size(), 21u);
  const size_t length = sample.words.size();
  // Three 7-bit bytes, least significant first.
  const auto lsbFirst = [](size_t v) {
    // For the period 22676 this gives 14 31 01: 20 is left over after 177 times 128, and 177 is 49
    // plus once 128.
    return Bytes{uint8_t(v & 0x7F), uint8_t((v >> 7) & 0x7F), uint8_t((v >> 14) & 0x7F)};
  };
  Bytes expectedHeader{0xF0, 0x7E, 0x00, 0x01, 0x05, 0x01, 16};
  for (size_t v : {size_t{22676}, length, size_t{sample.loopStart}, size_t{sample.loopEnd}}) {
    const Bytes b = lsbFirst(v);
    expectedHeader.insert(expectedHeader.end(), b.begin(), b.end());
  }
  expectedHeader.push_back(0x00);  // forward loop
  expectedHeader.push_back(0xF7);
  EXPECT_EQ(header, expectedHeader);
  EXPECT_TRUE(program.silentFor(30ms)) << "closed loop: nothing before the header's ACK";
  program.write(ack(0));

  Bytes data;
  // Starts with the 0 that acknowledges the header, so at the end it has 131 entries for 130
  // packets.
  std::vector<int> expectedAcks{0};
  for (int p = 0; p < 130; ++p) {
    Bytes packet = program.readMessage();
    ASSERT_EQ(packet.size(), 127u) << "packet " << p;
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 4), (Bytes{0xF0, 0x7E, 0x00, 0x02}));
    // The number has seven bits: packet 127 is 7F and packet 128 is 00 again. The sampler must
    // therefore keep its place in the sample apart from this number.
    ASSERT_EQ(packet[4], p & 0x7F);
    uint8_t x = 0;
    // The checksum is the exclusive or of the bytes from 7E to the last data byte, positions 1 to
    // 124. The F0, the checksum itself and the F7 stay out of it.
    for (size_t i = 1; i < 125; ++i) x ^= packet[i];
    EXPECT_EQ(packet[125], x & 0x7F) << "packet " << p;
    if (p == 1) {  // a NAK brings the very same packet again
      program.write(emu::sds::handshake(0x7E, packet[4]));
      EXPECT_EQ(program.readMessage(), packet);
    }
    // Takes the 120 data bytes alone. The NAKed packet 1 came twice but is added once, since its
    // second copy was read inside the comparison.
    data.insert(data.end(), packet.begin() + 5, packet.begin() + 125);
    program.write(ack(packet[4]));
    expectedAcks.push_back(packet[4]);
  }
  EXPECT_TRUE(program.silentFor(30ms));
  EXPECT_EQ(emu::sds::decodeWords(data, 16, length), sample.words);
  // The words fill 5193 * 3 = 15579 of the 15600 bytes received, which leaves 21 at the end of the
  // last packet.
  EXPECT_TRUE(std::all_of(data.begin() + static_cast<std::ptrdiff_t>(length * 3), data.end(),
                          [](uint8_t b) { return b == 0; }))
      << "the last packet is padded with zeros";

  ASSERT_TRUE(sds->waitForDumps(1, 2s));
  const auto result = sds->dumps().at(0);
  EXPECT_EQ(result.outcome, emu::DumpOutcome::Done);
  EXPECT_EQ(result.ackedPackets, expectedAcks);
  EXPECT_EQ(result.resends, 1u);
  EXPECT_EQ(sds->dumpRequests(), std::vector<uint16_t>{133});
}

TEST_F(EmulatorSdsDump, StopsOnCancelAndOnSilence) {
  sds->setSampleLength(200);
  program.write(emu::sds::request(1));
  ASSERT_EQ(program.readMessage().size(), 21u);
  program.write(ack(0));
  ASSERT_EQ(program.readMessage().size(), 127u);
  program.write(emu::sds::handshake(0x7D, 0));
  EXPECT_TRUE(program.silentFor(60ms));
  // The outcome is recorded on the emulator's side, so the test waits for it instead of relying on
  // the silence above.
  ASSERT_TRUE(sds->waitForDumps(1, 2s));
  EXPECT_EQ(sds->dumps()[0].outcome, emu::DumpOutcome::Rejected);

  sds->setReplyTimeout(60ms);
  program.write(emu::sds::request(2));
  ASSERT_EQ(program.readMessage().size(), 21u);
  // The header gets no answer at all, so the dump ends after 60 ms. The wait is for 2, because the
  // cancelled dump stays in the list.
  ASSERT_TRUE(sds->waitForDumps(2, 2s));
  EXPECT_EQ(sds->dumps()[1].outcome, emu::DumpOutcome::TimedOut);
  EXPECT_TRUE(program.silentFor(30ms)) << "no packet after the time-out";
}

TEST(EmulatorSds, ReceivingAnswersByFaultPlan) {
  const auto messages = emu::sds::dumpMessages(emu::sds::makeSample(120, 16, 4));  // 3 packets
  // The structured binding below names the header and three packets by index, so there must be
  // exactly these four messages.
  ASSERT_EQ(messages.size(), 4u);
  Bytes bad = messages[2];
  bad[125] ^= 0x01;
  constexpr int kNone = -1;
  using F = emu::SdsReceiveFault;
  struct Case {
    const char* name;
    std::vector<F> faults;
    std::vector<Bytes> sent;
    std::vector<std::pair<int, int>> answers;  // command and packet number
  };
  const auto& [h, p0, p1, p2] = std::tie(messages[0], messages[1], messages[2], messages[3]);
  // Here the fault numbers count data packets and leave out the header: a fault at 0 hits p0, and
  // the header before it is ACKed with number 0. In the Roland plan the numbers count messages of
  // whatever kind.
  const Case cases[] = {
      {"all well", {}, {h, p0, p1, p2}, {{0x7F, 0}, {0x7F, 0}, {0x7F, 1}, {0x7F, 2}}},
      {"bad checksum", {}, {h, p0, bad, p1}, {{0x7F, 0}, {0x7F, 0}, {0x7E, 1}, {0x7F, 1}}},
      {"NAK once", {{0, F::NakOnce}}, {h, p0, p0}, {{0x7F, 0}, {0x7E, 0}, {0x7F, 0}}},
      {"cancel", {{1, F::Cancel}}, {h, p0, p1}, {{0x7F, 0}, {0x7F, 0}, {0x7D, 1}}},
      {"silent after", {{1, F::SilentAfter}}, {h, p0, p1, p2}, {{0x7F, 0}, {0x7F, 0}, {kNone, 0}, {kNone, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu::Instrument inst;
    auto sds = std::make_shared<emu::SdsSampler>();
    sds->setReceiveFaults(c.faults);
    inst.setRole(sds);
    ProgramSide program(inst.portPath());
    for (size_t i = 0; i < c.sent.size(); ++i) {
      program.write(c.sent[i]);
      const auto [command, number] = c.answers[i];
      if (command == kNone) {
        EXPECT_TRUE(program.silentFor(60ms)) << "message " << i;
      } else {
        EXPECT_EQ(program.readMessage(), emu::sds::handshake(static_cast<uint8_t>(command),
                                                             static_cast<uint8_t>(number)))
            << "message " << i;
      }
    }
  }
}


// A busy sampler answers WAIT at once, says it again while it holds the
// packet, and ACKs only after the hold; the packets after it go as usual.
TEST(EmulatorSds, WaitHoldsAPacketBeforeItsAck) {
  constexpr Duration kHold = 700ms;
  constexpr Duration kEvery = 200ms;
  const auto sample = emu::sds::makeSample(120, 16, 6);  // 3 packets
  const auto messages = emu::sds::dumpMessages(sample);
  emu::SdsReceiveFault wait{1, emu::SdsReceiveFault::WaitThenAck};
  wait.hold = kHold;
  wait.waitEvery = kEvery;

  emu::Instrument inst;
  auto sds = std::make_shared<emu::SdsSampler>();
  sds->setReceiveFaults({wait});
  inst.setRole(sds);
  ProgramSide program(inst.portPath());
  const auto ack = [](uint8_t p) { return emu::sds::handshake(emu::sds::kAck, p); };
  for (size_t i = 0; i < 2; ++i) {
    program.write(messages[i]);
    ASSERT_EQ(program.readMessage(), ack(0));
  }
  // Taken before the packet is sent, so the measured time cannot come out shorter than the hold
  // because of a delay in this thread.
  const auto sentAt = Clock::now();
  program.write(messages[2]);
  std::vector<Clock::time_point> waits;
  Bytes answer;
  for (;;) {
    answer = program.readMessage(5s);
    // Whatever is not a WAIT for packet 1 ends the loop, including the empty result of a time-out,
    // which the comparison with the ACK then reports.
    if (answer != emu::sds::handshake(emu::sds::kWait, 1)) break;
    waits.push_back(Clock::now());
  }
  const auto ackedAt = Clock::now();
  EXPECT_EQ(answer, ack(1));
  EXPECT_GE(ackedAt - sentAt, kHold);
  // WAIT at once, then every 200 ms while the 700 ms last: 0, 200, 400,
  // 600; a worker held up on a loaded machine may skip one.
  ASSERT_GE(waits.size(), 3u) << "WAIT is said again while the packet is held";
  EXPECT_LE(waits.size(), 4u);
  // Times as read here carry the reader's delays, so only wide margins.
  EXPECT_GE(ackedAt - waits[0], kHold - kEvery) << "the first WAIT comes before the hold, not at its end";

  program.write(messages[3]);
  EXPECT_EQ(program.readMessage(), ack(2)) << "only that packet was held";
  ASSERT_TRUE(sds->heldSample().has_value());
  // Packet 1 is part of the held sample in spite of the WAITs, and the packet after it went to the
  // right place.
  EXPECT_EQ(sds->heldSample()->words, sample.words);
}

// The sample the sampler ends up holding: the packets it ACKed since the
// last header, each once and in order.
TEST(EmulatorSds, HoldsEachAckedPacketOnceInOrder) {
  auto sample = emu::sds::makeSample(120, 16, 8);  // 3 packets of 40 words
  sample.wave = 9;
  sample.periodNs = 22676;
  const auto messages = emu::sds::dumpMessages(sample);
  const auto& [h, p0, p1, p2] = std::tie(messages[0], messages[1], messages[2], messages[3]);
  Bytes bad1 = p1;
  bad1[60] ^= 0x01;  // a data byte: the checksum no longer fits
  using F = emu::SdsReceiveFault;
  struct Case {
    const char* name;
    std::vector<F> faults;
    std::vector<Bytes> sent;
    std::vector<uint8_t> held;  // packet numbers
  };
  // A packet is held once it has been ACKed, so the copies that got NAK, cancel or no answer are
  // missing from the lists. A packet sent again after its ACK must not be added twice, and a
  // second header must empty what came before.
  const Case cases[] = {
      {"in order", {}, {h, p0, p1, p2}, {0, 1, 2}},
      {"sent twice", {}, {h, p0, p1, p1, p2}, {0, 1, 2}},
      {"NAKed for its checksum", {}, {h, p0, bad1, p1, p2}, {0, 1, 2}},
      {"NAKed by plan", {{1, F::NakOnce}}, {h, p0, p1, p1, p2}, {0, 1, 2}},
      {"cancelled", {{1, F::Cancel}}, {h, p0, p1}, {0}},
      {"never answered", {{2, F::SilentAfter}}, {h, p0, p1, p2}, {0, 1}},
      {"a new header starts afresh", {}, {h, p0, p1, h, p0, p1, p2}, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu::Instrument inst;
    auto sds = std::make_shared<emu::SdsSampler>();
    sds->setReceiveFaults(c.faults);
    inst.setRole(sds);
    EXPECT_FALSE(sds->heldSample().has_value()) << "nothing before a header";
    ProgramSide program(inst.portPath());
    for (const Bytes& m : c.sent) {
      // Waiting for the answer keeps sender and sampler in step. The answer itself is not checked,
      // since this test is about what is held.
      program.write(m);
      (void)program.readMessage(200ms);  // a fault may keep it silent
    }
    EXPECT_EQ(sds->heldPackets(), c.held);
    const auto held = sds->heldSample();
    ASSERT_TRUE(held.has_value());
    // The lists of held packets run from 0 without gaps, so the expected words are simply the
    // front of the sample: one packet gives 40, two give 80, three the full 120.
    const size_t words = std::min(sample.words.size(), c.held.size() * 40);
    EXPECT_EQ(held->words, std::vector<uint32_t>(sample.words.begin(), sample.words.begin() + words));
    // Wave, period and loop come from the header, so they must be right even where the packets
    // broke off early.
    EXPECT_EQ(held->wave, 9);
    EXPECT_EQ(held->periodNs, 22676u);
    EXPECT_EQ(held->loopStart, sample.loopStart);
    EXPECT_EQ(held->loopEnd, sample.loopEnd);
    EXPECT_EQ(held->loopType, sample.loopType);
  }
}

// Dump faults: a packet sent once with a wrong checksum, a packet sent
// again after its ACK. The computer here answers as a receiver should (NAK
// a wrong checksum, ACK with a running count) or not, and the result says
// which answer each packet got.
TEST_F(EmulatorSdsDump, FaultPlanCorruptsOrRepeatsAPacketOnce) {
  using F = emu::SdsDumpFault;
  using R = emu::PacketReply;
  constexpr uint8_t kAck = 0x7F, kNak = 0x7E;
  // How the test plays the computer: Checks sends NAK for a wrong checksum, AcksAll accepts
  // whatever comes, NaksSecondCopy refuses a repeat of the packet it last ACKed, and WaitsFirst
  // sends a WAIT ahead of its ACK.
  enum Computer { Checks, AcksAll, NaksSecondCopy, WaitsFirst };
  struct Case {
    const char* name;
    std::vector<F> faults;
    Computer computer;
    std::vector<R> packets;  // message, number, corrupted, repeat, reply, its number, WAITs
  };
  // Faults count packets from 0 while the first field counts messages with the header as 0, so a
  // fault at 1 shows at message 2. The ACKs carry a running count, which gets ahead of the packet
  // numbers after a repeat: in "repeat" packet 2 is ACKed with 4. The sampler must go on whatever
  // number the ACK has.
  const Case cases[] = {
      {"corrupt, NAKed",
       {{1, F::Corrupt}},
       Checks,
       {{0, 0, false, false, kAck, 0}, {1, 0, false, false, kAck, 1}, {2, 1, true, false, kNak, 1},
        {2, 1, false, false, kAck, 2}, {3, 2, false, false, kAck, 3}}},
      {"corrupt, ACKed by a careless receiver",
       {{1, F::Corrupt}},
       AcksAll,
       {{0, 0, false, false, kAck, 0}, {1, 0, false, false, kAck, 1}, {2, 1, true, false, kAck, 2},
        {3, 2, false, false, kAck, 3}}},
      {"repeat",
       {{1, F::Repeat}},
       Checks,
       {{0, 0, false, false, kAck, 0}, {1, 0, false, false, kAck, 1}, {2, 1, false, false, kAck, 2},
        {2, 1, false, true, kAck, 3}, {3, 2, false, false, kAck, 4}}},
      {"repeat of the last, NAKed: not sent a third time",
       {{2, F::Repeat}},
       NaksSecondCopy,
       {{0, 0, false, false, kAck, 0}, {1, 0, false, false, kAck, 1}, {2, 1, false, false, kAck, 2},
        {3, 2, false, false, kAck, 3}, {3, 2, false, true, kNak, 2}}},
      {"both at the first packet",
       {{0, F::Repeat}, {0, F::Corrupt}},
       Checks,
       {{0, 0, false, false, kAck, 0}, {1, 0, true, false, kNak, 0}, {1, 0, false, false, kAck, 1},
        {1, 0, false, true, kAck, 2}, {2, 1, false, false, kAck, 3}, {3, 2, false, false, kAck, 4}}},
      {"WAIT before each answer",
       {},
       WaitsFirst,
       {{0, 0, false, false, kAck, 0, 1}, {1, 0, false, false, kAck, 1, 1}, {2, 1, false, false, kAck, 2, 1},
        {3, 2, false, false, kAck, 3, 1}}},
  };
  auto sample = emu::sds::makeSample(120, 16, 12);  // 3 packets
  sample.wave = 4;
  const auto messages = emu::sds::dumpMessages(sample);
  // The same sampler serves all the cases and its results pile up, so n is also the place of this
  // case's dump in dumps().
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    sds->setSample(sample);
    sds->setDumpFaults(c.faults);
    program.write(emu::sds::request(4));
    uint8_t count = 0;
    Bytes lastAcked;
    for (size_t i = 0; i < c.packets.size(); ++i) {
      const R& expected = c.packets[i];
      const Bytes got = program.readMessage();
      Bytes meant = messages[expected.message];
      // Corruption is expected as one flipped bit in the checksum at position 125, with the data
      // left alone.
      if (expected.corrupted) meant[125] ^= 0x01;
      ASSERT_EQ(got, meant) << "message " << i;
      if (expected.corrupted) {
        EXPECT_FALSE(emu::sds::packetChecksumOk(got));
      }
      // A WAIT must neither count as the answer nor bring the next packet; the sampler has to hold
      // on for the ACK that follows and note one WAIT for that message.
      if (c.computer == WaitsFirst) program.write(emu::sds::handshake(0x7C, got[4]));
      // The header is exempt because it has no packet checksum. A repeat is recognised by being
      // equal to the message last ACKed, so its first copy is accepted and just the second
      // refused.
      const bool nak = (c.computer == Checks && expected.message > 0 && !emu::sds::packetChecksumOk(got)) ||
                       (c.computer == NaksSecondCopy && got == lastAcked);
      if (nak) {
        program.write(emu::sds::handshake(kNak, got[4]));
      } else {
        // The count goes up with ACKs alone. After a NAK the next ACK continues where the last one
        // stopped, as the expected reply numbers assume.
        program.write(emu::sds::handshake(kAck, count++));
        lastAcked = got;
      }
    }
    EXPECT_TRUE(program.silentFor(60ms)) << "nothing after the last packet";
    ASSERT_TRUE(sds->waitForDumps(n + 1, 2s));
    const emu::DumpResult result = sds->dumps().at(n);
    EXPECT_EQ(result.outcome, emu::DumpOutcome::Done);
    EXPECT_EQ(result.packets, c.packets);
    EXPECT_EQ(result.messagesSent, c.packets.size());
  }
  // The plan is the dump's: a dump unasked gets it as well.
  sds->setDumpFaults({{0, F::Repeat}});
  auto unasked = sds->dump(2);
  std::vector<Bytes> seen;
  // Five messages: the header, packet 0 twice, then packets 1 and 2. The repeat must therefore be
  // at positions 1 and 2 of seen.
  for (int i = 0; i < 5; ++i) {
    seen.push_back(program.readMessage());
    program.write(emu::sds::handshake(kAck, static_cast<uint8_t>(i)));
  }
  EXPECT_EQ(seen[1], seen[2]);
  EXPECT_EQ(unasked.get().outcome, emu::DumpOutcome::Done);
}

// ---------------------------------------------------------------- noisy plain dump

TEST(EmulatorPlainDump, NoiseLeavesTheSysexRecoverable) {
  const Bytes bank = emu::plainBank(40 * 96, 96, 8);  // a multiple of clockEvery
  emu::PlainDumpOptions noisy;
  noisy.activeSensing = true;
  noisy.activeSensingPeriod = 10ms;
  noisy.clockEvery = 16;
  noisy.notesEvery = 3;
  noisy.cutMessage = 5;
  noisy.gap = 4ms;  // 40 messages: long enough for several FE
  noisy.chunkSize = 32;

  // The cut message stays up to its cut, halfway through its 96 bytes.
  std::vector<Bytes> expected = emu::splitSysex(bank);
  ASSERT_EQ(expected.size(), 40u);
  // Message 5 keeps its first 48 bytes, F0 included, and has no F7, which is also how the receiver
  // in keepSysex leaves a message that was cut.
  expected[5].resize(48);
  EXPECT_EQ(emu::cleanSysex(bank, noisy), emu::joinMessages(expected));

  emu::Instrument inst;
  ProgramSide program(inst.portPath());
  auto done = inst.plainDump(bank, noisy);
  // Predicted apart from the dump itself. Active sensing depends on the clock and not on the
  // bytes, so FE is not part of the prediction and is taken out of what was received before the
  // two are compared.
  const Bytes stream = emu::noisyStream(bank, noisy);
  Bytes wire;
  // Read until the dump has ended and the last byte is in; bounded, since a
  // sensing thread left running would never let the line go quiet.
  const auto deadline = Clock::now() + 5s;
  for (bool finished = false; Clock::now() < deadline;) {
    const Bytes more = program.read(4096, 30ms);
    wire.insert(wire.end(), more.begin(), more.end());
    // Uses the value of finished from the pass before. A dump that has ended may still have bytes
    // on the way, so one more read must come back empty after the end was seen.
    if (finished && more.empty()) break;
    finished = done.wait_for(0s) == std::future_status::ready;
  }
  // Checked before get(), which would otherwise block for as long as the dump hangs instead of
  // letting the test fail.
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(done.get().outcome, emu::DumpOutcome::Done);

  // The noise is really there...
  const auto count = [&](uint8_t b) { return std::count(wire.begin(), wire.end(), b); };
  EXPECT_GT(count(0xFE), 0) << "active sensing";
  EXPECT_GT(count(0xF8), 40);
  bool inside = false;
  for (uint8_t b : wire) {
    if (b == 0xF0) inside = true;
    if (b == 0xF7) inside = false;
    if (b == 0xF8) {
      ASSERT_TRUE(inside) << "clock bytes go inside messages, where they hurt";
    }
  }
  const Bytes noteOn{0x90, 0x40, 0x7F};
  EXPECT_NE(std::search(wire.begin(), wire.end(), noteOn.begin(), noteOn.end()), wire.end())
      << "notes between messages";
  // ...everything but the FE bytes is the predicted stream...
  Bytes withoutSensing;
  // Removing FE cannot damage the messages, since the bytes between F0 and F7 are below 80.
  std::copy_if(wire.begin(), wire.end(), std::back_inserter(withoutSensing),
               [](uint8_t b) { return b != 0xFE; });
  EXPECT_EQ(withoutSensing, stream);
  // ...and a receiver gets exactly the clean bytes.
  EXPECT_EQ(keepSysex(wire), emu::cleanSysex(bank, noisy));
  EXPECT_FALSE(inst.activeSensing()) << "the dump turns off what it turned on";
}

// Whatever the status byte, the clean SysEx is what a receiver keeps of the
// stream: the cut message up to its cut, an F7 ending it there, a
// real-time byte cutting nothing.
TEST(EmulatorPlainDump, CleanSysexKeepsTheCutMessageUpToItsCut) {
  const Bytes bank = emu::plainBank(3 * 20, 20, 4);
  const std::vector<Bytes> messages = emu::splitSysex(bank);
  ASSERT_EQ(messages.size(), 3u);
  // Half of the 20 bytes, the point at which a cut is expected to fall. No F7 is added here; only
  // a cut made by an F7 itself leaves one.
  const Bytes half(messages[1].begin(), messages[1].begin() + 10);
  Bytes endedEarly = half;
  endedEarly.push_back(0xF7);
  struct Case {
    uint8_t status;
    Bytes kept;  // of the middle message
  };
  const Case cases[] = {
      {0x90, half},       {0xB3, half},        {0xF0, half},        {0xF3, half},
      {0xF6, half},       {0xF7, endedEarly},  {0xF8, messages[1]}, {0xFE, messages[1]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(emu::hex(Bytes{c.status}));
    emu::PlainDumpOptions options;
    options.cutMessage = 1;
    options.cutStatus = c.status;
    // Built by hand from the pieces, so cleanSysex and noisyStream are both held against a third
    // source and not just against each other.
    const Bytes expected = emu::joinMessages({messages[0], c.kept, messages[2]});
    EXPECT_EQ(emu::cleanSysex(bank, options), expected);
    EXPECT_EQ(keepSysex(emu::noisyStream(bank, options)), expected);
  }
  // A message number past the end cuts nothing.
  emu::PlainDumpOptions beyond;
  // The bank has messages 0 to 2, so 3 is the first number beyond them and would catch a
  // comparison that is off by one.
  beyond.cutMessage = 3;
  EXPECT_EQ(emu::noisyStream(bank, beyond), bank);
  EXPECT_EQ(emu::cleanSysex(bank, beyond), bank);
}

TEST(EmulatorPlainDump, WithoutOptionsTheStreamIsTheInput) {
  const Bytes bank = emu::plainBank(3000, 250, 2);
  // Default options must add no noise and cut nothing, so both functions return the bank byte for
  // byte.
  EXPECT_EQ(emu::noisyStream(bank, {}), bank);
  EXPECT_EQ(emu::cleanSysex(bank, {}), bank);
}

// ---------------------------------------------------------------- demo

TEST(EmulatorDemo, DumpsOnlyWhenIdleAndAnswersEverything) {
  emu::DemoConfig config;
  config.interval = 150ms;
  config.quiet = 40ms;
  config.sampleWords = 100;
  auto demo = std::make_shared<emu::DemoRole>(config);
  emu::Instrument inst;
  inst.setRole(demo);
  ProgramSide program(inst.portPath());

  // Half a message from the computer holds the timed dump back.
  program.write(Bytes{0xF0, 0x7D, 0x01});
  // The 400 ms are more than twice the interval of 150 ms, so a dump that took no notice of the
  // open message would have started by now.
  EXPECT_TRUE(program.silentFor(400ms));
  program.write(Bytes{0xF7});
  EXPECT_EQ(program.read(demo->bank().size()), demo->bank());
  EXPECT_EQ(emu::splitSysex(demo->bank()).size(), config.patches);
  EXPECT_EQ(inst.messages().at(0).bytes, (Bytes{0xF0, 0x7D, 0x01, 0xF7}));

  // Roland-style ACK with the model the computer used.
  program.write(Bytes{0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7});
  // The device and model bytes 10 42 must come back from the message itself. readUntil is needed
  // because timed dumps may come in between.
  EXPECT_FALSE(program.readUntil(Bytes{0xF0, 0x41, 0x10, 0x42, 0x43, 0xF7}).empty());

  // SDS: a request gets a dump; a header and packet from the computer get ACKs.
  program.write(emu::sds::request(3));
  // The expected header is built from the configured length and the wave asked for, so it matches
  // only if the demo takes the number from the request.
  const Bytes header = program.readUntil(emu::sds::header([&] {
    auto s = emu::sds::makeSample(config.sampleWords);
    s.wave = 3;
    return s;
  }()));
  EXPECT_EQ(header.size(), 21u);
  // Ends the dump just started, so that the sampler is not still waiting for a reply to it when
  // the computer's own header arrives.
  program.write(emu::sds::handshake(0x7D, 0));  // cancel it
  const auto incoming = emu::sds::dumpMessages(emu::sds::makeSample(40));
  program.write(incoming[0]);
  // The ACK for the header and the one for packet 0 are the same bytes. Reading the first before
  // the packet is sent keeps it from being taken for the second.
  EXPECT_FALSE(program.readUntil(emu::sds::handshake(0x7F, 0)).empty());
  program.write(incoming[1]);
  EXPECT_FALSE(program.readUntil(emu::sds::handshake(0x7F, 0)).empty());
  EXPECT_GE(demo->dumpsSent(), 1u);
}

}  // namespace
