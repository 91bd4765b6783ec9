/* The instrument stand-in of the handshake-send benchmark, as plain as it
 * can be so that the figure is the sender's: makes a raw pseudo-terminal,
 * prints its slave's path, answers every F7 that arrives with a Roland ACK
 * (F0 41 00 mm 43 F7) at once, and after N messages prints the seconds
 * from the first byte read to the last ACK written, and the bytes read.
 * It then goes on reading (and answering) until its standard input ends,
 * so the sender can close the port in its own time.
 * Usage: pellorin-bench-responder N MODEL_HEX */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Reads what the master has and answers each F7; -1 on a failed write. */
static int answer(int master, const unsigned char ack[6], long *messages, long *bytes, double *first) {
  unsigned char buf[4096];
  ssize_t r = read(master, buf, sizeof buf);
  if (r <= 0) return 0;
  if (*bytes == 0) *first = now();
  *bytes += r;
  for (ssize_t i = 0; i < r; i++) {
    if (buf[i] != 0xF7) continue;
    if (write(master, ack, 6) != 6) return -1;
    ++*messages;
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s N MODEL_HEX\n", argv[0]);
    return 2;
  }
  const long n = atol(argv[1]);
  const unsigned char ack[6] = {0xF0, 0x41, 0x00, (unsigned char)strtoul(argv[2], 0, 16), 0x43, 0xF7};
  int master, slave;
  struct termios t;
  if (openpty(&master, &slave, 0, 0, 0) != 0) return 1;
  if (tcgetattr(slave, &t) != 0) return 1;
  cfmakeraw(&t);
  if (tcsetattr(slave, TCSANOW, &t) != 0) return 1;
  printf("%s\n", ttyname(slave));
  if (fflush(stdout) != 0) return 1;

  long messages = 0, bytes = 0;
  double first = 0;
  /* The timed part: a blocking read and the answers, nothing else. */
  while (messages < n)
    if (answer(master, ack, &messages, &bytes, &first) != 0) return 3;
  printf("%.6f %ld %ld\n", now() - first, bytes, messages);
  if (fflush(stdout) != 0) return 1;

  struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {master, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fds[0].revents != 0) {
      char c;
      if (read(STDIN_FILENO, &c, 1) <= 0) return 0;
    }
    if (fds[1].revents & POLLIN) {
      if (answer(master, ack, &messages, &bytes, &first) != 0) return 3;
    } else if (fds[1].revents != 0) {
      fds[1].fd = -1; /* the slave is closed: only standard input is left */
    }
  }
}
