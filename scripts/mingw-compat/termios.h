/* libfyaml asks a terminal for its size only to colour its own diagnostics;
 * on Windows there is no terminal to put into raw mode, so every call fails. */
#pragma once
#include <errno.h>

struct termios {
  unsigned c_iflag, c_oflag, c_cflag, c_lflag;
};

#define TCSANOW 0

static inline int tcgetattr(int fd, struct termios* t) {
  (void)fd, (void)t;
  errno = ENOTTY;
  return -1;
}

static inline int tcsetattr(int fd, int how, const struct termios* t) {
  (void)fd, (void)how, (void)t;
  errno = ENOTTY;
  return -1;
}

static inline void cfmakeraw(struct termios* t) {
  (void)t;
}
