// Everything the instrument hears, kept for tests and for the --record file.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/sysex.h"

namespace emu {

// A complete F0..F7 message as received (real-time bytes left out), with the
// arrival time of its first and its last byte.
struct Message {
  Bytes bytes;
  Clock::time_point first;
  Clock::time_point last;
};

// The bytes from `offset` on arrived in one read at `at`; every byte's
// arrival time is that of the read that brought it.
struct Arrival {
  size_t offset;
  Clock::time_point at;
};

// What a waitUntil() predicate may look at; valid only during the call.
struct RecordView {
  const Bytes& raw;
  const std::vector<Message>& messages;
  size_t abortedMessages;
};

class Recorder {
 public:
  Recorder() = default;
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Takes one read's worth of bytes and returns the messages it completed.
  std::vector<Message> append(std::span<const uint8_t> chunk, Clock::time_point at);

  Bytes received() const;
  std::vector<Message> messages() const;
  std::vector<Arrival> arrivals() const;
  size_t abortedMessages() const;
  Clock::time_point timeOfByte(size_t index) const;

  // Each returns whether the condition held before `timeout` ran out. The
  // predicate runs under the recorder's lock: it must look only at the view,
  // never call back into the recorder.
  bool waitForBytes(size_t count, Duration timeout) const;
  bool waitForMessages(size_t count, Duration timeout) const;
  bool waitUntil(const std::function<bool(const RecordView&)>& done, Duration timeout) const;

  // Forgets what was recorded so far; a message still arriving is kept
  // whole, so clearing never cuts one in two.
  void clear();

  // Appends each complete message to `path` as it arrives. Throws
  // std::system_error when the file cannot be opened.
  void recordTo(const std::string& path);
  void stopRecordingToFile();
  // Empty while the file is fine; otherwise why writing stopped.
  std::string fileError() const;

  // True while a message is half received or bytes came in during the last
  // `quiet`: someone is talking to the instrument.
  bool busy(Clock::time_point now, Duration quiet) const;

 private:
  void closeFile();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Bytes raw_;
  std::vector<Arrival> arrivals_;
  std::vector<Message> messages_;
  size_t aborted_ = 0;
  SysexAssembler assembler_;
  Clock::time_point messageStart_{};
  Clock::time_point lastByte_{};
  bool anyByte_ = false;
  int fileFd_ = -1;
  std::string filePath_;
  std::string fileError_;
};

}  // namespace emu
