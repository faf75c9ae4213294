// SPDX-License-Identifier: MIT
// Coverage-guided fuzzing of the program's set-up and painting against a
// device whose records come from the fuzzer's input.
//
// Each input is read as the fields a framebuffer driver reports (see Record).
// The harness maps, like the program's main, yres_virtual * line_length bytes
// (as a 32-bit product), with an inaccessible guard page right after them,
// then runs compute_geometry() and paint_buffers(). The program may refuse the
// device through one of its checks, which call __assert_fail: this binary's
// own __assert_fail records the check and jumps back, and that is a normal
// outcome. Everything else is a fault: a sanitizer report, a store outside the
// mapping, a buffer count other than the whole screens in the virtual area's
// rows, a device accepted that a check should have refused, a refusal by
// anything but the set-up checks, and after painting: a pixel of a buffer's
// rows not in its colour, a byte written in the padding after a row's pixels or
// past the rows painted, or a screen, decoded through the device's layout as a
// display would, that is not pure red, green or blue.
//
// Memory stays small: mappings above max_writable_bytes are only reserved,
// never writable, and a device the program accepts is painted only if the
// rows it paints fit under that bound (the checks are run either way).

#include "device_fixture.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t max_writable_bytes = size_t{1} << 20;

// The fields of a device record, in the order the input gives them: twelve
// little-endian 32-bit words; a shorter input leaves the rest 0.
struct Record {
  uint32_t xres, yres, xres_virtual, yres_virtual, line_length, bits_per_pixel;
  uint32_t red_offset, red_length, green_offset, green_length, blue_offset,
      blue_length;
};

// A device in the usual colour layout for its depth.
constexpr Record usual(uint32_t xres, uint32_t yres, uint32_t xres_virtual,
                       uint32_t yres_virtual, uint32_t line_length,
                       uint32_t bits_per_pixel = 32) {
  const ColourLayout l = usual_layout(bits_per_pixel);
  return {xres,           yres,           xres_virtual,  yres_virtual,
          line_length,    bits_per_pixel, l.red.offset,  l.red.length,
          l.green.offset, l.green.length, l.blue.offset, l.blue.length};
}

