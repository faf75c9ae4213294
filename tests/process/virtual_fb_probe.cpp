// SPDX-License-Identifier: MIT
// Exercises the stand-in framebuffer device directly, through every entry
// point a program can reach, for the process tests:
//   virtual_fb_probe entry-points         opens the device through each open
//                                         variant and queries it; other paths
//                                         and descriptors must pass through
//   virtual_fb_probe write-past-mapping   maps the device memory and writes
//                                         one word past the end, which must
//                                         kill the process with SIGSEGV
//   virtual_fb_probe pause                sleeps a second with nanosleep
//   virtual_fb_probe paint-and-pan        paints the screens red, green,
//                                         blue, ... in the device's layout,
//                                         whatever its depth, the padding of
//                                         each row white, and pans to each
// Exits 0 when everything behaved, 1 (with a message) when not.
#include <linux/fb.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" {
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
}

static int failures = 0;

static void expect(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "probe: %s (errno %d)\n", what, errno);
    failures++;
  }
}

static void query(int fd, const char *entry) {
  fb_fix_screeninfo fix;
  expect(fd >= 0, entry);
  if (fd < 0)
    return;
  expect(ioctl(fd, FBIOGET_FSCREENINFO, &fix) == 0, "fixed query");
  expect(std::strcmp(fix.id, "virtual-fb") == 0, "the stand-in answers");
  expect(close(fd) == 0, "close");
}

static int entry_points() {
  query(open("/dev/fb0", O_RDWR), "open");
  query(open64("/dev/fb0", O_RDWR), "open64");
  query(openat(AT_FDCWD, "/dev/fb0", O_RDWR), "openat");
  query(openat64(AT_FDCWD, "/dev/fb0", O_RDWR), "openat64");
  query(__open_2("/dev/fb0", O_RDWR), "__open_2");
  query(__open64_2("/dev/fb0", O_RDWR), "__open64_2");
  query(__openat_2(AT_FDCWD, "/dev/fb0", O_RDWR), "__openat_2");
  query(__openat64_2(AT_FDCWD, "/dev/fb0", O_RDWR), "__openat64_2");

  // Everything else goes to the real calls, errno and all.
  errno = 0;
  expect(open("/nonexistent/fb0", O_RDWR) == -1 && errno == ENOENT,
         "a missing path fails as it would");
  const int null_fd = open("/dev/null", O_RDWR);
  expect(null_fd >= 0, "/dev/null opens");
  fb_fix_screeninfo fix;
  errno = 0;
  expect(ioctl(null_fd, FBIOGET_FSCREENINFO, &fix) == -1 && errno == ENOTTY,
         "/dev/null is no framebuffer");
  errno = 0;
  expect(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, null_fd, 0) == MAP_FAILED &&
             errno == ENODEV,
         "/dev/null maps as it would");
  expect(close(null_fd) == 0, "close /dev/null");

  // A read-only descriptor may not be mapped for shared writing, and errno
  // is kept on success.
  const int read_only = open("/dev/fb0", O_RDONLY);
  errno = 0;
  expect(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, read_only,
              0) == MAP_FAILED &&
             errno == EACCES,
         "read-only device refuses a writable shared mapping");
  errno = 1234;
  expect(ioctl(read_only, FBIOGET_FSCREENINFO, &fix) == 0 && errno == 1234,
         "errno kept on success");
  errno = 0;
  expect(ioctl(read_only, FBIOPUT_VSCREENINFO, nullptr) == -1 &&
             errno == ENOTTY,
         "unknown request refused with ENOTTY");
  close(read_only);
  return failures ? 1 : 0;
}

// The device opened, its records read and its whole virtual area mapped,
// as a program sets it up.
struct MappedDevice {
  int fd = -1;
  fb_fix_screeninfo fix{};
  fb_var_screeninfo var{};
  size_t length = 0;
  void *memory = MAP_FAILED;
};

static MappedDevice map_device() {
  MappedDevice d;
  d.fd = open("/dev/fb0", O_RDWR);
  expect(d.fd >= 0 && ioctl(d.fd, FBIOGET_FSCREENINFO, &d.fix) == 0 &&
             ioctl(d.fd, FBIOGET_VSCREENINFO, &d.var) == 0,
         "device set-up");
  d.length = size_t{d.fix.line_length} * d.var.yres_virtual;
  d.memory =
      mmap(nullptr, d.length, PROT_READ | PROT_WRITE, MAP_SHARED, d.fd, 0);
  expect(d.memory != MAP_FAILED, "mapping");
  return d;
}

static int write_past_mapping() {
  const MappedDevice d = map_device();
  if (failures)
    return 1;
  auto *pixels = static_cast<volatile uint32_t *>(d.memory);
  const size_t length = d.length;
  pixels[length / 4 - 1] = 0x12345678; // the last word is fine
  std::fprintf(stderr, "probe: last word written\n");
  pixels[length / 4] = 0x12345678; // the next is not
  std::fprintf(stderr, "probe: wrote past the mapping unharmed\n");
  return 1;
}

static int pause_a_second() {
  const timespec second = {1, 0};
  return nanosleep(&second, nullptr) == 0 ? 0 : 1;
}

// The pixel with all the bits of one field set, in bytes_per_pixel bytes,
// least significant first, as the device stores it.
static void put_pixel(volatile uint8_t *at, uint32_t bytes_per_pixel,
                      const fb_bitfield &field) {
  const uint32_t value = ((1u << field.length) - 1) << field.offset;
  for (uint32_t b = 0; b < bytes_per_pixel; b++)
    at[b] = static_cast<uint8_t>(value >> (8 * b));
}

static int paint_and_pan() {
  MappedDevice d = map_device();
  if (failures)
    return 1;
  const int fd = d.fd;
  const fb_fix_screeninfo &fix = d.fix;
  fb_var_screeninfo &var = d.var;
  auto *memory = static_cast<volatile uint8_t *>(d.memory);
  const uint32_t bytes_per_pixel = var.bits_per_pixel / 8;
  const fb_bitfield *fields[] = {&var.red, &var.green, &var.blue};
  const uint32_t screens = var.yres_virtual / var.yres;
  for (uint32_t y = 0; y < screens * var.yres; y++) {
    volatile uint8_t *row = memory + size_t{y} * fix.line_length;
    for (uint32_t i = 0; i < fix.line_length; i++)
      row[i] = 0xff;
    for (uint32_t x = 0; x < var.xres; x++)
      put_pixel(row + x * bytes_per_pixel, bytes_per_pixel,
                *fields[y / var.yres % 3]);
  }
  for (uint32_t k = 0; k < screens; k++) {
    var.yoffset = k * var.yres;
    expect(ioctl(fd, FBIOPAN_DISPLAY, &var) == 0, "pan");
  }
  return failures ? 1 : 0;
}

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "entry-points") == 0)
    return entry_points();
  if (argc == 2 && std::strcmp(argv[1], "write-past-mapping") == 0)
    return write_past_mapping();
  if (argc == 2 && std::strcmp(argv[1], "pause") == 0)
    return pause_a_second();
  if (argc == 2 && std::strcmp(argv[1], "paint-and-pan") == 0)
    return paint_and_pan();
  std::fprintf(
      stderr, "usage: %s entry-points|write-past-mapping|pause|paint-and-pan\n",
      argv[0]);
  return 2;
}
