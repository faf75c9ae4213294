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

  for (int32_t i = 0; i < num_buffers; i++) {
    const uint8_t *rgb = colors[i % 3];
    const uint32_t color = make_color(rgb[0], rgb[1], rgb[2]);
    uint32_t *buffer = frame_buffer + int64_t{i} * num_pixels_per_buffer;
    for (int32_t k = 0; k < num_pixels_per_buffer; k++)
      buffer[k] = color;
  }
}