// Devices to start from: common panels in every colour layout, odd sizes and
// the corner cases of the set-up's checks.
const Record seeds[] = {
    usual(640, 480, 640, 1440, 2560),
    {800, 480, 800, 960, 3200, 32, 0, 8, 8, 8, 16, 8},
    {320, 240, 320, 960, 1280, 32, 24, 8, 16, 8, 8, 8},
    usual(480, 272, 480, 544, 1920),
    usual(1024, 600, 1024, 1200, 4096),
    usual(4, 2, 4, 6, 16),
    usual(4, 2, 4, 5, 16),
    usual(4, 2, 8, 2, 32),
    usual(4, 2, 12, 7, 48),
    usual(1280, 720, 1920, 2160, 7680),
    usual(800, 600, 2048, 2048, 4096, 16),
    usual(4, 2, 3, 6, 12),
    {3, 3, 3, 7, 12, 32, 32, 8, 40, 8, 255, 8},
    usual(640, 480, 640, 1440, 1280, 16),
    usual(640, 480, 640, 1440, 1920, 24),
    usual(640, 480, 640, 480, 2688),
    // Padded rows at every depth, some of a length no multiple of 4.
    usual(4, 2, 4, 6, 20),
    usual(5, 3, 5, 9, 17, 24),
    {4, 2, 4, 6, 10, 16, 0, 5, 5, 6, 11, 5},
    {3, 2, 3, 6, 16, 32, 20, 10, 10, 10, 0, 10},
    usual(4, 2, 12, 3, 40, 24),
    {4, 2, 4, 6, 8, 16, 10, 5, 5, 5, 0, 5},
    {4, 2, 4, 6, 16, 32, 16, 0, 8, 0, 0, 0},
    {4, 2, 4, 6, 4, 8, 0, 8, 0, 8, 0, 8},
    usual(0, 2, 4, 6, 16),
    usual(4, 2, 4, 1, 16),
    usual(4, 2, 4, 6, 8),
    usual(4, 2, 8, 2, 16),
    usual(4, 2, 4, 64, 1u << 26),
    usual(65536, 1, 65536, 65537, 262144),
    usual(65536, 65536, 65536, 65536, 262144),
    usual(1, 1, 1, 0x80000001, 4),
    {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff,
     0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
};

// The checks compute_geometry() may refuse a device with.
const char *const setup_checks[] = {
    "var_info.xres > 0 && var_info.yres > 0",
    "screen_pixels <= INT32_MAX",
    "var_info.xres_virtual >= var_info.xres",
    "num_buffers > 0",
    "bits_per_pixel == 16 || bits_per_pixel == 24 || bits_per_pixel == 32",
    "row_bytes <= fix_info.line_length",
    "painted_bytes <= mapped_bytes",
};
constexpr size_t num_setup_checks = sizeof setup_checks / sizeof *setup_checks;

// Outcomes over the whole run, printed at exit.
unsigned long refusals[num_setup_checks], painted, accepted_unpainted;

jmp_buf refused;
const char *refused_condition;
bool running_program;

[[noreturn]] void fault(const Record &r, const char *what) {
  fprintf(stderr,
          "fault: %s\n  xres %u yres %u xres_virtual %u yres_virtual %u "
          "line_length %u bits_per_pixel %u\n  red %u/%u green %u/%u "
          "blue %u/%u\n",
          what, r.xres, r.yres, r.xres_virtual, r.yres_virtual, r.line_length,
          r.bits_per_pixel, r.red_offset, r.red_length, r.green_offset,
          r.green_length, r.blue_offset, r.blue_length);
  abort();
}

size_t page_size() { return size_t(sysconf(_SC_PAGESIZE)); }

size_t round_up_to_page(uint64_t bytes) {
  const size_t page = page_size();
  return size_t((bytes + page - 1) / page * page);
}

// Every record's mapping sits at the same address, so that the sanitizer's
// bookkeeping for it stays in the same few pages over millions of runs: an
// arena of address space, reserved once, large enough for any 32-bit length
// and its guard page.
uint8_t *arena;
constexpr size_t arena_bytes = (size_t{1} << 32) + (size_t{1} << 20);

// A fresh, inaccessible, zero-filled region of the given length.
uint8_t *map_region(size_t bytes) {
  if (arena == nullptr) {
    void *start = mmap(nullptr, arena_bytes, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (start == MAP_FAILED) {
      perror("mmap");
      abort();
    }
    arena = static_cast<uint8_t *>(start);
  }
  if (bytes > arena_bytes)
    abort();
  return arena;
}

// Gives the region's pages back: inaccessible and zero-filled again.
void unmap_region(uint8_t *region, size_t bytes) {
  if (mmap(region, bytes, PROT_NONE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1,
           0) == MAP_FAILED) {
    perror("mmap");
    abort();
  }
}

// Makes the first bytes of region writable, exactly: the rest of their last
// page stays off limits to the program through AddressSanitizer.
void make_writable(uint8_t *region, size_t bytes) {
  const size_t whole_pages = round_up_to_page(bytes);
  if (whole_pages == 0)
    return;
  if (mprotect(region, whole_pages, PROT_READ | PROT_WRITE) != 0) {
    perror("mprotect");
    abort();
  }
  ASAN_POISON_MEMORY_REGION(region + bytes, whole_pages - bytes);
}

// Whether the bytes hold nothing but 0, as fresh memory does.
bool all_zero(const uint8_t *bytes, size_t size) {
  size_t k = 0;
  for (; k < size && reinterpret_cast<uintptr_t>(bytes + k) % 8 != 0; k++)
    if (bytes[k] != 0)
      return false;
  for (; k + 8 <= size; k += 8)
    if (*reinterpret_cast<const uint64_t *>(bytes + k) != 0)
      return false;
  for (; k < size; k++)
    if (bytes[k] != 0)
      return false;
  return true;
}

// The pixel of a buffer's colour, as its bytes_per_pixel bytes in memory:
// the one full component fills its field with ones (a length of 0 counts as
// 8, one past 32 as 32) and the other two are 0; an offset of 32 or more
// places nothing, and bits past the pixel's bytes are dropped. Pixels are
// stored in the machine's byte order.
void expected_pixel(const Record &r, int32_t buffer, uint32_t bytes_per_pixel,
                    uint8_t pixel[4]) {
  const uint32_t offsets[3] = {r.red_offset, r.green_offset, r.blue_offset};
  const uint32_t lengths[3] = {r.red_length, r.green_length, r.blue_length};
  const int full = buffer % 3;
  uint64_t value = 0;
  if (offsets[full] < 32) {
    uint32_t length = lengths[full] == 0 ? 8 : lengths[full];
    if (length > 32)
      length = 32;
    value = ((uint64_t{1} << length) - 1) << offsets[full];
  }
  const uint32_t word =
      uint32_t(value) &
      (bytes_per_pixel == 4 ? UINT32_MAX
                            : (uint32_t{1} << (8 * bytes_per_pixel)) - 1);
  memcpy(pixel, &word, 4);
}

// What a display shows of a pixel's component: the field's bits scaled to 8
// (a field of 8 bits or more by its top 8 bits, a shorter one stretched), as
// the stand-in device decodes it.
uint32_t shown_component(uint32_t pixel, uint32_t offset, uint32_t length) {
  const uint32_t mask = (uint32_t{1} << length) - 1;
  const uint32_t value = (pixel >> offset) & mask;
  return length >= 8 ? value >> (length - 8) : value * 255 / mask;
}

// Whether the layout holds pure red, green and blue so that a display reads
// them back: every field has bits, lies inside the pixel and shares none
// with the others.
bool shows_pure_colours(const Record &r, uint32_t bits) {
  const uint32_t offsets[3] = {r.red_offset, r.green_offset, r.blue_offset};
  const uint32_t lengths[3] = {r.red_length, r.green_length, r.blue_length};
  uint64_t taken = 0;
  for (int c = 0; c < 3; c++) {
    if (lengths[c] == 0 || lengths[c] > bits || offsets[c] > bits - lengths[c])
      return false;
    const uint64_t field = ((uint64_t{1} << lengths[c]) - 1) << offsets[c];
    if (taken & field)
      return false;
    taken |= field;
  }
  return true;
}

// Checks the painted memory: in each of the rows painted, every pixel
// 0 .. xres_virtual - 1 in the colour of the buffer the row belongs to and
// the padding after them untouched (0); every byte after the painted rows
// untouched up to the end of the mapping. Then decodes the screen of each
// buffer whose rows all exist (panned to it, at xoffset 0) as a display
// would and wants its colour.
void check_painting(const Record &r, const uint8_t *memory, uint32_t mapped,
                    uint64_t rows) {
  const uint32_t bytes_per_pixel = r.bits_per_pixel / 8;
  const size_t row_bytes = size_t{bytes_per_pixel} * r.xres_virtual;
  const size_t line = r.line_length;
  static uint8_t pattern[3][max_writable_bytes];
  for (int32_t c = 0; c < 3 && c < num_buffers; c++) {
    uint8_t pixel[4];
    expected_pixel(r, c, bytes_per_pixel, pixel);
    for (size_t k = 0; k < row_bytes; k++)
      pattern[c][k] = pixel[k % bytes_per_pixel];
  }
  for (uint64_t row = 0; row < rows; row++) {
    const uint8_t *start = memory + row * line;
    if (memcmp(start, pattern[row / r.yres % 3], row_bytes) != 0)
      fault(r, "a pixel of a buffer's rows has the wrong colour");
    if (!all_zero(start + row_bytes, line - row_bytes))
      fault(r, "the padding after a row's pixels was written");
  }
  if (!all_zero(memory + rows * line, mapped - rows * line))
    fault(r, "a byte past the painted rows was written");

  const uint32_t bits = 8 * bytes_per_pixel;
  if (!shows_pure_colours(r, bits))
    return;
  static const uint32_t rgb[3][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  for (uint64_t top = 0; top + r.yres <= rows; top += r.yres) {
    const uint32_t *want = rgb[top / r.yres % 3];
    for (uint64_t y = top; y < top + r.yres; y++)
      for (uint32_t x = 0; x < r.xres; x++) {
        uint32_t pixel = 0;
        memcpy(&pixel, memory + y * line + size_t{x} * bytes_per_pixel,
               bytes_per_pixel);
        if (shown_component(pixel, r.red_offset, r.red_length) != want[0] ||
            shown_component(pixel, r.green_offset, r.green_length) != want[1] ||
            shown_component(pixel, r.blue_offset, r.blue_length) != want[2])
          fault(r, "a buffer's screen does not show its colour");
      }
  }
}

void run_record(const Record &r) {
  const Device device{r.xres,         r.yres,        r.xres_virtual,
                      r.yres_virtual, r.line_length, r.bits_per_pixel};
  set_records(device);
  var_info.red = {r.red_offset, r.red_length, 0};
  var_info.green = {r.green_offset, r.green_length, 0};
  var_info.blue = {r.blue_offset, r.blue_length, 0};

  // The mapping, with a guard page after it; inaccessible until made
  // writable.
  const uint32_t mapped_bytes = ::mapped_bytes(device);
  const size_t reserved = round_up_to_page(mapped_bytes) + page_size();
  uint8_t *region = map_region(reserved);
  const bool whole_mapping_writable = mapped_bytes <= max_writable_bytes;
  volatile size_t writable_bytes = 0; // kept across the jump back
  if (whole_mapping_writable) {
    writable_bytes = mapped_bytes;
    make_writable(region, writable_bytes);
  }
  frame_buffer = reinterpret_cast<uint32_t *>(region);

  running_program = true;
  if (setjmp(refused) == 0) {
    compute_geometry(mapped_bytes);
    running_program = false;

    // Every buffer is a screen of rows the virtual area has, and no whole
    // screen of its rows is left out.
    if (num_buffers <= 0)
      fault(r, "accepted with no buffer");
    const uint64_t rows = uint64_t(num_buffers) * r.yres;
    if (rows > r.yres_virtual)
      fault(r, "a buffer reaches past the virtual area's rows");
    if (rows + r.yres <= r.yres_virtual)
      fault(r, "a whole screen of rows is left out of the buffers");
    const uint32_t screen = r.xres * r.yres;
    if (uint64_t{r.xres} * r.yres > INT32_MAX ||
        num_pixels_per_buffer != int32_t(screen))
      fault(r, "pixels per buffer is not xres * yres");
    // The screen's columns past a narrower area would show memory that no
    // buffer covers.
    if (r.xres_virtual < r.xres)
      fault(r, "accepted a virtual area narrower than the screen");
    const uint32_t bpp = r.bits_per_pixel;
    if (bpp != 16 && bpp != 24 && bpp != 32)
      fault(r, "accepted a pixel size it cannot paint");
    if (uint64_t{bpp / 8} * r.xres_virtual > r.line_length)
      fault(r, "accepted rows too short for their pixels");
    const uint64_t painted_bytes = rows * r.line_length;
    if (painted_bytes > mapped_bytes)
      fault(r, "accepted a device whose rows do not fit in the mapping");

    if (painted_bytes > max_writable_bytes) {
      accepted_unpainted++;
    } else {
      if (!whole_mapping_writable) {
        writable_bytes = size_t(painted_bytes);
        make_writable(region, writable_bytes);
      }
      running_program = true;
      paint_buffers();
      running_program = false;
      check_painting(r, region,
                     whole_mapping_writable ? mapped_bytes
                                            : uint32_t(painted_bytes),
                     rows);
      painted++;
    }
  } else {
    size_t check = 0;
    while (check < num_setup_checks &&
           strcmp(refused_condition, setup_checks[check]) != 0)
      check++;
    if (check == num_setup_checks)
      fault(r, "refused by a check that is not one of the set-up's");
    if (whole_mapping_writable && !all_zero(region, mapped_bytes))
      fault(r, "refused after writing to the mapping");
    refusals[check]++;
  }

  ASAN_UNPOISON_MEMORY_REGION(region, round_up_to_page(writable_bytes));
  unmap_region(region, reserved);
}

void print_outcomes() {
  fprintf(stderr, "outcomes: painted %lu, accepted but too large to paint %lu",
          painted, accepted_unpainted);
  for (size_t c = 0; c < num_setup_checks; c++)
    fprintf(stderr, ", refused \"%s\" %lu", setup_checks[c], refusals[c]);
  fprintf(stderr, "\n");
}

int write_seeds(const char *directory) {
  mkdir(directory, 0777);
  for (size_t s = 0; s < sizeof seeds / sizeof *seeds; s++) {
    const std::string path =
        std::string(directory) + "/seed-" + std::to_string(s);
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr || fwrite(&seeds[s], sizeof seeds[s], 1, file) != 1 ||
        fclose(file) != 0) {
      perror(path.c_str());
      return 1;
    }
  }
  return 0;
}

} // namespace

// The program's checks end here. Outside the program's code nothing should
// call it, and then it reports as the C library's would and aborts.
extern "C" void __assert_fail(const char *assertion, const char *file,
                              unsigned int line,
                              const char *function) noexcept {
  if (!running_program) {
    fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, function,
            assertion);
    abort();
  }
  running_program = false;
  if (strcmp(file, "src/fb_multiple_buffering_example.cpp") != 0 ||
      strcmp(function, "main") != 0) {
    fprintf(stderr, "check reported from %s in %s\n", file, function);
    abort();
  }
  refused_condition = assertion;
  longjmp(refused, 1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Record r{};
  memcpy(&r, data, size < sizeof r ? size : sizeof r);
  run_record(r);
  return 0;
}

extern "C" int LLVMFuzzerRunDriver(int *argc, char ***argv,
                                   int (*callback)(const uint8_t *, size_t));

// Linked with --wrap=main: the start-up code calls this instead of the
// program's main. "--write-seeds DIR" writes the starting devices as a corpus;
// every other command line goes to libFuzzer.
extern "C" int __wrap_main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "--write-seeds") == 0)
    return write_seeds(argv[2]);
  atexit(print_outcomes);
  return LLVMFuzzerRunDriver(&argc, &argv, LLVMFuzzerTestOneInput);
}
