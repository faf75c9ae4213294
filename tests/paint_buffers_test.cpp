// SPDX-License-Identifier: MIT
#include "device_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint8_t untouched = 0xa5;

std::string describe(const Device &d) {
  return std::to_string(d.xres) + "x" + std::to_string(d.yres) + " in " +
         std::to_string(d.xres_virtual) + "x" + std::to_string(d.yres_virtual) +
         ", " + std::to_string(d.bits_per_pixel) + " bpp, rows of " +
         std::to_string(d.line_length) + " bytes";
}

// What red, green and blue look like in memory at each depth, laid out
// RGB565 at 16 bits and red 16, green 8, blue 0 at 24 and 32 bits: the bytes
// of one pixel, lowest address first (the machines this runs on are
// little-endian).
std::vector<uint8_t> colour_bytes(uint32_t bits_per_pixel, int colour) {
  static const uint8_t sixteen[3][2] = {
      {0x00, 0xf8}, {0xe0, 0x07}, {0x1f, 0x00}};
  static const uint8_t wide[3][4] = {{0x00, 0x00, 0xff, 0x00},
                                     {0x00, 0xff, 0x00, 0x00},
                                     {0xff, 0x00, 0x00, 0x00}};
  if (bits_per_pixel == 16)
    return {sixteen[colour], sixteen[colour] + 2};
  return {wide[colour], wide[colour] + bits_per_pixel / 8};
}

// Runs the program's set-up checks and its fill on memory that the test owns,
// yres_virtual rows of line_length bytes and some bytes after them, all
// untouched before; returns the memory.
std::vector<uint8_t> paint(const Device &d) {
  set_records(d);
  const uint32_t mapped = mapped_bytes(d);
  // Held in words, so that the memory is aligned as a mapping is.
  std::vector<uint32_t> words(mapped / 4 + 8);
  std::memset(words.data(), untouched, words.size() * 4);
  frame_buffer = words.data();
  compute_geometry(mapped);
  paint_buffers();
  std::vector<uint8_t> bytes(words.size() * 4);
  std::memcpy(bytes.data(), words.data(), bytes.size());
  return bytes;
}

// Counts the bytes that differ from what the display should hold: row r
// shows buffer r / yres, whose colour is red, green or blue by its index,
// in every pixel 0 .. xres_virtual - 1 of the row, for the rows of the whole
// screens that fit in the virtual area's height; every other byte (the
// padding after a row's pixels, the rows past the last whole screen, the
// memory past the virtual area) is untouched. Describes the first difference
// in first_wrong.
size_t wrong_bytes(const Device &d, const std::vector<uint8_t> &memory,
                   std::string &first_wrong) {
  const size_t bytes_per_pixel = d.bits_per_pixel / 8;
  const size_t row_bytes = bytes_per_pixel * d.xres_virtual;
  const size_t painted_rows = d.yres_virtual - d.yres_virtual % d.yres;
  size_t wrong = 0;
  for (size_t at = 0; at < memory.size(); at++) {
    const size_t row = at / d.line_length, column = at % d.line_length;
    uint8_t expected = untouched;
    if (row < painted_rows && column < row_bytes)
      expected = colour_bytes(d.bits_per_pixel,
                              int(row / d.yres % 3))[column % bytes_per_pixel];
    if (memory[at] != expected && wrong++ == 0)
      first_wrong = "byte " + std::to_string(at) + " (row " +
                    std::to_string(row) + ", byte " + std::to_string(column) +
                    " of it) holds " + std::to_string(memory[at]) + ", not " +
                    std::to_string(expected);
  }
  return wrong;
}

void expect_painted_right(const Device &d) {
  const std::vector<uint8_t> memory = paint(d);
  std::string first_wrong;
  EXPECT_EQ(wrong_bytes(d, memory, first_wrong), 0u)
      << describe(d) << ": " << first_wrong;
}

TEST(PaintBuffers, ColoursTheRowsOfEachBufferByItsIndex) {
  // Four screens of 4 x 2 pixels and one row left over at the bottom, at
  // each depth, without and with padding after each row.
  for (uint32_t bits : {16u, 24u, 32u}) {
    const uint32_t row = 4 * bits / 8;
    for (uint32_t padding : {0u, 4u, 12u})
      expect_painted_right({4, 2, 4, 9, row + padding, bits});
  }
}

TEST(PaintBuffers, PaintsRowsOfEveryWidthAndPaddingWhole) {
  // The fill stores single bytes up to a word boundary, then words in an
  // unrolled loop, then the bytes left over: widths of 1 to 40 pixels with
  // padding of 0 to 7 bytes (rows that start off a word boundary) take every
  // way through it, at every depth.
  for (uint32_t bits : {16u, 24u, 32u})
    for (uint32_t xres = 1; xres <= 40; xres++)
      for (uint32_t padding = 0; padding < 8; padding++)
        expect_painted_right(
            {xres, 2, xres, 7, xres * bits / 8 + padding, bits});
}

TEST(PaintBuffers, LeavesTheLayoutItWasMadeForAsTheContiguousFill) {
  // 32-bit pixels, rows of 4 * xres bytes: pixel k of the mapping belongs to
  // buffer k / (xres * yres).
  const uint32_t cycle[] = {0x00ff0000, 0x0000ff00, 0x000000ff};
  const std::vector<uint8_t> memory = paint({5, 3, 5, 21, 20, 32});
  ASSERT_EQ(num_buffers, 7);
  for (size_t k = 0; k < 7 * 15; k++) {
    uint32_t pixel;
    std::memcpy(&pixel, memory.data() + 4 * k, 4);
    ASSERT_EQ(pixel, cycle[k / 15 % 3]) << "pixel " << k;
  }
}

TEST(PaintBuffers, PaintsWideVirtualAreasAcrossTheirWholeWidth) {
  // Each row of a buffer is painted across the virtual area's width, so that
  // a window panned sideways shows the buffer's colour too; the half screen
  // of rows left at the bottom is no buffer.
  for (uint32_t bits : {16u, 24u, 32u}) {
    expect_painted_right({4, 2, 8, 2, 8 * bits / 8, bits});
    expect_painted_right({4, 2, 12, 7, 12 * bits / 8 + 4, bits});
  }
}

TEST(PaintBuffers, WritesNothingWithoutBuffers) {
  std::vector<uint32_t> memory(16, 0xdeadbeef);
  frame_buffer = memory.data();
  num_buffers = 0;
  paint_buffers();
  for (uint32_t pixel : memory)
    EXPECT_EQ(pixel, 0xdeadbeefu);
}

} // namespace
