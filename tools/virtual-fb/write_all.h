// SPDX-License-Identifier: MIT
#pragma once

#include <stddef.h>
#include <unistd.h>

// Writes all of data to fd, giving up at the first error: the log and the
// terminal are best effort and must never disturb the program.
static inline void write_all(int fd, const char *data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n <= 0)
      return;
    data += n;
    length -= (size_t)n;
  }
}
