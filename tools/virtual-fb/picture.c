// SPDX-License-Identifier: MIT
#include "picture.h"

#include "png_out.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Screens with more pixels than this are not looked at.
#define LARGEST_SCREEN (64u * 1024 * 1024)

// A field's value scaled to 8 bits. Drivers that leave a field's length
// unset (0) keep 8 bits there, as in the usual layouts.
static uint8_t component(uint32_t pixel, const struct fb_bitfield *field) {
  // Shifting a 32-bit value by 32 or more is undefined in C, so a field that starts past the pixel
  // reads as 0.
  if (field->offset >= 32)
    return 0;
  // Lengths above 32 are cut to 32, so the shifts below stay in range.
  const uint32_t length = field->length == 0   ? 8
                          : field->length < 32 ? field->length
                                               : 32;
  // A 32-bit field needs its own case, since 1u << 32 is undefined; 5 bits give the mask 31.
  const uint32_t mask = length == 32 ? UINT32_MAX : (1u << length) - 1;
  const uint32_t value = (pixel >> field->offset) & mask;
  // Wide fields keep their top 8 bits: 1023 in 10 bits becomes 1023 >> 2 = 255.
  if (length >= 8)
    return (uint8_t)(value >> (length - 8));
  // Narrow fields are stretched so that the largest value reaches 255: in 5 bits, 31 gives 255 and
  // 16 gives 131.
  return (uint8_t)(value * 255 / mask);
}

bool picture_decodable(const struct fb_var_screeninfo *var) {
  const uint32_t bpp = var->bits_per_pixel;
  return bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
}

void picture_decode_row(const struct display_view *view, uint32_t y,
                        uint8_t *raw, uint8_t *rgb) {
  const struct fb_var_screeninfo *var = view->var;
  const uint32_t bytes_per_pixel = var->bits_per_pixel / 8;
  const uint64_t start = (uint64_t)y * view->fix->line_length +
                         (uint64_t)var->xoffset * bytes_per_pixel;
  const uint64_t length = (uint64_t)var->xres * bytes_per_pixel;
  uint64_t got = 0;
  // A row that starts past the end of the memory is not read at all; one that crosses the end is
  // read up to it.
  if (start < view->memory_size) {
    uint64_t wanted = view->memory_size - start;
    if (wanted > length)
      wanted = length;
    const ssize_t n = pread(view->memory_fd, raw, (size_t)wanted, (off_t)start);
    got = n > 0 ? (uint64_t)n : 0;
  }
  // Clears whatever pread did not fill, so a short or failed read leaves no bytes of the previous
  // row in raw.
  memset(raw + got, 0, (size_t)(length - got));
  for (uint32_t x = 0; x < var->xres; x++) {
    const uint8_t *p = raw + (uint64_t)x * bytes_per_pixel;
    uint32_t pixel = 0;
    // Puts the bytes together lowest first: 0x00 0xf8 at 16 bits a pixel becomes 0xf800, which is
    // full red in 5:6:5.
    for (uint32_t b = 0; b < bytes_per_pixel; b++)
      pixel |= (uint32_t)p[b] << (8 * b);
    rgb[3 * x] = component(pixel, &var->red);
    rgb[3 * x + 1] = component(pixel, &var->green);
    rgb[3 * x + 2] = component(pixel, &var->blue);
  }
}

bool picture_inspect(const struct display_view *view, const char *png_path,
                     char shows[16]) {
  const struct fb_var_screeninfo *var = view->var;
  if (!picture_decodable(var)) {
    strcpy(shows, "undecodable");
    // Without a PNG asked for, nothing has failed; with one, the caller must learn that no file
    // was made.
    return png_path == NULL;
  }
  if ((uint64_t)var->xres * var->yres > LARGEST_SCREEN || var->xres == 0 ||
      var->yres == 0) {
    strcpy(shows, "skipped");
    return png_path == NULL;
  }
  // 4 bytes is the widest pixel that picture_decodable lets through, so raw holds a row of any
  // accepted depth.
  uint8_t *raw = malloc((size_t)var->xres * 4);
  uint8_t *rgb = malloc((size_t)var->xres * 3);
  struct png_out *png = NULL;
  bool ok = raw && rgb;
  if (ok && png_path)
    ok = (png = png_out_begin(png_path, var->xres, var->yres)) != NULL;
  bool uniform = true;
  uint8_t first[3] = {0, 0, 0};
  // A PNG that fails does not end the loop, because the summary still needs the remaining rows.
  for (uint32_t y = 0; raw && rgb && y < var->yres; y++) {
    picture_decode_row(view, var->yoffset + y, raw, rgb);
    if (y == 0)
      memcpy(first, rgb, 3);
    for (uint32_t x = 0; uniform && x < var->xres; x++)
      uniform = !memcmp(rgb + 3 * x, first, 3);
    if (ok && png)
      ok = png_out_row(png, rgb);
  }
  // Called after a failure too, since it closes the file and frees png; for a NULL png it just
  // returns false.
  if (png_path)
    ok = png_out_end(png, ok);
  if (!raw || !rgb)
    strcpy(shows, "skipped");
  else if (uniform)
    snprintf(shows, 16, "#%02x%02x%02x", first[0], first[1], first[2]);
  else
    strcpy(shows, "mixed");
  free(raw);
  free(rgb);
  return ok;
}
