/* The threaded relay pair the tunnel bench is held against: each side copies
 * both directions at once, one blocking thread per direction, through 32 KiB
 * reads; no framing, no masking, no event loop. This is the shape of a relay
 * written the plain way, and the one vx's tunnel must keep up with.
 *
 *   relay_threads PORT          standard input -> 127.0.0.1:PORT -> standard output
 *   relay_threads LISTEN PORT   serve 127.0.0.1:LISTEN; each connection is relayed
 *                               both ways to 127.0.0.1:PORT, which is dialled once
 *                               the first bytes arrive (so a probe that only
 *                               connects and closes costs the target nothing)
 *
 * build: cc -O2 -pthread -o relay_threads relay_threads.c
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kBuffer = 32768 };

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
    perror("relay_threads: connect");
    exit(1);
  }
  return s;
}

static int write_all(int out, const char* p, ssize_t n) {
  for (ssize_t off = 0; off < n;) {
    ssize_t w = write(out, p + off, (size_t)(n - off));
    if (w <= 0) return -1;
    off += w;
  }
  return 0;
}

struct copy {
  int in, out;
  int out_is_socket;
  char* first;  /* bytes already read from `in`, written before the loop */
  ssize_t first_len;
};

static void* copy_run(void* arg) {
  struct copy* c = arg;
  char* buf = malloc(kBuffer);
  ssize_t n;
  if (c->first_len > 0 && write_all(c->out, c->first, c->first_len) != 0) goto done;
  while ((n = read(c->in, buf, kBuffer)) > 0)
    if (write_all(c->out, buf, n) != 0) break;
done:
  if (c->out_is_socket) shutdown(c->out, SHUT_WR);
  free(buf);
  return NULL;
}

/* Copies a -> b and b -> a on two threads; returns once both have ended. */
static void relay_both(struct copy* there, struct copy* back) {
  pthread_t t1, t2;
  pthread_create(&t1, NULL, copy_run, there);
  pthread_create(&t2, NULL, copy_run, back);
  pthread_join(t1, NULL);
  pthread_join(t2, NULL);
}

int main(int argc, char** argv) {
  if (argc == 2) {
    int s = dial(atoi(argv[1]));
    struct copy there = {0, s, 1, NULL, 0}, back = {s, 1, 0, NULL, 0};
    relay_both(&there, &back);
    return 0;
  }
  if (argc != 3) {
    fprintf(stderr, "usage: relay_threads PORT | relay_threads LISTEN PORT\n");
    return 2;
  }
  struct sockaddr_in a = loopback(atoi(argv[1]));
  int one = 1;
  int l = socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (l < 0 || bind(l, (struct sockaddr*)&a, sizeof a) != 0 || listen(l, 1) != 0) {
    perror("relay_threads: listen");
    return 1;
  }
  signal(SIGCHLD, SIG_IGN);
  for (;;) {
    int s = accept(l, NULL, NULL);
    if (s < 0) {
      perror("relay_threads: accept");
      return 1;
    }
    if (fork() != 0) {
      close(s);
      continue;
    }
    close(l);
    static char first[kBuffer];
    ssize_t n = read(s, first, sizeof first);
    if (n <= 0) return 0;
    int out = dial(atoi(argv[2]));
    struct copy there = {s, out, 1, first, n}, back = {out, s, 1, NULL, 0};
    relay_both(&there, &back);
    return 0;
  }
}
