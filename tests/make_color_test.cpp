#include "display.h"

#include <gtest/gtest.h>

namespace {

struct Layout {
  const char *name;
  uint32_t red, green, blue, transp;
};

struct ColorCase {
  Layout layout;
  uint8_t r, g, b;
  uint32_t expected;
};

void PrintTo(const ColorCase &c, std::ostream *os) {
  *os << c.layout.name << " (" << int{c.r} << ", " << int{c.g} << ", "
      << int{c.b} << ")";
}

class MakeColor : public testing::TestWithParam<ColorCase> {};

TEST_P(MakeColor, PlacesEachIntensityAtItsOffset) {
  const ColorCase &c = GetParam();
  var_info = {};
  var_info.red.offset = c.layout.red;
  var_info.green.offset = c.layout.green;
  var_info.blue.offset = c.layout.blue;
  var_info.transp = {c.layout.transp, 8, 0};
  EXPECT_EQ(make_color(c.r, c.g, c.b), c.expected);
}

constexpr Layout xrgb{"xrgb", 16, 8, 0, 24};
constexpr Layout xbgr{"xbgr", 0, 8, 16, 24};
constexpr Layout rgbx{"rgbx", 24, 16, 8, 0};
constexpr Layout beyond{"offsets_past_the_pixel", 32, 40, 8, 0};

INSTANTIATE_TEST_SUITE_P(
    Layouts, MakeColor,
    testing::Values(ColorCase{xrgb, 255, 0, 0, 0x00ff0000},
                    ColorCase{xrgb, 0, 255, 0, 0x0000ff00},
                    ColorCase{xrgb, 0, 0, 255, 0x000000ff},
                    ColorCase{xrgb, 0x12, 0x34, 0x56, 0x00123456},
                    ColorCase{xbgr, 255, 0, 0, 0x000000ff},
                    ColorCase{xbgr, 0, 0, 255, 0x00ff0000},
                    ColorCase{rgbx, 255, 255, 255, 0xffffff00},
                    ColorCase{xrgb, 0, 0, 0, 0}, ColorCase{xbgr, 0, 0, 0, 0},
                    ColorCase{rgbx, 0, 0, 0, 0},
                    ColorCase{beyond, 255, 255, 255, 0x0000ff00}),
    [](const testing::TestParamInfo<ColorCase> &param) {
      return std::string(param.param.layout.name) + "_" +
             std::to_string(param.index);
    });

TEST(MakeColorTest, ReadsTheLayoutOnEveryCall) {
  var_info = {};
  var_info.red.offset = 16;
  EXPECT_EQ(make_color(255, 0, 0), 0x00ff0000u);
  var_info.red.offset = 0;
  EXPECT_EQ(make_color(255, 0, 0), 0x000000ffu);
}

} // namespace
