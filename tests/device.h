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

// The two records as the device's queries fill them, its geometry alone.
inline void set_records(const Device &d) {
  var_info = {};
  var_info.xres = d.xres;
  var_info.yres = d.yres;
  var_info.xres_virtual = d.xres_virtual;
  var_info.yres_virtual = d.yres_virtual;
  var_info.bits_per_pixel = d.bits_per_pixel;
  fix_info = {};
  fix_info.line_length = d.line_length;
}
