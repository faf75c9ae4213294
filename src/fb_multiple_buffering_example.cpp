// SPDX-License-Identifier: MIT
// Multiple buffering on a Linux framebuffer.
//
// A framebuffer device shows a window of xres x yres pixels (the visible
// screen) onto a larger block of pixel memory, the virtual area, which is
// xres_virtual x yres_virtual pixels. When the virtual area is several screens
// tall, each screen-sized slice of it is a buffer: buffer i starts at row
// i * yres. The program maps the whole virtual area, paints buffer 0 red,
// buffer 1 green, buffer 2 blue, buffer 3 red again and so on, and then flips
// between them by panning: it sets yoffset, the first row the display scans
// out, to the start of the next buffer and asks the driver to move the window
// there with FBIOPAN_DISPLAY. Panning moves no pixels, so a flip costs next
// to nothing however large the screen, and a buffer can be drawn while
// another is shown: that is what double and triple buffering are for. (The
// program does not wait for vertical blanking; drivers that latch the new
// offset there flip without tearing.)
//
// The pixels are painted as the device lays them out: 16, 24 or 32 bits each,
// the red, green and blue fields where the driver says they are, and each row
// of the virtual area line_length bytes from the last, which may leave
// padding after its pixels that the program does not touch.
//
// Each buffer stays on screen for three seconds, and the cycle goes on until
// the process is stopped. Every step that can fail is checked; a failed check
// prints the condition that did not hold and aborts.

#include "display.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

// The C library's assertion report, which <cassert> declares only while
// assertions are on; the checks below are on in every build.
#undef NDEBUG
#include <cassert>

// Like assert(), but active in every build, and naming the function as the
// user knows it rather than by its C++ signature.
#define check(condition)                                                       \
  ((condition) ? void(0)                                                       \
               : __assert_fail(#condition, __FILE__, __LINE__, "main"))

int32_t fb_fd;
fb_fix_screeninfo fix_info;
fb_var_screeninfo var_info;
uint32_t *frame_buffer;
int32_t num_buffers;
int32_t num_pixels_per_buffer;

void compute_geometry(uint32_t mapped_bytes) {
  // Buffer i is shown by panning down to row i * yres, so the buffers are
  // the whole screens in the virtual area's rows; columns past the screen's
  // add none. A screen of no pixels, or of more than a signed 32-bit count
  // holds, has no sensible count, and a virtual area narrower than the
  // screen would leave columns of it that nothing paints.
  check(var_info.xres > 0 && var_info.yres > 0);
  const uint64_t screen_pixels = uint64_t{var_info.xres} * var_info.yres;
  check(screen_pixels <= INT32_MAX);
  check(var_info.xres_virtual >= var_info.xres);

  num_buffers = int32_t(var_info.yres_virtual / var_info.yres);
  num_pixels_per_buffer = int32_t(screen_pixels);
  check(num_buffers > 0);

  // The fill paints 16-, 24- and 32-bit pixels, the rows of each buffer from
  // i * yres down; its stores must stay within each row's line_length and
  // within what was mapped.
  const uint32_t bits_per_pixel = var_info.bits_per_pixel;
  check(bits_per_pixel == 16 || bits_per_pixel == 24 || bits_per_pixel == 32);
  const uint64_t row_bytes =
      uint64_t{bits_per_pixel / 8} * var_info.xres_virtual;
  check(row_bytes <= fix_info.line_length);
  const uint64_t painted_bytes =
      uint64_t(num_buffers) * var_info.yres * fix_info.line_length;
  check(painted_bytes <= mapped_bytes);
}

int main(int, char **) {
  int ret;

  fb_fd = open("/dev/fb0", O_RDWR);
  check(fb_fd >= 0);

  ret = ioctl(fb_fd, FBIOGET_FSCREENINFO, &fix_info);
  check(ret >= 0);

  ret = ioctl(fb_fd, FBIOGET_VSCREENINFO, &var_info);
  check(ret >= 0);

  const uint32_t mapped_bytes = var_info.yres_virtual * fix_info.line_length;
  frame_buffer = static_cast<uint32_t *>(mmap(
      nullptr, mapped_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fb_fd, 0));
  // Spelled out so that the report reads the same on every C library.
  // clang-format off
  check(frame_buffer != ((void *) -1));
  // clang-format on

  compute_geometry(mapped_bytes);
  paint_buffers();

  for (;;) {
    for (int32_t i = 0; i < num_buffers; i++) {
      var_info.yoffset = uint32_t(i) * var_info.yres;
      ret = ioctl(fb_fd, FBIOPAN_DISPLAY, &var_info);
      check(ret >= 0);
      usleep(3000000);
    }
  }
}
