// SPDX-License-Identifier: MIT
// Exercises the stand-in framebuffer device directly, through every entry
// point a program can reach, for the process tests:
//   virtual_fb_probe entry-points         opens the device through each open
//                                         variant and queries it; other paths
//                                         and descriptors must pass through
//   virtual_fb_probe write-past-mapping   maps the device memory and writes
//                                         one word past the end, which must
//                                         kill the process with SIGSEGV
//   virtual_fb_probe descriptors          copies device descriptors with
//                                         dup, dup2, dup3 and fcntl, closes
//                                         them every way, and checks what
//                                         answers after
//   virtual_fb_probe mappings             maps the device at a fixed address
//                                         inside memory of its own and
//                                         unmaps parts of mappings
//   virtual_fb_probe pauses               pauses 1 s with nanosleep, 2 s
//                                         with clock_nanosleep, then until
//                                         4 s from now, then opens and
//                                         closes the device
//   virtual_fb_probe interrupted-pauses   pauses that a timer's signal ends,
//                                         some asked for the longest time a
//                                         timespec holds
//   virtual_fb_probe flood                writes 20000 lines on standard
//                                         error and makes 20000 device calls
//   virtual_fb_probe paint-and-pan        paints the screens red, green,
//                                         blue, ... in the device's layout,
//                                         whatever its depth, the padding of
//                                         each row white, and pans to each
// Exits 0 when everything behaved, 1 (with a message) when not.
#include <linux/fb.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/time.h>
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

// Whether fd answers as the stand-in's device.
static bool is_device(int fd) {
  fb_fix_screeninfo fix;
  return ioctl(fd, FBIOGET_FSCREENINFO, &fix) == 0 &&
         std::strcmp(fix.id, "virtual-fb") == 0;
}

static bool close_on_exec(int fd) {
  return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// Closes device descriptor fd through close_it, then checks that the next
// file opened, which gets fd's number, is that file and not the device.
template <typename Close>
static void expect_forgotten(int fd, Close close_it, const char *how) {
  close_it(fd);
  const int next = open("/dev/null", O_RDONLY);
  expect(next == fd, how);
  errno = 0;
  expect(!is_device(next) && errno == ENOTTY, how);
  close(next);
}

static int descriptors() {
  const int fd = open("/dev/fb0", O_RDWR);
  const int read_only = open("/dev/fb0", O_RDONLY);
  expect(is_device(fd) && is_device(read_only), "device opened");
  expect(!close_on_exec(fd), "open without O_CLOEXEC: kept across exec");
  const int cloexec = open("/dev/fb0", O_RDWR | O_CLOEXEC);
  expect(close_on_exec(cloexec), "open with O_CLOEXEC: closed at exec");
  close(cloexec);

  // Each copy is the device, opened as the original was.
  const int copies[] = {dup(fd),
                        dup2(fd, 40),
                        dup3(fd, 41, O_CLOEXEC),
                        fcntl(fd, F_DUPFD, 50),
                        fcntl64(fd, F_DUPFD_CLOEXEC, 60),
                        dup(read_only)};
  for (int copy : copies)
    expect(copy >= 0 && is_device(copy), "a copy is the device");
  expect(copies[1] == 40 && copies[2] == 41 && copies[3] >= 50 &&
             copies[4] >= 60,
         "copies where asked");
  expect(!close_on_exec(copies[1]) && close_on_exec(copies[2]) &&
             !close_on_exec(copies[3]) && close_on_exec(copies[4]),
         "copies closed at exec as asked");
  errno = 0;
  expect(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, copies[5],
              0) == MAP_FAILED &&
             errno == EACCES,
         "a copy of a read-only descriptor maps as one");
  for (int copy : copies)
    expect(close(copy) == 0, "close a copy");

  // A private writable mapping of a read-only descriptor is the program's
  // own: its stores stay there.
  auto *shared = static_cast<volatile uint32_t *>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  auto *own = static_cast<volatile uint32_t *>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, read_only, 0));
  expect(shared != MAP_FAILED && own != MAP_FAILED,
         "a private writable mapping of a read-only descriptor");
  if (shared != MAP_FAILED && own != MAP_FAILED) {
    shared[0] = 0x11111111;
    own[1] = 0x22222222;
    expect(own[0] == 0x11111111 && shared[1] != 0x22222222,
           "private stores stay out of the device memory");
  }

  // Every way of closing a device descriptor.
  expect_forgotten(
      dup(fd),
      [](int copy) {
        FILE *stream = fdopen(copy, "r+");
        expect(stream != nullptr, "fdopen");
        if (stream)
          fclose(stream);
      },
      "forgotten at fclose");
  expect_forgotten(
      dup(fd), [](int copy) { close_range(unsigned(copy), unsigned(copy), 0); },
      "forgotten at close_range");
  int kept = dup(fd);
  close_range(unsigned(kept), unsigned(kept), CLOSE_RANGE_CLOEXEC);
  expect(is_device(kept) && close_on_exec(kept),
         "close_range with CLOSE_RANGE_CLOEXEC closes nothing");
  close(kept);
  // The copy has the lowest free number: all above it are free.
  expect_forgotten(
      dup(fd), [](int copy) { closefrom(copy); }, "forgotten at closefrom");
  kept = dup(fd);
  const int null_fd = open("/dev/null", O_RDONLY);
  expect(dup2(null_fd, kept) == kept, "dup2 over a device descriptor");
  errno = 0;
  expect(!is_device(kept) && errno == ENOTTY,
         "a file copied over a device descriptor is that file");
  close(kept);
  close(null_fd);
  return failures ? 1 : 0;
}

