#include "display.h"

// A component whose offset lies past the 32 bits of a pixel has no place in
// it; shifting by 32 or more would be undefined.
static uint32_t place(uint8_t intensity, uint32_t offset) {
  return offset < 32 ? uint32_t{intensity} << offset : 0;
}

uint32_t make_color(uint8_t r, uint8_t g, uint8_t b) {
  return place(r, var_info.red.offset) | place(g, var_info.green.offset) |
         place(b, var_info.blue.offset);
}

void paint_buffers() {
  static const uint8_t colors[3][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

  // The geometry is read once, into locals: the pixel stores go through a
  // uint32_t pointer, which may alias the int32_t display state, so a loop
  // bound read from it would be reloaded after every store and would keep the
  // compiler from turning the loop into wide stores.
  const int32_t buffers = num_buffers;
  const int32_t pixels_per_buffer = num_pixels_per_buffer;
  uint32_t *pixel = frame_buffer;

  for (int32_t i = 0; i < buffers; i++) {
    const uint8_t *rgb = colors[i % 3];
    const uint32_t color = make_color(rgb[0], rgb[1], rgb[2]);
    uint32_t *const end = pixel + pixels_per_buffer;
    while (pixel < end)
      *pixel++ = color;
  }
}
