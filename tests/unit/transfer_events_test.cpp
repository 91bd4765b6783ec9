// What the receive framing, the send thread and the start of a transfer
// report, read from the events themselves rather than from the words on the screen: which
// events come, how often, with what data, and that each comes before the
// change of shared state that the waiting command acts on.
#include "pty_fixture.h"
#include "transfer/receive_thread.h"
#include "transfer/send_thread.h"
#include "transfer/transfer_events.h"
#include "transfer/transfer_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Kinds = std::vector<TransferEventKind>;

// An event with the shared state as it was when the event came.
struct Seen {
  TransferEvent event;
  bool receiving;
  bool sending;
  uint8_t status;
};

class TransferEvents : public ::testing::Test {
 protected:
  std::string path = "/tmp/pellorin-events-" + std::to_string(getpid()) + ".syx";
  PtyPair pty;
  TransferState ts;  // fresh for each test, as a run starts with
  std::vector<Seen> seen;

  static void record(void* self, const TransferEvent& event) {
    TransferEvents& t = *static_cast<TransferEvents*>(self);
    t.seen.push_back({event, t.ts.receiving, t.ts.sending, t.ts.status});
  }

  void SetUp() override {
    char why[256];
    ASSERT_EQ(midiOpen(&ts.port, pty.nearPath.c_str(), why, sizeof why), 0) << why;
    ts.events = {record, this};
    begin();
  }
  void TearDown() override {
    midiClose(&ts.port);
    unlink(path.c_str());
  }

  // A fresh transfer, as a command starts one.
  void begin() {
    std::lock_guard<std::mutex> hold(ts.transferLock);
    beginTransfer(ts);
  }

  // Feeds a dump into `file` (the fixture's own file when empty) and
  // returns the kinds reported, the start of the transfer left out.
  Kinds dump(const Bytes& in, const char* file = nullptr) {
    begin();
    seen.clear();
    EXPECT_EQ(dumpCreate(&ts.dumpFile, file != nullptr ? file : path.c_str()), 0);
    ts.sending = false;
    ts.receiving = true;
    for (uint8_t b : in)
      if (ts.receiving) takeRead(ts, &b, 1);
    dumpFinish(&ts.dumpFile, false);
    return kinds();
  }

  Kinds kinds() const {
    Kinds k;
    for (const Seen& s : seen) k.push_back(s.event.kind);
    return k;
  }
};

