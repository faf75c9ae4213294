// SPDX-License-Identifier: MIT
#include "log.h"

#include "clock.h"
#include "errno_names.h"
#include "fd_table.h"
#include "give_up.h"
#include "real.h"
#include "write_all.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

// Writes the call log: log_line stamps, formats and writes one line to a descriptor that stays -1
// until log_open, and does nothing without a log. The text helpers turn flags and screen records
// into strings in the caller's buffer, ready to be fields of such a line. Where they append piece
// by piece, n adds up what snprintf wanted to write, not what fitted, so it is compared with size
// before each further append.
static int log_fd = -1;

void log_open(const char *path) {
  log_fd = fd_take_own(
      real_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (log_fd < 0)
    give_up("cannot write the log", path);
}

bool log_active(void) { return log_fd >= 0; }

void log_line(const char *format, ...) {
  if (log_fd < 0)
    return;
  // The clock, the formatting and the write may all change errno, which the program must see as
  // its own call left it.
  const int saved_errno = errno;
  char line[1024];
  const int64_t t = clock_ns();
  // The remainder is cut to whole microseconds: 2500000000 ns is written as t=2.500000.
  int n = snprintf(line, sizeof line, "t=%lld.%06lld ",
                   (long long)(t / NS_PER_S), (long long)(t % NS_PER_S / 1000));
  va_list args;
  va_start(args, format);
  // One byte is held back for the newline, which replaces the terminator.
  n += vsnprintf(line + n, sizeof line - (size_t)n - 1, format, args);
  va_end(args);
  // vsnprintf returns the untruncated length. At most 1022 characters were stored, so a longer
  // line is cut there and still ends in a newline.
  if (n > (int)sizeof line - 2)
    n = (int)sizeof line - 2;
  line[n++] = '\n';
  write_all(log_fd, line, (size_t)n);
  errno = saved_errno;
}

const char *log_errno(int error, char buffer[16]) {
  return error ? errno_name(error, buffer) : "0";
}

static const char *access_mode_name(int flags) {
  // The access mode is a value within a mask, not a set of flags: O_RDONLY is 0 and could not be
  // found by testing a bit.
  switch (flags & O_ACCMODE) {
  case O_RDONLY:
    return "O_RDONLY";
  case O_WRONLY:
    return "O_WRONLY";
  case O_RDWR:
    return "O_RDWR";
  }
  return "O_ACCMODE";
}

void log_open_flags(int flags, char *out, size_t size) {
  static const struct {
    int flag;
    const char *name;
  } names[] = {{O_CREAT, "O_CREAT"},
               {O_EXCL, "O_EXCL"},
               {O_NOCTTY, "O_NOCTTY"},
               {O_TRUNC, "O_TRUNC"},
               {O_APPEND, "O_APPEND"},
               {O_NONBLOCK, "O_NONBLOCK"},
               {O_DSYNC, "O_DSYNC"},
               {O_DIRECT, "O_DIRECT"},
               {O_LARGEFILE, "O_LARGEFILE"},
               {O_DIRECTORY, "O_DIRECTORY"},
               {O_NOFOLLOW, "O_NOFOLLOW"},
               {O_NOATIME, "O_NOATIME"},
               {O_CLOEXEC, "O_CLOEXEC"},
               {O_SYNC, "O_SYNC"},
               {O_PATH, "O_PATH"}};
  size_t n = (size_t)snprintf(out, size, "%s", access_mode_name(flags));
  // Named bits are taken out of rest as they are found, which leaves the remainder for the
  // hexadecimal tail.
  int rest = flags & ~O_ACCMODE;
  // A flag the C library defines as 0, as O_LARGEFILE can be on 64-bit machines, would match any
  // value, hence the test for nonzero.
  for (size_t i = 0; i < sizeof names / sizeof names[0]; i++)
    if (names[i].flag && (rest & names[i].flag) == names[i].flag && n < size) {
      n += (size_t)snprintf(out + n, size - n, "|%s", names[i].name);
      rest &= ~names[i].flag;
    }
  if (rest && n < size)
    snprintf(out + n, size - n, "|0x%x", (unsigned)rest);
}

void log_protection(int prot, char *out, size_t size) {
  if (prot == PROT_NONE) {
    snprintf(out, size, "PROT_NONE");
    return;
  }
  // Each name brings its own leading bar. prot is not 0 here, so at least one is written.
  snprintf(out, size, "%s%s%s%s", prot & PROT_READ ? "|PROT_READ" : "",
           prot & PROT_WRITE ? "|PROT_WRITE" : "",
           prot & PROT_EXEC ? "|PROT_EXEC" : "",
           prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC) ? "|other" : "");
  // Drops the first bar. strlen(out) bytes from out + 1 are the remaining text and its terminator.
  memmove(out, out + 1, strlen(out));
}

