// SPDX-License-Identifier: MIT
#include "display.h"

#include <bit>
#include <cstring>

// An 8-bit intensity scaled to a field of the given length, rounded to the
// nearest step: 255 fills the field with ones and 0 leaves it clear, whatever
// its width. Drivers that leave the length unset (0) get the intensity as it
// is, as for the usual 8-bit fields.
static uint64_t scale(uint8_t intensity, uint32_t length) {
  if (length == 0)
    length = 8;
  if (length > 32)
    length = 32;
  const uint64_t full = (uint64_t{1} << length) - 1;
  return (intensity * full + 127) / 255;
}

// A field whose offset lies past the 32 bits of a pixel has no place in it;
// shifting by 32 or more would be undefined. msb_right is not consulted: the
// fill paints each field either all ones or all zeros, which read the same in
// either bit order.
static uint32_t place(uint8_t intensity, const fb_bitfield &field) {
  if (field.offset >= 32)
    return 0;
  return uint32_t(scale(intensity, field.length) << field.offset);
}

uint32_t make_color(uint8_t r, uint8_t g, uint8_t b) {
  // Only the pixel's own bytes reach memory; bits of a field past them are
  // dropped rather than spilt into the next pixel.
  const uint32_t pixel_bits = var_info.bits_per_pixel / 8 * 8;
  const uint32_t pixel_mask =
      pixel_bits >= 32 ? UINT32_MAX : (uint32_t{1} << pixel_bits) - 1;
  return (place(r, var_info.red) | place(g, var_info.green) |
          place(b, var_info.blue)) &
         pixel_mask;
}

// The bytes of a run of pixels of bytes_per_pixel (2, 3 or 4) bytes from a
// pixel's first byte on: each pixel's value as a bytes_per_pixel-byte number
// in the machine's byte order. Twelve bytes are a whole number of 2-, 3- and
// 4-byte pixels; fifteen hold twelve from each of the first four bytes on.
struct Pattern {
  uint8_t bytes[15];
};

static Pattern make_pattern(uint32_t color, uint32_t bytes_per_pixel) {
  uint8_t pixel[4] = {};
  for (uint32_t k = 0; k < bytes_per_pixel; k++) {
    const uint32_t position = std::endian::native == std::endian::little
                                  ? k
                                  : bytes_per_pixel - 1 - k;
    pixel[k] = uint8_t(color >> (8 * position));
  }
  Pattern pattern;
  for (uint32_t k = 0; k < sizeof pattern.bytes; k++)
    pattern.bytes[k] = pixel[k % bytes_per_pixel];
  return pattern;
}

// Fills bytes bytes from start with the pattern's pixels; bytes is a whole
// number of pixels. The stores are aligned words: single bytes up to the
// first word boundary, then words, then the bytes left at the end. After
// head bytes the run goes on with the pattern from its byte head, and three
// words hold the pattern from there; for 2 and 4 bytes the three are alike.
// The pattern is made once per buffer, not per row, so that a row costs
// little more than its stores.
static void fill_run(uint8_t *start, size_t bytes, const Pattern &pattern,
                     uint32_t bytes_per_pixel) {
  size_t head = (4 - reinterpret_cast<uintptr_t>(start) % 4) % 4;
  if (head > bytes)
    head = bytes;
  for (size_t k = 0; k < head; k++)
    start[k] = pattern.bytes[k];
  const uint8_t *const from = pattern.bytes + head;
  uint32_t words[3];
  std::memcpy(words, from, sizeof words);

  // The bounds are locals: the stores may alias anything the loops could
  // otherwise re-read after each one, which would keep the compiler from
  // turning them into wide, unrolled stores.
  uint8_t *const p = start + head;
  const size_t left = bytes - head;
  uint32_t *word = reinterpret_cast<uint32_t *>(p);
  size_t done;
  if (bytes_per_pixel == 3) {
    const size_t groups = left / 12;
    const uint32_t w0 = words[0], w1 = words[1], w2 = words[2];
    for (size_t g = 0; g < groups; g++) {
      word[3 * g] = w0;
      word[3 * g + 1] = w1;
      word[3 * g + 2] = w2;
    }
    done = 12 * groups;
  } else {
    const size_t count = left / 4;
    const uint32_t w = words[0];
    for (size_t k = 0; k < count; k++)
      word[k] = w;
    done = 4 * count;
  }
  for (size_t k = 0; done + k < left; k++)
    p[done + k] = from[k];
}

void paint_buffers() {
  static const uint8_t colors[3][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

  // Buffer i is rows i * yres to (i + 1) * yres - 1 of the virtual area,
  // the rows the display shows when panned to it; the count of buffers is
  // the whole screens in the virtual area's rows, so every one of them
  // exists. Only the pixels of a row are painted, not the padding a driver
  // may keep after them.
  const int32_t buffers = num_buffers;
  const uint32_t bytes_per_pixel = var_info.bits_per_pixel / 8;
  const size_t yres = var_info.yres;
  const size_t line_length = fix_info.line_length;
  const size_t row_bytes = size_t{bytes_per_pixel} * var_info.xres_virtual;
  uint8_t *const memory = reinterpret_cast<uint8_t *>(frame_buffer);

  for (int32_t i = 0; i < buffers; i++) {
    const uint8_t *rgb = colors[i % 3];
    const Pattern pattern =
        make_pattern(make_color(rgb[0], rgb[1], rgb[2]), bytes_per_pixel);
    uint8_t *const top = memory + size_t(i) * yres * line_length;
    if (row_bytes == line_length) {
      // Rows without padding follow one another: one run for the buffer.
      fill_run(top, yres * line_length, pattern, bytes_per_pixel);
    } else {
      for (size_t r = 0; r < yres; r++)
        fill_run(top + r * line_length, row_bytes, pattern, bytes_per_pixel);
    }
  }
}
