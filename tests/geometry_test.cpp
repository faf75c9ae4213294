// SPDX-License-Identifier: MIT
#include "check_report.h"
#include "device.h"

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

TEST_P(Geometry, CountsWholeScreensByArea) {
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
        GeometryCase{"twice_as_wide", {4, 2, 8, 2, 32}, 2, 8},
        GeometryCase{"vga_triple", {640, 480, 640, 1440, 2560}, 3, 307200},
        GeometryCase{
            "rgb565_triple", {640, 480, 640, 1440, 1280, 16}, 3, 307200},
        // 1366 pixels of 3 bytes, rows padded to 64 bytes.
        GeometryCase{
            "rgb888_padded", {1366, 768, 1366, 1536, 4160, 24}, 2, 1049088},
        GeometryCase{"uhd_double", {3840, 2160, 3840, 4320, 15360}, 2, 8294400},
        // 65536 x 65537 wraps to 65536 pixels, one screen's worth; the
        // 32-bit mapping length wraps to exactly that screen's bytes.
        GeometryCase{
            "virtual_area_wraps", {65536, 1, 65536, 65537, 262144}, 1, 65536}),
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
        RefusalCase{"virtual_smaller_than_visible",
                    {4, 2, 4, 1, 16},
                    "num_buffers > 0"},
        // 65536 x 65535 pixels of virtual area is a quotient past INT32_MAX.
        RefusalCase{"count_past_a_signed_count",
                    {1, 1, 65536, 65535, 4},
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
                    "painted_bytes <= mapped_bytes"}),
    [](const testing::TestParamInfo<RefusalCase> &param) {
      return param.param.name;
    });

} // namespace
