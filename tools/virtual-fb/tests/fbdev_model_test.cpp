// SPDX-License-Identifier: MIT
// The kernel's rules for FBIOPAN_DISPLAY and mmap as the stand-in's device
// model answers them, case by case against what fb_pan_display() and a
// driver's mmap would answer.
extern "C" {
#include "fbdev_model.h"
}

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/mman.h>

namespace {

// 640 x 480, three buffers high, as the stand-in starts by default.
fbdev device(uint32_t xres_virtual = 640, uint16_t xpanstep = 1,
             uint16_t ypanstep = 1, uint16_t ywrapstep = 0,
             bool can_pan = true) {
  // Fields not set here are zero, so the device starts at offset 0, 0 without wrapping. By default
  // the virtual width equals the visible one, which leaves no room to pan across; cases that need
  // room pass 1280.
  fbdev d{};
  d.var.xres = 640;
  d.var.yres = 480;
  d.var.xres_virtual = xres_virtual;
  d.var.yres_virtual = 1440;
  d.fix.xpanstep = xpanstep;
  d.fix.ypanstep = ypanstep;
  d.fix.ywrapstep = ywrapstep;
  d.can_pan = can_pan;
  return d;
}

// Turns a device into one whose current mode already wraps, for a pan that leaves that mode.
fbdev wrapping(fbdev d) {
  d.var.vmode |= FB_VMODE_YWRAP;
  return d;
}

// One pan request and the answer expected: 0, or a negative errno value. The device is held by
// value, so each case has its own.
struct Pan {
  const char *name;
  fbdev device;
  uint32_t xoffset, yoffset, vmode;
  int result;
};

// GoogleTest finds this by argument type and prints the case's name instead of the struct's bytes.
void PrintTo(const Pan &p, std::ostream *out) { *out << p.name; }

class Pans : public testing::TestWithParam<Pan> {};

TEST_P(Pans, AreAcceptedOrRefusedAsTheKernelDoes) {
  const Pan &p = GetParam();
  fbdev d = p.device;
  // Starts from the device's own record, so that the request differs from it only in the offsets
  // and vmode under test.
  fb_var_screeninfo pan = d.var;
  pan.xoffset = p.xoffset;
  pan.yoffset = p.yoffset;
  pan.vmode = p.vmode;
  // Stops the test on a wrong answer, so that a pan the check should have refused is never
  // applied.
  ASSERT_EQ(fbdev_check_pan(&d, &pan), p.result);
  if (p.result != 0)
    return;
  // An accepted pan is what the device reports from then on.
  fbdev_apply_pan(&d, &pan);
  fb_var_screeninfo now{};
  ASSERT_EQ(fbdev_get_var(&d, &now), 0);
  EXPECT_EQ(now.xoffset, p.xoffset);
  EXPECT_EQ(now.yoffset, p.yoffset);
  // Only the wrap bit is compared. In back_from_wrapping the device starts with it set and the
  // accepted pan must clear it.
  EXPECT_EQ(now.vmode & FB_VMODE_YWRAP, p.vmode & FB_VMODE_YWRAP);
}

constexpr uint32_t wrap = FB_VMODE_YWRAP;

// Without wrapping, an offset may reach the virtual size less the visible one: 1440 - 480 = 960
// down, 1280 - 640 = 640 across. With wrapping, yoffset may reach 1440 itself, so 1000 passes
// although 1000 + 480 runs past the end. An offset must also be a multiple of its step: 488 leaves
// 8 over 16, and 48 leaves 16 over 32. A step of 0 allows only offset 0. In the overflow cases,
// UINT32_MAX - 479 plus 480 is 0 in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Kernel, Pans,
    testing::Values(
        Pan{"first_buffer", device(), 0, 0, 0, 0},
        Pan{"last_buffer", device(), 0, 960, 0, 0},
        Pan{"a_row_past_the_last_buffer", device(), 0, 961, 0, -EINVAL},
        Pan{"the_virtual_height", device(), 0, 1440, 0, -EINVAL},
        // A bound written as yoffset + yres would wrap to a small sum here
        // and let the pan through.
        Pan{"a_row_whose_sum_with_the_height_wraps", device(), 0,
            UINT32_MAX - 479, 0, -EINVAL},
        Pan{"a_column_whose_sum_with_the_width_wraps", device(1280),
            UINT32_MAX - 639, 0, 0, -EINVAL},
        Pan{"any_row_with_a_step_of_one", device(), 0, 7, 0, 0},
        Pan{"no_room_across", device(), 1, 0, 0, -EINVAL},
        Pan{"the_last_column", device(1280), 640, 0, 0, 0},
        Pan{"a_column_past_the_last", device(1280), 641, 0, 0, -EINVAL},
        Pan{"across_with_no_xpanstep", device(1280, 0), 8, 0, 0, -EINVAL},
        Pan{"column_0_with_no_xpanstep", device(1280, 0), 0, 480, 0, 0},
        Pan{"across_off_the_xpanstep", device(1280, 8), 4, 0, 0, -EINVAL},
        Pan{"across_on_the_xpanstep", device(1280, 8), 16, 0, 0, 0},
        Pan{"down_with_no_ypanstep", device(640, 1, 0), 0, 480, 0, -EINVAL},
        Pan{"row_0_with_no_ypanstep", device(640, 1, 0), 0, 0, 0, 0},
        Pan{"down_off_the_ypanstep", device(640, 1, 16), 0, 488, 0, -EINVAL},
        Pan{"down_on_the_ypanstep", device(640, 1, 16), 0, 480, 0, 0},
        Pan{"the_widest_ypanstep", device(640, 1, 65535), 0, 0, 0, 0},
        Pan{"wrapping_with_no_ywrapstep", device(), 0, 480, wrap, -EINVAL},
        Pan{"wrapping_past_the_last_buffer", device(640, 1, 1, 1), 0, 1000,
            wrap, 0},
        Pan{"wrapping_to_the_virtual_height", device(640, 1, 1, 1), 0, 1440,
            wrap, 0},
        Pan{"wrapping_past_the_virtual_height", device(640, 1, 1, 1), 0, 1441,
            wrap, -EINVAL},
        Pan{"wrapping_off_the_ywrapstep", device(640, 1, 1, 32), 0, 48, wrap,
            -EINVAL},
        Pan{"back_from_wrapping", wrapping(device(640, 1, 1, 1)), 0, 480, 0, 0},
        Pan{"a_driver_that_cannot_pan", device(640, 1, 1, 0, false), 0, 0, 0,
            -EINVAL}),
    [](const testing::TestParamInfo<Pan> &p) { return p.param.name; });

