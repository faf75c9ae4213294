// SPDX-License-Identifier: MIT
// A device as the unit tests describe it, and the display state the set-up
// leaves for it.
#pragma once

#include "display.h"

struct Device {
  uint32_t xres, yres, xres_virtual, yres_virtual, line_length;
  uint32_t bits_per_pixel = 32;
};

// The length the program maps for the device: yres_virtual rows of
// line_length bytes, as a 32-bit product.
inline uint32_t mapped_bytes(const Device &d) {
  return d.yres_virtual * d.line_length;
}

// A pixel's colour fields, as the variable record gives them.
struct ColourLayout {
  fb_bitfield red, green, blue;
};

// The colour layout most drivers report for a depth: RGB 5:6:5 at 16 bits,
// and 8 bits a component at 24 and 32, red at bit 16, green at 8, blue at 0.
constexpr ColourLayout usual_layout(uint32_t bits_per_pixel) {
  if (bits_per_pixel == 16)
    return {{11, 5, 0}, {5, 6, 0}, {0, 5, 0}};
  return {{16, 8, 0}, {8, 8, 0}, {0, 8, 0}};
}

// The two records as the device's queries fill them: its geometry, and the
// usual colour layout for its depth.
inline void set_records(const Device &d) {
  var_info = {};
  var_info.xres = d.xres;
  var_info.yres = d.yres;
  var_info.xres_virtual = d.xres_virtual;
  var_info.yres_virtual = d.yres_virtual;
  var_info.bits_per_pixel = d.bits_per_pixel;
  const ColourLayout layout = usual_layout(d.bits_per_pixel);
  var_info.red = layout.red;
  var_info.green = layout.green;
  var_info.blue = layout.blue;
  fix_info = {};
  fix_info.line_length = d.line_length;
}
