// SPDX-License-Identifier: MIT
#include "fd_table.h"

#include "real.h"

#include <fcntl.h>

// The access mode each device descriptor was opened with, plus one; 0 for a
// descriptor that is not the device.
static unsigned char device_fds[FD_TABLE_SIZE];
// The stand-in's own descriptors, in increasing order.
static unsigned own[MAX_OWN_FDS];
static size_t own_count;

bool fd_is_device(int fd) {
  return fd >= 0 && fd < FD_TABLE_SIZE && device_fds[fd] != 0;
}

int fd_access(int fd) { return device_fds[fd] - 1; }

void fd_add(int fd, int access) {
  device_fds[fd] = (unsigned char)(access + 1);
}

void fd_forget(int fd) { device_fds[fd] = 0; }

void fd_keep_own(int fd) {
  if (fd < 0 || own_count == MAX_OWN_FDS)
    return;
  size_t k = own_count++;
  for (; k > 0 && own[k - 1] > (unsigned)fd; k--)
    own[k] = own[k - 1];
  own[k] = (unsigned)fd;
}

int fd_take_own(int fd) {
  if (fd < 0)
    return fd;
  const int moved = real_fcntl(fd, F_DUPFD_CLOEXEC, OWN_FD_BASE);
  if (moved >= 0) {
    real_close(fd);
    fd = moved;
  }
  fd_keep_own(fd);
  return fd;
}

size_t fd_ranges_not_own(unsigned first, unsigned last,
                         struct fd_range out[MAX_OWN_FDS + 1]) {
  size_t n = 0;
  unsigned from = first;
  bool done = false;
  for (size_t i = 0; i < own_count && !done; i++)
    if (own[i] >= from && own[i] <= last) {
      if (own[i] > from)
        out[n++] = (struct fd_range){from, own[i] - 1};
      done = own[i] == last; // from would wrap past UINT_MAX
      from = own[i] + 1;
    }
  if (!done && from <= last)
    out[n++] = (struct fd_range){from, last};
  return n;
}
