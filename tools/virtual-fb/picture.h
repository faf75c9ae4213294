// SPDX-License-Identifier: MIT
// What the stand-in's display shows: the visible rectangle of the virtual
// area at the current offsets, decoded through the device's colour layout.
#pragma once

#include <linux/fb.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

struct display_view {
  int memory_fd;        // the device memory
  uint64_t memory_size; // its length in bytes
  const struct fb_var_screeninfo *var;
  const struct fb_fix_screeninfo *fix;
};

// Whether pixels of this size can be decoded: 8, 16, 24 and 32 bits.
bool picture_decodable(const struct fb_var_screeninfo *var);
// Decodes the visible columns (xoffset to xoffset + xres - 1) of row y of
// the virtual area into 3 bytes a pixel in rgb, through raw (4 bytes a
// pixel); what lies outside the device memory reads as black.
void picture_decode_row(const struct display_view *view, uint32_t y,
                        uint8_t *raw, uint8_t *rgb);

// Looks at the whole visible rectangle: writes a summary to shows ("#rrggbb"
// when every pixel has that colour, "mixed", "undecodable" for pixel sizes
// other than 8, 16, 24 and 32 bits, "skipped" for screens too large to look
// at) and, when png_path is not NULL, saves it as a PNG. Returns false if the
// PNG could not be written.
bool picture_inspect(const struct display_view *view, const char *png_path,
                     char shows[16]);
