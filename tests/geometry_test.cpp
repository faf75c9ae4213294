// SPDX-License-Identifier: MIT
#include "check_report.h"
#include "device_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace {

void compute_geometry_for(const Device &d) {
  set_records(d);
  compute_geometry(mapped_bytes(d));
}

struct GeometryCase {
  const char *name;
  Device device;
  int32_t buffers, pixels_per_buffer;
};

void PrintTo(const GeometryCase &c, std::ostream *os) { *os << c.name; }

class Geometry : public testing::TestWithParam<GeometryCase> {};

TEST_P(Geometry, CountsTheWholeScreensInTheRows) {
  const GeometryCase &c = GetParam();
  compute_geometry_for(c.device);
  EXPECT_EQ(num_buffers, c.buffers);
  EXPECT_EQ(num_pixels_per_buffer, c.pixels_per_buffer);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, Geometry,
    testing::Values(
        GeometryCase{"three_screens", {4, 2, 4, 6, 16}, 3, 8},
        GeometryCase{"two_and_a_half_screens", {4, 2, 4, 5, 16}, 2, 8},
        GeometryCase{"one_screen", {4, 2, 4, 2, 16}, 1, 8},
        // Columns past the screen add no buffer: the pans only go down.
        GeometryCase{"twice_as_wide", {4, 2, 8, 2, 32}, 1, 8},
        GeometryCase{"wide_three_screens_tall", {4, 2, 12, 7, 48}, 3, 8},
        // A set-top box's and a virtual machine's, as reported in the field.
        GeometryCase{
            "hd_in_a_wider_area", {1280, 720, 1920, 2160, 7680}, 3, 921600},
        GeometryCase{"svga_in_a_square_area",
                     {800, 600, 2048, 2048, 4096, 16},
                     3,
                     480000},
        GeometryCase{"vga_triple", {640, 480, 640, 1440, 2560}, 3, 307200},
        GeometryCase{
            "rgb565_triple", {640, 480, 640, 1440, 1280, 16}, 3, 307200},
        // 1366 pixels of 3 bytes, rows padded to 64 bytes.
        GeometryCase{
            "rgb888_padded", {1366, 768, 1366, 1536, 4160, 24}, 2, 1049088},
        GeometryCase{
            "uhd_double", {3840, 2160, 3840, 4320, 15360}, 2, 8294400}),
    [](const testing::TestParamInfo<GeometryCase> &param) {
      return param.param.name;
    });

// A regular expression matching text literally.
std::string literally(const std::string &text) {
  std::string pattern;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
      pattern += '\\';
    pattern += c;
  }
  return pattern;
}

struct RefusalCase {
  const char *name;
  Device device;
  const char *condition;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, ReportsTheFailedCheckAndAborts) {
  const RefusalCase &c = GetParam();
  EXPECT_EXIT(compute_geometry_for(c.device), testing::KilledBySignal(SIGABRT),
              literally(check_report(c.condition)));
}

INSTANTIATE_TEST_SUITE_P(
    Devices, Refusal,
    testing::Values(
        RefusalCase{"zero_width",
                    {0, 2, 4, 6, 16},
                    "var_info.xres > 0 && var_info.yres > 0"},
        RefusalCase{"zero_height",
                    {4, 0, 4, 6, 16},
                    "var_info.xres > 0 && var_info.yres > 0"},
        RefusalCase{"screen_wraps_to_zero",
                    {65536, 65536, 65536, 65536, 262144},
                    "screen_pixels <= INT32_MAX"},
        RefusalCase{"screen_past_a_signed_count",
                    {65536, 32768, 65536, 32768, 262144},
                    "screen_pixels <= INT32_MAX"},
        RefusalCase{"virtual_area_narrower_than_the_screen",
                    {4, 2, 3, 6, 16},
                    "var_info.xres_virtual >= var_info.xres"},
        RefusalCase{"virtual_area_shorter_than_the_screen",
                    {4, 2, 4, 1, 16},
                    "num_buffers > 0"},
        // Wide enough for eight screens, not tall enough for one.
        RefusalCase{"wide_and_short", {4, 2, 64, 1, 256}, "num_buffers > 0"},
        // 2^31 + 1 rows of one pixel is a count past INT32_MAX; the mapping
        // length wraps to one row.
        RefusalCase{"count_past_a_signed_count",
                    {1, 1, 1, 0x80000001, 4},
                    "num_buffers > 0"},
        RefusalCase{"palette_pixels",
                    {4, 2, 4, 6, 4, 8},
                    "bits_per_pixel == 16 || bits_per_pixel == 24 || "
                    "bits_per_pixel == 32"},
        RefusalCase{"no_pixel_size",
                    {4, 2, 4, 6, 16, 0},
                    "bits_per_pixel == 16 || bits_per_pixel == 24 || "
                    "bits_per_pixel == 32"},
        RefusalCase{"rows_shorter_than_the_screen",
                    {4, 2, 4, 6, 8},
                    "row_bytes <= fix_info.line_length"},
        RefusalCase{"rows_shorter_than_sixteen_bit_pixels",
                    {4, 2, 4, 6, 7, 16},
                    "row_bytes <= fix_info.line_length"},
        // Rows long enough for the screen, not for the virtual width.
        RefusalCase{"rows_shorter_than_the_virtual_width",
                    {4, 2, 8, 2, 16},
                    "row_bytes <= fix_info.line_length"},
        // 32 screens of 4 x 2 pixels fill 1 KiB, but 64 rows of 2^26 bytes
        // wrap to a mapping length of 0.
        RefusalCase{"mapping_length_wraps",
                    {4, 2, 4, 64, 1u << 26},
                    "painted_bytes <= mapped_bytes"},
        // 65537 rows of 256 KiB wrap to a mapping of one row.
        RefusalCase{"mapping_of_a_huge_area_wraps",
                    {65536, 1, 65536, 65537, 262144},
                    "painted_bytes <= mapped_bytes"}),
    [](const testing::TestParamInfo<RefusalCase> &param) {
      return param.param.name;
    });

} // namespace
