/* The cheapest relay pair the tunnel bench can be held against: blocking
 * read/write through a 32 KiB buffer, no framing, no masking, no event loop.
 *
 *   relay PORT          copy standard input to 127.0.0.1:PORT
 *   relay LISTEN PORT   serve 127.0.0.1:LISTEN; each connection is copied to PORT,
 *                       which is dialled once the first bytes arrive (so a probe
 *                       that only connects and closes costs the target nothing)
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

static struct sockaddr_in loopback(int port) {
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

static int dial(int port) {
  struct sockaddr_in a = loopback(port);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0 || connect(s, (struct sockaddr*)&a, sizeof a) != 0) {
    perror("relay: connect");
    exit(1);
  }
  return s;
}

static char buf[32768];

static void write_all(int out, ssize_t n) {
  for (ssize_t off = 0; off < n;) {
    ssize_t w = write(out, buf + off, (size_t)(n - off));
    if (w <= 0) {
      perror("relay: write");
      exit(1);
    }
    off += w;
  }
}

static void copy(int in, int out) {
  ssize_t n;
  while ((n = read(in, buf, sizeof buf)) > 0) write_all(out, n);
  shutdown(out, SHUT_WR);
}

int main(int argc, char** argv) {
  if (argc == 2) {
    copy(0, dial(atoi(argv[1])));
    return 0;
  }
  if (argc != 3) {
    fprintf(stderr, "usage: relay PORT | relay LISTEN PORT\n");
    return 2;
  }
  struct sockaddr_in a = loopback(atoi(argv[1]));
  int one = 1;
  int l = socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (l < 0 || bind(l, (struct sockaddr*)&a, sizeof a) != 0 || listen(l, 1) != 0) {
    perror("relay: listen");
    return 1;
  }
  signal(SIGCHLD, SIG_IGN);
  for (;;) {
    int s = accept(l, NULL, NULL);
    if (s < 0) {
      perror("relay: accept");
      return 1;
    }
    if (fork() != 0) {
      close(s);
      continue;
    }
    close(l);
    ssize_t n = read(s, buf, sizeof buf);
    if (n <= 0) return 0;
    int out = dial(atoi(argv[2]));
    write_all(out, n);
    copy(s, out);
    return 0;
  }
}
