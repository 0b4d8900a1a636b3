/* No memory mapping for libfyaml on Windows: mmap always fails, and libfyaml
 * then reads the input through ordinary calls. vx parses only strings. */
#pragma once
#include <errno.h>
#include <stddef.h>
#include <sys/types.h>

#define PROT_READ 1
#define PROT_WRITE 2
#define MAP_PRIVATE 2
#define MAP_FAILED ((void*)-1)

static inline void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  (void)addr, (void)len, (void)prot, (void)flags, (void)fd, (void)off;
  errno = ENOSYS;
  return MAP_FAILED;
}

static inline int munmap(void* addr, size_t len) {
  (void)addr, (void)len;
  errno = ENOSYS;
  return -1;
}
