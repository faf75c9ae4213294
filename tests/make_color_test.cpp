// SPDX-License-Identifier: MIT
#include "display.h"

#include <gtest/gtest.h>

namespace {

struct Field {
  // Bits counted from the pixel's least significant bit: {11, 5} covers bits 11 to 15.
  uint32_t offset, length;
};

struct Layout {
  const char *name;
  uint32_t bits_per_pixel;
  Field red, green, blue;
  // Layouts that name no transparency field get a zero length here.
  Field transp = {0, 0};
};

struct ColorCase {
  Layout layout;
  uint8_t r, g, b;
  // Compared as the whole 32-bit value, so a stray bit outside the three colour fields fails the
  // case too.
  uint32_t expected;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. The int{}
// conversions matter because a stream writes uint8_t as a character.
void PrintTo(const ColorCase &c, std::ostream *os) {
  *os << c.layout.name << " (" << int{c.r} << ", " << int{c.g} << ", "
      << int{c.b} << ")";
}

// Fills the global var_info that make_color reads, so it has to run before the call under test.
// Clearing the record first keeps one case's values from reaching the next.
void set_layout(const Layout &layout) {
  var_info = {};
  var_info.bits_per_pixel = layout.bits_per_pixel;
  var_info.red = {layout.red.offset, layout.red.length, 0};
  var_info.green = {layout.green.offset, layout.green.length, 0};
  var_info.blue = {layout.blue.offset, layout.blue.length, 0};
  var_info.transp = {layout.transp.offset, layout.transp.length, 0};
}

class MakeColor : public testing::TestWithParam<ColorCase> {};

TEST_P(MakeColor, FillsEachFieldWithItsIntensity) {
  const ColorCase &c = GetParam();
  set_layout(c.layout);
  EXPECT_EQ(make_color(c.r, c.g, c.b), c.expected);
}

constexpr Layout rgb565{"rgb565", 16, {11, 5}, {5, 6}, {0, 5}};
constexpr Layout bgr565{"bgr565", 16, {0, 5}, {5, 6}, {11, 5}};
// Bit 15 belongs to transparency and is expected to stay clear: full red gives 0x7c00, not 0xfc00.
constexpr Layout rgb555{"rgb555", 16, {10, 5}, {5, 5}, {0, 5}, {15, 1}};
constexpr Layout rgb888{"rgb888", 24, {16, 8}, {8, 8}, {0, 8}};
constexpr Layout xrgb8888{"xrgb8888", 32, {16, 8}, {8, 8}, {0, 8}, {24, 8}};
constexpr Layout xbgr8888{"xbgr8888", 32, {0, 8}, {8, 8}, {16, 8}, {24, 8}};
constexpr Layout rgbx8888{"rgbx8888", 32, {24, 8}, {16, 8}, {8, 8}};
// Fields wider than the 8-bit input: 255 has to scale up to 1023, so full red is 0x3ff << 20 =
// 0x3ff00000.
constexpr Layout xrgb2101010{"xrgb2101010", 32,      {20, 10},
                             {10, 10},      {0, 10}, {30, 2}};
// Drivers that leave the lengths unset: the intensities go in as they are.
constexpr Layout unset_lengths{"unset_lengths", 32, {16, 0}, {8, 0}, {0, 0}};
// Red's field runs past the 16 bits of the pixel; green's past 32 bits.
constexpr Layout partly_outside{"partly_outside", 16, {12, 8}, {28, 8}, {0, 4}};
// Red and green start at or past bit 32, where shifting a 32-bit value is undefined in C++. Only
// blue may show: 0xff << 8 = 0xff00.
constexpr Layout outside{"outside", 32, {32, 8}, {40, 8}, {8, 8}};

// In the partly_outside row, red is 0xff << 12 = 0xff000, cut to the pixel's 16 bits as 0xf000,
// and green adds nothing.
INSTANTIATE_TEST_SUITE_P(
    Layouts, MakeColor,
    testing::Values(ColorCase{rgb565, 255, 0, 0, 0xf800},
                    ColorCase{rgb565, 0, 255, 0, 0x07e0},
                    ColorCase{rgb565, 0, 0, 255, 0x001f},
                    ColorCase{rgb565, 255, 255, 255, 0xffff},
                    // 128 of 255 rounds to 16 of 31 and 32 of 63.
                    ColorCase{rgb565, 128, 128, 128, 0x8410},
                    ColorCase{bgr565, 255, 0, 0, 0x001f},
                    ColorCase{bgr565, 0, 0, 255, 0xf800},
                    ColorCase{rgb555, 255, 0, 0, 0x7c00},
                    ColorCase{rgb555, 0, 255, 0, 0x03e0},
                    ColorCase{rgb555, 0, 0, 255, 0x001f},
                    ColorCase{rgb888, 255, 0, 0, 0xff0000},
                    ColorCase{rgb888, 0, 0, 255, 0x0000ff},
                    ColorCase{xrgb8888, 255, 0, 0, 0x00ff0000},
                    ColorCase{xrgb8888, 0, 255, 0, 0x0000ff00},
                    ColorCase{xrgb8888, 0x12, 0x34, 0x56, 0x00123456},
                    ColorCase{xbgr8888, 255, 0, 0, 0x000000ff},
                    ColorCase{xbgr8888, 0, 0, 255, 0x00ff0000},
                    ColorCase{rgbx8888, 255, 255, 255, 0xffffff00},
                    ColorCase{xrgb2101010, 255, 0, 0, 0x3ff00000},
                    ColorCase{xrgb2101010, 0, 255, 0, 0x000ffc00},
                    ColorCase{xrgb2101010, 0, 0, 255, 0x000003ff},
                    ColorCase{unset_lengths, 255, 0, 0, 0x00ff0000},
                    ColorCase{unset_lengths, 0x12, 0x34, 0x56, 0x00123456},
                    ColorCase{partly_outside, 255, 255, 0, 0xf000},
                    ColorCase{outside, 255, 255, 255, 0x0000ff00},
                    ColorCase{rgb565, 0, 0, 0, 0},
                    ColorCase{rgb888, 0, 0, 0, 0},
                    ColorCase{xrgb2101010, 0, 0, 0, 0}),
    [](const testing::TestParamInfo<ColorCase> &param) {
      // The index keeps names unique where rows share a layout, as in rgb565_0 and rgb565_25.
      return std::string(param.param.layout.name) + "_" +
             std::to_string(param.index);
    });

// Edits var_info between calls, so a layout remembered from the first call would fail the later
// checks.
TEST(MakeColorTest, ReadsTheLayoutOnEveryCall) {
  set_layout(xrgb8888);
  EXPECT_EQ(make_color(255, 0, 0), 0x00ff0000u);
  // Red now overlaps blue's field, which does not disturb the result because blue is 0.
  var_info.red.offset = 0;
  EXPECT_EQ(make_color(255, 0, 0), 0x000000ffu);
  var_info.bits_per_pixel = 16;
  // Green and blue keep their 8-bit fields, but at zero intensity only red counts: 31 << 11 =
  // 0xf800.
  var_info.red = {11, 5, 0};
  EXPECT_EQ(make_color(255, 0, 0), 0xf800u);
}

} // namespace
