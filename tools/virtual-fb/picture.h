// SPDX-License-Identifier: MIT
// What the stand-in's display shows: the visible rectangle of the virtual
// area at the current offsets, decoded through the device's colour layout.
#pragma once

#include <linux/fb.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/ioctl.h> // struct winsize

struct display_view {
  int memory_fd;        // the device memory
  uint64_t memory_size; // its length in bytes
  const struct fb_var_screeninfo *var;
  const struct fb_fix_screeninfo *fix;
};

// Looks at the whole visible rectangle: writes a summary to shows ("#rrggbb"
// when every pixel has that colour, "mixed", "undecodable" for pixel sizes
// other than 8, 16, 24 and 32 bits, "skipped" for screens too large to look
// at) and, when png_path is not NULL, saves it as a PNG. Returns false if the
// PNG could not be written.
bool inspect_display(const struct display_view *view, const char *png_path,
                     char shows[16]);

// Draws the visible rectangle on the terminal fd, of the size given, scaled
// to fit above its last line, with 24-bit colour half-block characters;
// status goes on the last line. With no size (fd is no terminal) only the
// status is written, as a line, and only when picture is true.
void draw_on_terminal(const struct display_view *view, int fd,
                      const struct winsize *terminal, const char *status,
                      bool picture);

// Writes all of data to fd, giving up at the first error: the log and the
// terminal are best effort and must never disturb the program.
void write_all(int fd, const char *data, size_t length);
