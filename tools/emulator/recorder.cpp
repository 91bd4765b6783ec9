/*
 * Stores incoming bytes three ways under one mutex: as a raw stream, as a list of read times, and
 * as complete messages that can also go to a file. append() feeds every chunk through the
 * assembler, updates all three and then wakes the waiters. The waiting methods all run through
 * waitUntil(), which tests its condition on the same locked state, so a condition never sees a
 * half-applied chunk.
 */
#include "emulator/recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "emulator/pty.h"

namespace emu {

Recorder::~Recorder() { closeFile(); }

std::vector<Message> Recorder::append(std::span<const uint8_t> chunk, Clock::time_point at) {
  std::vector<Message> completed;
  if (chunk.empty()) return completed;
  {
    std::lock_guard lock(mutex_);
    // Taken before the insert, so the offset is that of the chunk's first byte: reads of 3 and 5
    // bytes give offsets 0 and 3.
    arrivals_.push_back({raw_.size(), at});
    raw_.insert(raw_.end(), chunk.begin(), chunk.end());
    lastByte_ = at;
    anyByte_ = true;
    for (uint8_t b : chunk) {
      switch (assembler_.feed(b)) {
        case SysexAssembler::Event::Started:
          messageStart_ = at;
          break;
        case SysexAssembler::Event::Aborted:
          ++aborted_;
          // The byte that broke off one message may have begun the next, which then needs its own
          // start time.
          if (assembler_.inMessage()) messageStart_ = at;
          break;
        case SysexAssembler::Event::Completed:
          completed.push_back({assembler_.message(), messageStart_, at});
          break;
        case SysexAssembler::Event::None:
          break;
      }
    }
    messages_.insert(messages_.end(), completed.begin(), completed.end());
    if (fileFd_ >= 0) {
      for (const auto& m : completed) {
        // The fd is a regular file: blocking writes, no wake fd needed.
        if (!writeAll(fileFd_, m.bytes, -1)) {
          // Later messages are still kept in memory; only the file output ends, and fileError()
          // holds the reason.
          fileError_ = "cannot write " + filePath_ + ": " + std::strerror(errno);
          closeFile();
          break;
        }
      }
    }
  }
  changed_.notify_all();
  return completed;
}

Bytes Recorder::received() const {
  std::lock_guard lock(mutex_);
  return raw_;
}

std::vector<Message> Recorder::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<Arrival> Recorder::arrivals() const {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

size_t Recorder::abortedMessages() const {
  std::lock_guard lock(mutex_);
  return aborted_;
}

Clock::time_point Recorder::timeOfByte(size_t index) const {
  std::lock_guard lock(mutex_);
  if (index >= raw_.size()) return {};
  // Finds the first read that starts after the byte and steps back one. With offsets 0, 3 and 8,
  // index 5 finds 8 and so belongs to the read at 3. The step back is valid because the first
  // offset is 0, also after clear(), which empties both lists together.
  auto it = std::upper_bound(arrivals_.begin(), arrivals_.end(), index,
                             [](size_t i, const Arrival& a) { return i < a.offset; });
  return std::prev(it)->at;
}

bool Recorder::waitForBytes(size_t count, Duration timeout) const {
  return waitUntil([count](const RecordView& r) { return r.raw.size() >= count; }, timeout);
}

bool Recorder::waitForMessages(size_t count, Duration timeout) const {
  return waitUntil([count](const RecordView& r) { return r.messages.size() >= count; }, timeout);
}

bool Recorder::waitUntil(const std::function<bool(const RecordView&)>& done,
                         Duration timeout) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so one that already holds returns at once.
  return changed_.wait_for(lock, timeout,
                           [&] { return done(RecordView{raw_, messages_, aborted_}); });
}

void Recorder::clear() {
  {
    std::lock_guard lock(mutex_);
    raw_.clear();
    arrivals_.clear();
    messages_.clear();
    aborted_ = 0;
  }
  changed_.notify_all();
}

void Recorder::recordTo(const std::string& path) {
  // Opened before the current file is touched, so a failure leaves that recording running.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  std::lock_guard lock(mutex_);
  closeFile();
  fileFd_ = fd;
  filePath_ = path;
  fileError_.clear();
}

void Recorder::stopRecordingToFile() {
  std::lock_guard lock(mutex_);
  closeFile();
}

std::string Recorder::fileError() const {
  std::lock_guard lock(mutex_);
  return fileError_;
}

bool Recorder::busy(Clock::time_point now, Duration quiet) const {
  std::lock_guard lock(mutex_);
  // Until a first byte arrives lastByte_ is only a default value, which anyByte_ keeps out of the
  // comparison.
  return assembler_.inMessage() || (anyByte_ && now - lastByte_ < quiet);
}

void Recorder::closeFile() {
  // A failed close can mean the last messages never reached the disk.
  if (fileFd_ >= 0 && ::close(fileFd_) != 0 && fileError_.empty())
    fileError_ = "cannot close " + filePath_ + ": " + std::strerror(errno);
  fileFd_ = -1;
}

}  // namespace emu
