// SPDX-License-Identifier: MIT
// The display state shared by the set-up, the painting and the flip cycle,
// and the framebuffer device interface they use.
#pragma once

#include <linux/fb.h>

#include <cstdint>

extern int32_t fb_fd;
extern fb_fix_screeninfo fix_info;
extern fb_var_screeninfo var_info;
extern uint32_t *frame_buffer;
extern int32_t num_buffers;
extern int32_t num_pixels_per_buffer;

// Packs an intensity per component into one pixel laid out as var_info says.
uint32_t make_color(uint8_t r, uint8_t g, uint8_t b);

// Fills the rows of buffer i (rows i * yres to (i + 1) * yres - 1 of the
// virtual area) with red, green or blue by i mod 3, leaving each row's
// padding and the rows past the last whole buffer as they were.
void paint_buffers();

// Works out num_buffers and num_pixels_per_buffer from var_info, refusing a
// geometry the fill could not paint inside a mapping of mapped_bytes.
void compute_geometry(uint32_t mapped_bytes);
