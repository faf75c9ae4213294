#include "display.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint32_t untouched = 0xdeadbeef;
constexpr uint32_t red = 0x00ff0000, green = 0x0000ff00, blue = 0x000000ff;

// Paints num_buffers screens of pixels_per_buffer pixels into memory of
// total_pixels words laid out as 16/8/0, and returns that memory.
std::vector<uint32_t> paint(int32_t buffers, int32_t pixels_per_buffer,
                            size_t total_pixels) {
  std::vector<uint32_t> memory(total_pixels, untouched);
  var_info = {};
  var_info.red.offset = 16;
  var_info.green.offset = 8;
  var_info.blue.offset = 0;
  frame_buffer = memory.data();
  num_buffers = buffers;
  num_pixels_per_buffer = pixels_per_buffer;
  paint_buffers();
  return memory;
}

TEST(PaintBuffers, ColoursEachBufferByItsIndex) {
  // Four screens of 4 x 2 pixels and half a screen left over at the bottom.
  const std::vector<uint32_t> memory = paint(4, 8, 4 * 8 + 4);
  const uint32_t expected_colours[] = {red, green, blue, red};
  for (size_t k = 0; k < memory.size(); k++) {
    const uint32_t expected = k < 32 ? expected_colours[k / 8] : untouched;
    EXPECT_EQ(memory[k], expected) << "pixel " << k;
  }
}

TEST(PaintBuffers, CyclesThroughTheColoursOverManyBuffers) {
  const uint32_t cycle[] = {red, green, blue};
  const std::vector<uint32_t> memory = paint(7, 3, 7 * 3);
  for (size_t k = 0; k < memory.size(); k++)
    EXPECT_EQ(memory[k], cycle[(k / 3) % 3]) << "pixel " << k;
}

TEST(PaintBuffers, PaintsBuffersOfEveryLengthWhole) {
  // The fill stores several pixels at a time in an unrolled loop and the
  // rest one by one: lengths from 1 to 80 pixels take every way through it.
  // Each pixel gets its buffer's colour, and nothing past the last buffer
  // is written.
  const uint32_t cycle[] = {red, green, blue};
  for (int32_t length = 1; length <= 80; length++) {
    const size_t painted = 3 * size_t(length);
    const std::vector<uint32_t> memory = paint(3, length, painted + 5);
    size_t wrong = 0;
    for (size_t k = 0; k < memory.size(); k++)
      wrong +=
          memory[k] != (k < painted ? cycle[k / size_t(length)] : untouched);
    EXPECT_EQ(wrong, 0u) << "buffers of " << length << " pixels";
  }
}

TEST(PaintBuffers, WritesNothingWithoutBuffers) {
  for (uint32_t pixel : paint(0, 8, 16))
    EXPECT_EQ(pixel, untouched);
}

} // namespace
