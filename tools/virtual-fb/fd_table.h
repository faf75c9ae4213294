// SPDX-License-Identifier: MIT
// Which descriptors are the device's (and how each was opened), and which
// are the stand-in's own: its log, terminal and device memory, which the
// program never opened and close_range and closefrom leave open.
#pragma once

#include <stdbool.h>
#include <stddef.h>

// Device descriptors are tracked up to this number.
#define FD_TABLE_SIZE 4096
// The stand-in's own descriptors are kept at or above this number, out of
// the way of the program's.
#define OWN_FD_BASE 200
#define MAX_OWN_FDS 3

bool fd_is_device(int fd);
// The access mode (O_RDONLY, O_WRONLY, O_RDWR) device descriptor fd was
// opened with.
int fd_access(int fd);
// fd (below FD_TABLE_SIZE) is the device, opened with access mode access.
void fd_add(int fd, int access);
void fd_forget(int fd);

// fd is one of the stand-in's own.
void fd_keep_own(int fd);
// Moves fd (if not -1) out of the way of the program's, close-on-exec, and
// keeps it as one of the stand-in's own. Returns its new number.
int fd_take_own(int fd);
// The ranges of first to last without the stand-in's own descriptors, in
// increasing order: at most MAX_OWN_FDS + 1, how many is returned.
struct fd_range {
  unsigned first, last;
};
size_t fd_ranges_not_own(unsigned first, unsigned last,
                         struct fd_range out[MAX_OWN_FDS + 1]);