// The largest step the fixed record's 16 bits hold is a step like any other.
TEST(Pans, TakeTheWidestStepsTheFixedRecordHolds) {
  fbdev d = device(640, 65535, 65535);
  d.var.xres = d.var.yres = 65535;
  // Twice the visible size puts the furthest offset at 131070 - 65535 = 65535, exactly one step.
  // 65534 is within the bound, so only the step can refuse it.
  d.var.xres_virtual = d.var.yres_virtual = 2 * 65535;
  fb_var_screeninfo pan = d.var;
  pan.xoffset = pan.yoffset = 65535;
  EXPECT_EQ(fbdev_check_pan(&d, &pan), 0);
  pan.yoffset = 65534;
  EXPECT_EQ(fbdev_check_pan(&d, &pan), -EINVAL);
}

// The fixed record does not move with pans; the variable one does, and a
// pan that is refused leaves it as it was.
TEST(Queries, AnswerTheRecordsAsTheyAreNow) {
  // A virtual width of 1280 makes room for the xoffset of 640 below.
  fbdev d = device(1280);
  d.fix.smem_len = 1280 * 4 * 1440;
  fb_var_screeninfo pan = d.var;
  pan.xoffset = 640;
  pan.yoffset = 480;
  ASSERT_EQ(fbdev_check_pan(&d, &pan), 0);
  fbdev_apply_pan(&d, &pan);
  // One row past the limit of 960. The check alone must not change the device, so the queries
  // below still expect 480.
  pan.yoffset = 961;
  ASSERT_EQ(fbdev_check_pan(&d, &pan), -EINVAL);
  fb_var_screeninfo var{};
  fb_fix_screeninfo fix{};
  ASSERT_EQ(fbdev_get_var(&d, &var), 0);
  ASSERT_EQ(fbdev_get_fix(&d, &fix), 0);
  EXPECT_EQ(var.xoffset, 640u);
  EXPECT_EQ(var.yoffset, 480u);
  EXPECT_EQ(fix.smem_len, 1280u * 4 * 1440);
}

// One mmap request and the answer expected: 0, or a negative errno value. access holds the
// descriptor's open flags, and offset is signed so that a case can pass a negative one.
struct Map {
  const char *name;
  uint64_t memory; // bytes of device memory, whole pages
  size_t length;
  int prot, flags, access;
  int64_t offset;
  bool guard;
  int result;
};

void PrintTo(const Map &m, std::ostream *out) { *out << m.name; }

class Mappings : public testing::TestWithParam<Map> {};

