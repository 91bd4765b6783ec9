// A pseudo-terminal pair for tests that use the MIDI port layer directly:
// the test holds the far end (the "instrument"), the port opens the near end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

struct PtyPair {
  int far = -1;
  int nearKeep = -1;  // keeps the near side open so the far end never sees a hang-up
  std::string nearPath;

  // cooked: leave the near side as a fresh terminal is (echo, CR/LF
  // translation, signal keys), to see that the port itself makes it raw.
  explicit PtyPair(bool cooked = false) {
    char name[256];
    if (openpty(&far, &nearKeep, name, nullptr, nullptr) == 0) nearPath = name;
    if (cooked) return;
    termios t;
    tcgetattr(nearKeep, &t);
    cfmakeraw(&t);
    tcsetattr(nearKeep, TCSANOW, &t);
  }
  ~PtyPair() {
    if (far >= 0) close(far);
    if (nearKeep >= 0) close(nearKeep);
  }
  void send(const std::vector<uint8_t>& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(far, bytes.data() + done, bytes.size() - done);
      if (n > 0) done += static_cast<size_t>(n);
    }
  }
  // Reads what the port sent until want bytes came or the time ran out.
  std::vector<uint8_t> receive(size_t want, int timeoutMs = 2000) const {
    std::vector<uint8_t> got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
      pollfd p = {far, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[4096];
      ssize_t n = read(far, buf, sizeof buf);
      if (n > 0) got.insert(got.end(), buf, buf + n);
    }
    return got;
  }
};
