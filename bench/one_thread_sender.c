/* The limit of the handshake-send benchmark: the fastest a program can go
 * through one pseudo-terminal when it writes a message and waits for its
 * reply with nothing else to do. One thread, blocking calls: writes a
 * message of K bytes (F0, K-2 zero bytes, F7), reads until the 6 bytes of
 * the reply are in, N times.
 * Usage: pellorin-bench-sender PATH N K */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s PATH N K\n", argv[0]);
    return 2;
  }
  const long n = atol(argv[2]);
  const long k = atol(argv[3]);
  if (k < 2) return 2;
  int fd = open(argv[1], O_RDWR | O_NOCTTY);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  struct termios t;
  if (tcgetattr(fd, &t) != 0) return 1;
  cfmakeraw(&t);
  if (tcsetattr(fd, TCSANOW, &t) != 0) return 1;
  unsigned char *message = calloc(1, (size_t)k), reply[64];
  if (message == NULL) return 1;
  message[0] = 0xF0;
  message[k - 1] = 0xF7;
  for (long i = 0; i < n; i++) {
    if (write(fd, message, (size_t)k) != k) {
      perror("write");
      return 3;
    }
    for (long got = 0; got < 6;) {
      ssize_t r = read(fd, reply, sizeof reply);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        perror("read");
        return 3;
      }
      got += r;
    }
  }
  free(message);
  return close(fd) == 0 ? 0 : 1;
}
