/* Included before every libfyaml source in the Windows build: the POSIX and
 * GNU calls it uses that mingw-w64's C library lacks. */
#pragma once
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "termios.h"

#define _SC_PAGESIZE 30

static inline long sysconf(int name) {
  return name == _SC_PAGESIZE ? 4096 : -1;
}

static inline int vasprintf(char** out, const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(NULL, 0, fmt, copy);
  va_end(copy);
  *out = NULL;
  if (n < 0) return -1;
  char* buf = (char*)malloc((size_t)n + 1);
  if (buf == NULL) return -1;
  vsnprintf(buf, (size_t)n + 1, fmt, ap);
  *out = buf;
  return n;
}

static inline int asprintf(char** out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vasprintf(out, fmt, ap);
  va_end(ap);
  return n;
}
