/* select() on a terminal only follows a failed tcgetattr in libfyaml, so it is
 * never reached on Windows; this keeps the code compiling without Winsock. */
#pragma once
#include <errno.h>
#include <string.h>
#include <sys/time.h>

typedef struct {
  unsigned char bits[8];
} fd_set;

#define FD_ZERO(s) memset((s), 0, sizeof *(s))
#define FD_SET(fd, s) ((void)(fd), (void)(s))
#define FD_ISSET(fd, s) ((void)(fd), (void)(s), 0)

static inline int select(int n, fd_set* r, fd_set* w, fd_set* e, struct timeval* t) {
  (void)n, (void)r, (void)w, (void)e, (void)t;
  errno = ENOSYS;
  return -1;
}