TEST_F(TransferEvents, ADumpIsAnnouncedOnceAndEachCutMessageOnce) {
  struct Case {
    const char* what;
    Bytes in;
    Kinds reported;
  } cases[] = {
      {"one message", {0xF0, 0x43, 0x10, 0xF7}, {EVENT_DUMP_BEGAN}},
      {"two messages", {0xF0, 0x01, 0xF7, 0xF0, 0x02, 0xF7}, {EVENT_DUMP_BEGAN}},
      {"nothing but channel messages", {0x90, 0x40, 0x7F, 0x80, 0x40, 0x00}, {}},
      {"real-time bytes inside a message", {0xF0, 0xF8, 0x01, 0xFE, 0xF7}, {EVENT_DUMP_BEGAN}},
      {"a note-on cuts a message", {0xF0, 0x01, 0x90, 0x40, 0x7F, 0xF7}, {EVENT_DUMP_BEGAN, EVENT_MESSAGE_CUT}},
      {"an F0 cuts a message and starts the next",
       {0xF0, 0x01, 0xF0, 0x02, 0xF7},
       {EVENT_DUMP_BEGAN, EVENT_MESSAGE_CUT}},
      {"three cuts", {0xF0, 0x01, 0xF0, 0x02, 0xF1, 0xF0, 0x03, 0x80, 0xF7},
       {EVENT_DUMP_BEGAN, EVENT_MESSAGE_CUT, EVENT_MESSAGE_CUT, EVENT_MESSAGE_CUT}},
      {"a status byte outside a message cuts nothing", {0xF0, 0x01, 0xF7, 0x90, 0xF7}, {EVENT_DUMP_BEGAN}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(dump(c.in), c.reported);
    for (const Seen& s : seen) EXPECT_TRUE(s.receiving);
    EXPECT_EQ(ts.status.load(), STATUS_OK);
  }
}

// The failure is reported with what the file took, while reception is still
// on: the command that sees it stop finds the words already said.
TEST_F(TransferEvents, AFileThatTakesNoMoreIsReportedBeforeReceptionStops) {
  Bytes message(70000, 0x11);
  message.front() = 0xF0;
  EXPECT_EQ(dump(message, "/dev/full"), (Kinds{EVENT_DUMP_BEGAN, EVENT_FILE_WRITE_FAILED}));
  ASSERT_EQ(seen.size(), 2u);
  const Seen& failed = seen[1];
  EXPECT_EQ(failed.event.bytes, ts.dumpFile.written);
  EXPECT_TRUE(failed.receiving);
  EXPECT_EQ(failed.status, STATUS_OK);
  EXPECT_FALSE(ts.receiving.load());
  EXPECT_EQ(ts.status.load(), STATUS_TRANSFER_FAILED);
}

// An instrument that hung up gets no acknowledgement: said once, then the
// receive ends.
TEST_F(TransferEvents, AnAcknowledgementThatCannotLeaveEndsTheReceiveOnce) {
  struct Case {
    const char* what;
    const HandshakeProtocol* protocol;
    Bytes in;
  } cases[] = {
      // A DT1 with its checksum right, which the handshake's check keeps.
      {"Roland", &rolandProtocol, {0xF0, 0x41, 0x10, 0x42, 0x12, 0x00, 0x00, 0x00, 0x01, 0x7F, 0xF7, 0xF0, 0x41, 0x10, 0xF7}},
      {"Sample Dump", &sampleDumpProtocol, {0xF0, 0x7E, 0x00, 0x01, 0xF7, 0xF0, 0x7E, 0x00, 0x01, 0xF7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPair hungUp;
    midiClose(&ts.port);
    char why[256];
    ASSERT_EQ(midiOpen(&ts.port, hungUp.nearPath.c_str(), why, sizeof why), 0) << why;
    close(hungUp.far);
    hungUp.far = -1;
    ts.handshakeOn = true;
    ts.protocol = c.protocol;
    ts.status = STATUS_OK;
    EXPECT_EQ(dump(c.in), (Kinds{EVENT_DUMP_BEGAN, EVENT_ANSWER_NOT_SENT}));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[1].receiving);
    EXPECT_EQ(seen[1].status, STATUS_OK);
    EXPECT_FALSE(ts.receiving.load());
    EXPECT_EQ(ts.status.load(), STATUS_TRANSFER_FAILED);
  }
}

// Only a refusal of the whole send is worth an event among the replies; it
// comes before the status says the send failed.
TEST_F(TransferEvents, RepliesReportOnlyTheUnitsAbortAndCutReplies) {
  struct Case {
    const char* what;
    const HandshakeProtocol* protocol;
    Bytes in;
    Kinds reported;
  } cases[] = {
      {"Roland ACK", &rolandProtocol, {0xF0, 0x41, 0x00, 0x39, 0x43, 0xF7}, {}},
      {"Roland ERR", &rolandProtocol, {0xF0, 0x41, 0x00, 0x39, 0x4E, 0xF7}, {}},
      {"Roland RJC", &rolandProtocol, {0xF0, 0x41, 0x00, 0x39, 0x4F, 0xF7}, {EVENT_UNIT_ABORTED}},
      {"Sample Dump WAIT", &sampleDumpProtocol, {0xF0, 0x7E, 0x00, 0x7C, 0x00, 0xF7}, {}},
      {"Sample Dump CANCEL", &sampleDumpProtocol, {0xF0, 0x7E, 0x00, 0x7D, 0x00, 0xF7}, {EVENT_UNIT_ABORTED}},
      {"a cut reply, then an ACK", &rolandProtocol, {0xF0, 0x41, 0x90, 0xF0, 0x41, 0x00, 0x39, 0x43, 0xF7},
       {EVENT_MESSAGE_CUT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    begin();
    seen.clear();
    ts.handshakeOn = true;
    ts.protocol = c.protocol;
    ts.reply.arm(1, -1, ts.readsTaken);
    ts.sending = true;
    ts.receiving = true;
    for (uint8_t b : c.in) takeRead(ts, &b, 1);
    EXPECT_EQ(kinds(), c.reported);
    for (const Seen& s : seen) EXPECT_EQ(s.status, STATUS_OK);
    const bool aborted = !c.reported.empty() && c.reported.back() == EVENT_UNIT_ABORTED;
    EXPECT_EQ(ts.status.load(), aborted ? STATUS_TRANSFER_FAILED : STATUS_OK);
  }
}

TEST_F(TransferEvents, EveryTransferBeginsWithItsOwnEvent) {
  seen.clear();
  begin();
  begin();
  EXPECT_EQ(kinds(), (Kinds{EVENT_TRANSFER_BEGAN, EVENT_TRANSFER_BEGAN}));
}

// A state without a sink drops what it is told: the framing works the same.
TEST_F(TransferEvents, WithoutASinkNothingIsReportedAndTheDumpIsTheSame) {
  ts.events = TransferEventSink();
  EXPECT_EQ(dump({0xF0, 0x01, 0x90, 0xF0, 0x02, 0xF7}), Kinds{});
  EXPECT_EQ(ts.byteCount.load(), 5u);
  EXPECT_EQ(ts.status.load(), STATUS_OK);
}

// The real send thread, started for each case (and the receive thread,
// where a case needs it). Their events come on their own threads: the
// record is locked, and a case waits for the event that ends it.
class ThreadEvents : public ::testing::Test {
 protected:
  std::string path = "/tmp/pellorin-send-events-" + std::to_string(getpid()) + ".syx";
  PtyPair pty;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Seen> seen;
  TransferState ts;  // fresh for each test, as a run starts with
  std::thread sender;

  static void record(void* self, const TransferEvent& event) {
    ThreadEvents& t = *static_cast<ThreadEvents*>(self);
    std::lock_guard<std::mutex> hold(t.lock);
    t.seen.push_back({event, t.ts.receiving, t.ts.sending, t.ts.status});
    t.changed.notify_all();
  }

  void SetUp() override {
    char why[256];
    ASSERT_EQ(midiOpen(&ts.port, pty.nearPath.c_str(), why, sizeof why), 0) << why;
    ts.events = {record, this};
    sender = std::thread([this] { sendThreadMain(ts); });
  }
  void TearDown() override {
    stopSending(ts);
    ts.running = false;
    eventPost(&ts.reply.event);
    sender.join();
    midiClose(&ts.port);
    unlink(path.c_str());
  }

  void writeFile(const Bytes& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }

  // Starts a send of `file` as the send command does; what the thread said
  // before it (its idle point at start-up) is left out.
  void startSend(const char* file, bool handshake) {
    ASSERT_EQ(dumpOpenRead(&ts.dumpFile, file), 0);
    ts.handshakeOn = handshake;
    {
      std::lock_guard<std::mutex> hold(ts.transferLock);
      beginTransfer(ts);
      ts.bytesSent = 0;
      ts.receiving = handshake;
      ts.sending = true;
      std::lock_guard<std::mutex> record(lock);
      seen.clear();
    }
    eventPost(&ts.reply.event);
  }

  // Waits until `kind` has come (the time is a guard against a hang, not a
  // measure of speed).
  bool waitFor(TransferEventKind kind) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(30), [&] {
      for (const Seen& s : seen)
        if (s.event.kind == kind) return true;
      return false;
    });
  }

  Kinds kinds() {
    std::lock_guard<std::mutex> hold(lock);
    Kinds k;
    for (const Seen& s : seen) k.push_back(s.event.kind);
    return k;
  }

  // Waits for the send thread's idle point, then closes the file as the
  // command does.
  Kinds finishSend() {
    EXPECT_TRUE(waitFor(EVENT_SEND_IDLE)) << "the send thread never fell idle";
    stopSending(ts);
    dumpClose(&ts.dumpFile);
    return kinds();
  }

  Seen at(size_t i) {
    std::lock_guard<std::mutex> hold(lock);
    return i < seen.size() ? seen[i] : Seen{{EVENT_TRANSFER_BEGAN}, false, false, 0};
  }
};

TEST_F(ThreadEvents, AWholeSendBeginsOnceAndEndsIdle) {
  const Bytes file = {0xF0, 0x43, 0x10, 0xF7, 0xF0, 0x43, 0x11, 0xF7};
  writeFile(file);
  startSend(path.c_str(), false);
  EXPECT_EQ(finishSend(), (Kinds{EVENT_SEND_BEGAN, EVENT_SEND_IDLE}));
  EXPECT_EQ(pty.receive(file.size()), file);
  EXPECT_EQ(ts.status.load(), STATUS_OK);
  EXPECT_TRUE(ts.sendReachedEnd.load());
}

// Each failure is reported with its reason before the status says the send
// failed, so the command never ends a failed send without its words.
TEST_F(ThreadEvents, AFailedSendSaysWhyBeforeTheStatusChanges) {
  struct Case {
    const char* what;
    bool hangUp;      // the instrument has gone before the send
    bool directory;   // the "file" cannot be read
    Kinds reported;
    SendFailure why;
  } cases[] = {
      {"the port takes no bytes", true, false, {EVENT_SEND_BEGAN, EVENT_SEND_FAILED, EVENT_SEND_IDLE},
       SEND_FAILURE_OUTPUT},
      {"the file cannot be read", false, true, {EVENT_SEND_FAILED, EVENT_SEND_IDLE}, SEND_FAILURE_READ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPair other;
    midiClose(&ts.port);
    char why[256];
    ASSERT_EQ(midiOpen(&ts.port, other.nearPath.c_str(), why, sizeof why), 0) << why;
    if (c.hangUp) {
      close(other.far);
      other.far = -1;
    }
    writeFile({0xF0, 0x43, 0x10, 0xF7});
    ts.status = STATUS_OK;
    startSend(c.directory ? "/tmp" : path.c_str(), false);
    const Kinds got = finishSend();
    EXPECT_EQ(got, c.reported);
    const Seen failed = at(c.reported.size() - 2);
    EXPECT_EQ(failed.event.kind, EVENT_SEND_FAILED);
    EXPECT_EQ(failed.event.failure, c.why);
    EXPECT_EQ(failed.status, STATUS_OK);
    EXPECT_EQ(ts.status.load(), STATUS_TRANSFER_FAILED);
  }
}

// The instrument's refusal, found by the receive side, ends the send with
// that one report: the send thread adds no failure of its own.
TEST_F(ThreadEvents, AnAbortingUnitEndsTheSendWithItsOwnReportOnly) {
  const Bytes message = {0xF0, 0x41, 0x10, 0x42, 0x12, 0x01, 0xF7};
  writeFile(message);
  startSend(path.c_str(), true);
  // Once the whole message is out, its reply is awaited.
  ASSERT_EQ(pty.receive(message.size()), message);
  // Each byte a read of its own, under fileLock, as the receive thread takes it.
  for (uint8_t b : Bytes{0xF0, 0x41, 0x00, 0x39, 0x4F, 0xF7}) takeRead(ts, &b, 1);
  EXPECT_EQ(finishSend(), (Kinds{EVENT_SEND_BEGAN, EVENT_UNIT_ABORTED, EVENT_SEND_IDLE}));
  EXPECT_EQ(ts.status.load(), STATUS_TRANSFER_FAILED);
}

// A handshaked message far larger than the port's buffer, with the far end
// reading only as the case lets it: the send thread is held with the
// message's last bytes not yet out, once a reply is awaited for it.
class HeldLastBytes : public ThreadEvents {
 protected:
  static constexpr size_t kMessageBytes = 160 * 1024;
  Bytes message;

  void SetUp() override {
    ThreadEvents::SetUp();
    message = {0xF0, 0x41, 0x10, 0x42, 0x12};
    while (message.size() < kMessageBytes - 1) message.push_back(static_cast<uint8_t>(message.size() & 0x7F));
    message.push_back(0xF7);
    writeFile(message);
  }

  bool replyAwaited() {
    std::lock_guard<std::mutex> hold(ts.reply.lock);
    return ts.reply.awaited != 0;
  }

  // Reads the far end a little at a time until the send thread awaits the
  // reply while part of the message is still to go out, and stays so.
  // Returns what was read.
  Bytes holdBeforeTheLastByte() {
    Bytes got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int steady = 0;
    while (steady < 25 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (replyAwaited() && ts.bytesSent < message.size()) {
        ++steady;
        continue;
      }
      steady = 0;
      uint8_t buf[256];
      ssize_t n = read(pty.far, buf, sizeof buf);
      if (n > 0) got.insert(got.end(), buf, buf + n);
    }
    return got;
  }

  void reply(const Bytes& bytes) {
    // Each byte a read of its own, under fileLock, as the receive thread takes it.
    for (uint8_t b : bytes) takeRead(ts, &b, 1);
  }
};

const Bytes kRolandAck = {0xF0, 0x41, 0x00, 0x39, 0x43, 0xF7};

// A reply that comes while the message's last byte has not gone out cannot
// be its reply: the send waits on for the one that comes after.
TEST_F(HeldLastBytes, AReplyBeforeTheLastByteCountsForNothing) {
  fcntl(pty.far, F_SETFL, O_NONBLOCK);
  startSend(path.c_str(), true);
  Bytes got = holdBeforeTheLastByte();
  ASSERT_LT(got.size(), message.size()) << "the message was never held";
  reply(kRolandAck);
  const Bytes rest = pty.receive(message.size() - got.size());
  got.insert(got.end(), rest.begin(), rest.end());
  ASSERT_EQ(got, message);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(ts.sendReachedEnd.load()) << "the early reply was taken for the message's";
  EXPECT_TRUE(replyAwaited());
  reply(kRolandAck);
  EXPECT_EQ(finishSend(), (Kinds{EVENT_SEND_BEGAN, EVENT_SEND_IDLE}));
  EXPECT_TRUE(ts.sendReachedEnd.load());
  EXPECT_EQ(ts.status.load(), STATUS_OK);
}

// A send stopped while the last byte could not leave awaits no late reply:
// the instrument never had the whole message to answer.
TEST_F(HeldLastBytes, AStopBeforeTheLastByteLeavesNoReplyDue) {
  fcntl(pty.far, F_SETFL, O_NONBLOCK);
  startSend(path.c_str(), true);
  const Bytes got = holdBeforeTheLastByte();
  ASSERT_LT(got.size(), message.size()) << "the message was never held";
  stopSending(ts);
  EXPECT_EQ(finishSend(), (Kinds{EVENT_SEND_BEGAN, EVENT_SEND_IDLE}));
  EXPECT_LT(ts.bytesSent.load(), message.size());
  EXPECT_FALSE(ts.sendReachedEnd.load());
  std::lock_guard<std::mutex> hold(ts.reply.lock);
  EXPECT_EQ(ts.reply.awaited, 0u);
  EXPECT_FALSE(ts.reply.lateReplyDue);
  EXPECT_FALSE(ts.reply.lateReplyWatch.load());
}

// The receive thread watches the port: a port lost during a receive ends
// it, and the loss is reported after that, so whatever the user does on
// seeing the words finds the receive over.
TEST_F(ThreadEvents, APortLostDuringAReceiveIsReportedOnceTheReceiveHasEnded) {
  std::thread receiver([this] { receiveThreadMain(ts); });
  ASSERT_EQ(dumpCreate(&ts.dumpFile, path.c_str()), 0);
  {
    std::lock_guard<std::mutex> hold(ts.transferLock);
    beginTransfer(ts);
    ts.sending = false;
    ts.receiving = true;
    std::lock_guard<std::mutex> record(lock);
    seen.clear();
  }
  pty.send({0xF0, 0x43, 0x10});
  EXPECT_TRUE(waitFor(EVENT_DUMP_BEGAN));
  // The instrument hangs up.
  close(pty.far);
  pty.far = -1;
  EXPECT_TRUE(waitFor(EVENT_PORT_LOST));
  ts.running = false;
  midiWake(&ts.port);
  receiver.join();
  dumpFinish(&ts.dumpFile, false);

  const Kinds got = kinds();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(Kinds(got.begin(), got.begin() + 2), (Kinds{EVENT_DUMP_BEGAN, EVENT_PORT_LOST}));
  // Looking for the port again may find the old name open again; nothing
  // else is said.
  for (size_t i = 2; i < got.size(); ++i) EXPECT_TRUE(got[i] == EVENT_PORT_BACK || got[i] == EVENT_PORT_LOST);
  const Seen lost = at(1);
  EXPECT_FALSE(lost.receiving);
  EXPECT_EQ(lost.status, STATUS_TRANSFER_FAILED);
  EXPECT_EQ(ts.status.load(), STATUS_TRANSFER_FAILED);
}

}  // namespace