void log_mapping_flags(int flags, char *out, size_t size) {
  // Compared as a whole value, because MAP_SHARED_VALIDATE (3) contains the bits of both
  // MAP_SHARED (1) and MAP_PRIVATE (2).
  const int type = flags & MAP_TYPE;
  size_t n =
      (size_t)snprintf(out, size, "%s",
                       type == MAP_SHARED            ? "MAP_SHARED"
                       : type == MAP_PRIVATE         ? "MAP_PRIVATE"
                       : type == MAP_SHARED_VALIDATE ? "MAP_SHARED_VALIDATE"
                                                     : "0");
  const int rest = flags & ~MAP_TYPE;
  if (rest && n < size)
    snprintf(out + n, size - n, "|0x%x", (unsigned)rest);
}

void log_changed_fields(const struct fb_var_screeninfo *a,
                        const struct fb_var_screeninfo *b, char *out,
                        size_t size) {
#define FIELD(name)                                                            \
  { #name, offsetof(struct fb_var_screeninfo, name) }
  // Every entry must be a 32-bit field, as the loop below reads four bytes at each offset. The
  // macro makes name and offset from the same words, so they cannot disagree.
  static const struct {
    const char *name;
    size_t offset;
  } fields[] = {
      FIELD(xres),           FIELD(yres),
      FIELD(xres_virtual),   FIELD(yres_virtual),
      FIELD(xoffset),        FIELD(yoffset),
      FIELD(bits_per_pixel), FIELD(grayscale),
      FIELD(red.offset),     FIELD(red.length),
      FIELD(red.msb_right),  FIELD(green.offset),
      FIELD(green.length),   FIELD(green.msb_right),
      FIELD(blue.offset),    FIELD(blue.length),
      FIELD(blue.msb_right), FIELD(transp.offset),
      FIELD(transp.length),  FIELD(transp.msb_right),
      FIELD(nonstd),         FIELD(activate),
      FIELD(height),         FIELD(width),
      FIELD(accel_flags),    FIELD(pixclock),
      FIELD(left_margin),    FIELD(right_margin),
      FIELD(upper_margin),   FIELD(lower_margin),
      FIELD(hsync_len),      FIELD(vsync_len),
      FIELD(sync),           FIELD(vmode),
      FIELD(rotate),         FIELD(colorspace),
      FIELD(reserved[0]),    FIELD(reserved[1]),
      FIELD(reserved[2]),    FIELD(reserved[3]),
  };
#undef FIELD
  size_t n = 0;
  out[0] = '\0';
  for (size_t i = 0; i < sizeof fields / sizeof fields[0]; i++) {
    uint32_t x, y;
    memcpy(&x, (const char *)a + fields[i].offset, sizeof x);
    memcpy(&y, (const char *)b + fields[i].offset, sizeof y);
    // n is 0 until the first difference, which therefore gets no comma: records that differ in
    // yoffset and vmode give "yoffset,vmode".
    if (x != y && n < size)
      n += (size_t)snprintf(out + n, size - n, "%s%s", n ? "," : "",
                            fields[i].name);
  }
  if (n == 0)
    snprintf(out, size, "-");
}