static int mappings() {
  const MappedDevice d = map_device();
  if (failures)
    return 1;
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  auto *device = static_cast<volatile uint32_t *>(d.memory);
  const size_t words = page / 4;
  device[0] = 0xdeadbeef;
  device[words] = 0xfeedface;
  device[3 * words] = 0xc0ffee00;

  // Three pages of the probe's own; the device's first two replace the
  // first two, and the third keeps what it holds.
  auto *own =
      static_cast<uint8_t *>(mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  std::memset(own, 0x77, 3 * page);
  void *fixed = mmap(own, 2 * page, PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_FIXED, d.fd, 0);
  expect(fixed == own, "the device mapped at a fixed address");
  std::fprintf(stderr, "probe: mapped at a fixed address\n");
  expect(own[2 * page] == 0x77 && own[3 * page - 1] == 0x77,
         "the page after a fixed mapping is kept");
  auto *at_fixed = reinterpret_cast<volatile uint32_t *>(own);
  expect(at_fixed[0] == 0xdeadbeef && at_fixed[words] == 0xfeedface,
         "a fixed mapping shows the device memory");
  expect(munmap(own, 3 * page) == 0, "unmapped");

  // Unmapping the first page of a mapping, then the one in the middle of
  // what is left, leaves the other pages mapped.
  auto *start = static_cast<volatile uint32_t *>(
      mmap(nullptr, 4 * page, PROT_READ, MAP_SHARED, d.fd, 0));
  expect(start != MAP_FAILED, "a mapping of four pages");
  expect(munmap(const_cast<uint32_t *>(start), page) == 0,
         "the first page unmapped");
  std::fprintf(stderr, "probe: first page unmapped\n");
  expect(start[words] == 0xfeedface, "the second page is still mapped");
  expect(munmap(const_cast<uint32_t *>(start + 2 * words), page) == 0,
         "the third page unmapped");
  std::fprintf(stderr, "probe: third page unmapped\n");
  expect(start[3 * words] == 0xc0ffee00, "the fourth page is still mapped");
  unsigned char resident;
  errno = 0;
  expect(mincore(const_cast<uint32_t *>(start), page, &resident) == -1 &&
             errno == ENOMEM,
         "the first page is gone");
  return failures ? 1 : 0;
}

static double seconds(const timespec &t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

static int pauses() {
  const timespec one = {1, 0}, two = {2, 0};
  expect(nanosleep(&one, nullptr) == 0, "nanosleep");
  expect(clock_nanosleep(CLOCK_MONOTONIC, 0, &two, nullptr) == 0,
         "clock_nanosleep");
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += 4;
  expect(clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == 0,
         "clock_nanosleep to a time");
  close(open("/dev/fb0", O_RDWR));
  return failures ? 1 : 0;
}

static void on_alarm(int) {}

// Starts a timer whose signal comes in 0.3 s.
static void signal_soon() {
  const itimerval soon = {{0, 0}, {0, 300000}};
  setitimer(ITIMER_REAL, &soon, nullptr);
}

static int interrupted_pauses() {
  struct sigaction action = {};
  action.sa_handler = on_alarm;
  sigaction(SIGALRM, &action, nullptr);
  const timespec five = {5, 0};
  const timespec longest = {std::numeric_limits<time_t>::max(), 999999999};
  // What is left of five seconds after about 0.3.
  const auto most_left = [](const timespec &left) {
    return seconds(left) > 3 && seconds(left) < 5;
  };
  // What is left of the longest pause after a few seconds.
  const auto nearly_all_left = [&](const timespec &left) {
    return left.tv_sec > longest.tv_sec - 100;
  };

  timespec left = {};
  signal_soon();
  expect(nanosleep(&five, &left) == -1 && errno == EINTR,
         "nanosleep ended by a signal");
  expect(most_left(left), "nanosleep gives back what is left");
  std::fprintf(stderr, "probe: nanosleep left %.3f s\n", seconds(left));

  left = {};
  signal_soon();
  errno = 1234;
  expect(clock_nanosleep(CLOCK_MONOTONIC, 0, &five, &left) == EINTR &&
             errno == 1234,
         "clock_nanosleep ended by a signal, errno kept");
  expect(most_left(left), "clock_nanosleep gives back what is left");

  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += 5;
  left = {};
  signal_soon();
  expect(clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, &left) ==
             EINTR,
         "clock_nanosleep to a time ended by a signal");
  expect(left.tv_sec == 0 && left.tv_nsec == 0,
         "a pause to a time gives nothing back");

  left = {};
  signal_soon();
  expect(nanosleep(&longest, &left) == -1 && errno == EINTR,
         "the longest nanosleep lasts until the signal");
  expect(nearly_all_left(left), "the longest nanosleep gives back the rest");
  left = {};
  signal_soon();
  expect(clock_nanosleep(CLOCK_REALTIME, 0, &longest, &left) == EINTR,
         "the longest clock_nanosleep lasts until the signal");
  expect(nearly_all_left(left),
         "the longest clock_nanosleep gives back the rest");
  return failures ? 1 : 0;
}

static int flood() {
  const int fd = open("/dev/fb0", O_RDWR);
  fb_fix_screeninfo fix;
  for (int i = 1; i <= 20000; i++) {
    std::fprintf(stderr, "probe: flood line %d\n", i);
    ioctl(fd, FBIOGET_FSCREENINFO, &fix);
  }
  return 1;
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
  static const struct {
    const char *name;
    int (*run)();
  } commands[] = {{"entry-points", entry_points},
                  {"write-past-mapping", write_past_mapping},
                  {"paint-and-pan", paint_and_pan},
                  {"descriptors", descriptors},
                  {"mappings", mappings},
                  {"pauses", pauses},
                  {"interrupted-pauses", interrupted_pauses},
                  {"flood", flood}};
  for (const auto &command : commands)
    if (argc == 2 && std::strcmp(argv[1], command.name) == 0)
      return command.run();
  std::fprintf(stderr, "usage: %s COMMAND (see the source for the list)\n",
               argv[0]);
  return 2;
}
