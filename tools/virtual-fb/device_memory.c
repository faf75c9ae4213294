// SPDX-License-Identifier: MIT
#include "device_memory.h"

#include "fbdev_model.h"
#include "fd_table.h"
#include "give_up.h"
#include "real.h"

#include <fcntl.h>
#include <sys/mman.h>

// Creates the backing file once, then sizes and fills it. Its descriptor is published last, so fd
// also tells whether the memory has been made.
static int fd = -1;
static uint64_t size;

int memory_fd(void) { return fd; }
uint64_t memory_size(void) { return size; }

void memory_make(const struct settings *s, long page_size) {
  if (fd >= 0)
    return;
  const char *name = s->memory_path ? s->memory_path : "(memfd)";
  size = fbdev_whole_pages(s->fix.smem_len, (uint64_t)page_size);
  int made = s->memory_path
                 ? real_open(s->memory_path,
                             O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                 : memfd_create("virtual-fb", MFD_CLOEXEC);
  // A failed open passes through as a negative number and is caught just below, with errno still
  // set.
  made = fd_take_own(made);
  if (made < 0 || ftruncate(made, (off_t)size) != 0)
    give_up("cannot make the device memory", name);
  // ftruncate extends the emptied file with zeros, so a fill of 0 needs no writes.
  if (s->fill != 0) {
    uint32_t chunk[16384];
    for (size_t i = 0; i < sizeof chunk / sizeof chunk[0]; i++)
      chunk[i] = s->fill;
    // The last write may be short: 69632 bytes go out as 65536 and then 4096.
    for (uint64_t at = 0; at < size; at += sizeof chunk) {
      const uint64_t left = size - at;
      const size_t n = left < sizeof chunk ? (size_t)left : sizeof chunk;
      if (pwrite(made, chunk, n, (off_t)at) != (ssize_t)n)
        give_up("cannot fill the device memory", name);
    }
  }
  fd = made;
}