TEST_P(Mappings, AreAllowedOrRefusedAsTheDriverDoes) {
  const Map &m = GetParam();
  // The page size is given as 4096 whatever the host uses, so the answers are the same everywhere.
  // Only numbers are passed and nothing is mapped here, so the cases near 4 GiB need no such
  // memory.
  EXPECT_EQ(fbdev_check_mmap(m.memory, 4096, m.length, m.prot, m.flags,
                             m.access, m.offset, m.guard),
            m.result);
}

constexpr int rw = PROT_READ | PROT_WRITE;
// 64 bits wide, so that sizes and offsets built from it do not overflow where size_t has 32.
constexpr uint64_t mib = 1024 * 1024;
// Where size_t has 32 bits, what needs 4 GiB of addresses cannot be mapped.
constexpr int past_32_bits = sizeof(size_t) == 4 ? -ENOMEM : 0;

// Lengths count in whole pages: 100 bytes take one page, and mib + 1 takes 257 where the memory
// has 256. From the last page, at mib - 4096, a length of 8192 runs one page over. A descriptor
// opened read-only refuses a shared writable mapping, but allows a private one, whose writes go to
// the process's own copy. A write-only descriptor refuses even a read-only mapping. In
// offset_and_length_past_32_bits, 0x1000 + 0xfffff000 is 2^32, which 32 bits would hold as 0 and
// take for a fit. With guard, 0xfffff000 needs one page more, which again makes 2^32.
INSTANTIATE_TEST_SUITE_P(
    Driver, Mappings,
    testing::Values(
        Map{"all_of_it", mib, mib, rw, MAP_SHARED, O_RDWR, 0, true, 0},
        Map{"part_of_a_page", mib, 100, rw, MAP_SHARED, O_RDWR, 0, true, 0},
        Map{"from_a_page_on", mib, 4096, rw, MAP_SHARED, O_RDWR, 4096, true, 0},
        Map{"the_last_page", mib, 4096, rw, MAP_SHARED, O_RDWR, mib - 4096,
            true, 0},
        Map{"a_byte_more", mib, mib + 1, rw, MAP_SHARED, O_RDWR, 0, true,
            -EINVAL},
        Map{"past_the_end_from_an_offset", mib, 8192, rw, MAP_SHARED, O_RDWR,
            mib - 4096, true, -EINVAL},
        Map{"from_the_end", mib, 1, rw, MAP_SHARED, O_RDWR, mib, true, -EINVAL},
        Map{"from_past_the_end", mib, 1, rw, MAP_SHARED, O_RDWR, 2 * mib, true,
            -EINVAL},
        Map{"no_length", mib, 0, rw, MAP_SHARED, O_RDWR, 0, true, -EINVAL},
        Map{"an_offset_off_a_page", mib, 4096, rw, MAP_SHARED, O_RDWR, 100,
            true, -EINVAL},
        Map{"a_negative_offset", mib, 4096, rw, MAP_SHARED, O_RDWR, -4096, true,
            -EINVAL},
        Map{"neither_shared_nor_private", mib, 4096, rw, 0, O_RDWR, 0, true,
            -EINVAL},
        Map{"shared_validate", mib, 4096, rw, MAP_SHARED_VALIDATE, O_RDWR, 0,
            true, 0},
        Map{"read_only_descriptor_shared_writable", mib, 4096, rw, MAP_SHARED,
            O_RDONLY, 0, true, -EACCES},
        Map{"read_only_descriptor_shared_readable", mib, 4096, PROT_READ,
            MAP_SHARED, O_RDONLY, 0, true, 0},
        Map{"read_only_descriptor_private_writable", mib, 4096, rw, MAP_PRIVATE,
            O_RDONLY, 0, true, 0},
        Map{"write_only_descriptor", mib, 4096, PROT_READ, MAP_SHARED, O_WRONLY,
            0, true, -EACCES},
        // smem_len's 32 bits: offset and length add up past them.
        Map{"offset_and_length_past_32_bits", 0xfffff000, 0xfffff000, rw,
            MAP_SHARED, O_RDWR, 0x1000, true, -EINVAL},
        Map{"all_of_the_largest_memory", 0x100000000, 0xffffffff, rw,
            MAP_SHARED, O_RDWR, 0, false, past_32_bits},
        Map{"the_largest_memory_but_a_page_and_a_guard", 0xfffff000, 0xfffff000,
            rw, MAP_SHARED, O_RDWR, 0, true, past_32_bits},
        Map{"the_largest_memory_but_a_page_at_a_fixed_address", 0xfffff000,
            0xfffff000, rw, MAP_SHARED | MAP_FIXED, O_RDWR, 0, false, 0}),
    [](const testing::TestParamInfo<Map> &m) { return m.param.name; });

} // namespace
