// SPDX-License-Identifier: MIT
// A device as the unit tests describe it, and the display state the set-up
// leaves for it.
#pragma once

#include "display.h"
#include "usual_layouts.h"

#include <iterator>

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

// The colour layout most drivers report for each depth the program paints
// (tools/usual-layouts.txt): RGB 5:6:5 at 16 bits, and 8 bits a component at
// 24 and 32, red at bit 16, green at 8, blue at 0.
struct UsualLayout {
  uint32_t bits_per_pixel;
  ColourLayout layout;
};
constexpr UsualLayout usual_layouts[] = {FB_USUAL_LAYOUTS};

// The usual layout of a depth; for a depth the program refuses, which has
// none, that of the last depth.
constexpr ColourLayout usual_layout(uint32_t bits_per_pixel) {
  for (const UsualLayout &usual : usual_layouts)
    if (usual.bits_per_pixel == bits_per_pixel)
      return usual.layout;
  return usual_layouts[std::size(usual_layouts) - 1].layout;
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
