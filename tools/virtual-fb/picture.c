// SPDX-License-Identifier: MIT
#include "picture.h"

#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Screens with more pixels than this are not looked at.
#define LARGEST_SCREEN (64u * 1024 * 1024)

// A field's value scaled to 8 bits. Drivers that leave a field's length
// unset (0) keep 8 bits there, as in the usual layouts.
static uint8_t component(uint32_t pixel, const struct fb_bitfield *field) {
  if (field->offset >= 32)
    return 0;
  const uint32_t length = field->length == 0   ? 8
                          : field->length < 32 ? field->length
                                               : 32;
  const uint32_t mask = length == 32 ? UINT32_MAX : (1u << length) - 1;
  const uint32_t value = (pixel >> field->offset) & mask;
  if (length >= 8)
    return (uint8_t)(value >> (length - 8));
  return (uint8_t)(value * 255 / mask);
}

static bool decodable(const struct fb_var_screeninfo *var) {
  const uint32_t bpp = var->bits_per_pixel;
  return bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
}

// Decodes columns xoffset to xoffset + xres - 1 of row y into 3 bytes a
// pixel; what lies outside the device memory reads as black.
static void decode_row(const struct display_view *view, uint32_t y,
                       uint8_t *raw, uint8_t *rgb) {
  const struct fb_var_screeninfo *var = view->var;
  const uint32_t bytes_per_pixel = var->bits_per_pixel / 8;
  const uint64_t start = (uint64_t)y * view->fix->line_length +
                         (uint64_t)var->xoffset * bytes_per_pixel;
  const uint64_t length = (uint64_t)var->xres * bytes_per_pixel;
  uint64_t got = 0;
  if (start < view->memory_size) {
    uint64_t wanted = view->memory_size - start;
    if (wanted > length)
      wanted = length;
    const ssize_t n = pread(view->memory_fd, raw, (size_t)wanted, (off_t)start);
    got = n > 0 ? (uint64_t)n : 0;
  }
  memset(raw + got, 0, (size_t)(length - got));
  for (uint32_t x = 0; x < var->xres; x++) {
    const uint8_t *p = raw + (uint64_t)x * bytes_per_pixel;
    uint32_t pixel = 0;
    for (uint32_t b = 0; b < bytes_per_pixel; b++)
      pixel |= (uint32_t)p[b] << (8 * b);
    rgb[3 * x] = component(pixel, &var->red);
    rgb[3 * x + 1] = component(pixel, &var->green);
    rgb[3 * x + 2] = component(pixel, &var->blue);
  }
}

struct png_output {
  FILE *file;
  png_structp png;
  png_infop info;
};

static bool png_begin(struct png_output *out, const char *path, uint32_t width,
                      uint32_t height) {
  memset(out, 0, sizeof *out);
  out->file = fopen(path, "wbe");
  if (!out->file)
    return false;
  out->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  out->info = out->png ? png_create_info_struct(out->png) : NULL;
  if (!out->info || setjmp(png_jmpbuf(out->png)))
    return false;
  png_init_io(out->png, out->file);
  png_set_compression_level(out->png, 1);
  png_set_IHDR(out->png, out->info, width, height, 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(out->png, out->info);
  return true;
}

static bool png_row(struct png_output *out, uint8_t *rgb) {
  if (setjmp(png_jmpbuf(out->png)))
    return false;
  png_write_row(out->png, rgb);
  return true;
}

static bool png_finish(png_structp png) {
  if (setjmp(png_jmpbuf(png)))
    return false;
  png_write_end(png, NULL);
  return true;
}

static bool png_end(struct png_output *out, bool ok) {
  ok = ok && out->png && png_finish(out->png);
  if (out->png)
    png_destroy_write_struct(&out->png, &out->info);
  if (out->file && fclose(out->file) != 0)
    ok = false;
  return ok;
}

bool inspect_display(const struct display_view *view, const char *png_path,
                     char shows[16]) {
  const struct fb_var_screeninfo *var = view->var;
  if (!decodable(var)) {
    strcpy(shows, "undecodable");
    return png_path == NULL;
  }
  if ((uint64_t)var->xres * var->yres > LARGEST_SCREEN || var->xres == 0 ||
      var->yres == 0) {
    strcpy(shows, "skipped");
    return png_path == NULL;
  }
  uint8_t *raw = malloc((size_t)var->xres * 4);
  uint8_t *rgb = malloc((size_t)var->xres * 3);
  struct png_output out = {NULL, NULL, NULL}; // png_end's to close, if any
  bool ok = raw && rgb;
  if (ok && png_path)
    ok = png_begin(&out, png_path, var->xres, var->yres);
  bool uniform = true;
  uint8_t first[3] = {0, 0, 0};
  for (uint32_t y = 0; raw && rgb && y < var->yres; y++) {
    decode_row(view, var->yoffset + y, raw, rgb);
    if (y == 0)
      memcpy(first, rgb, 3);
    for (uint32_t x = 0; uniform && x < var->xres; x++)
      uniform = !memcmp(rgb + 3 * x, first, 3);
    if (ok && png_path)
      ok = png_row(&out, rgb);
  }
  if (png_path)
    ok = png_end(&out, ok);
  if (!raw || !rgb)
    strcpy(shows, "skipped");
  else if (uniform)
    snprintf(shows, 16, "#%02x%02x%02x", first[0], first[1], first[2]);
  else
    strcpy(shows, "mixed");
  free(raw);
  free(rgb);
  return ok;
}

// Text to be written to the terminal, grown as needed.
struct text {
  char *data;
  size_t length, capacity;
};

static void append(struct text *t, const char *s, size_t n) {
  if (t->length + n > t->capacity) {
    size_t capacity = t->capacity ? 2 * t->capacity : 65536;
    while (capacity < t->length + n)
      capacity *= 2;
    char *data = realloc(t->data, capacity);
    if (!data)
      return;
    t->data = data;
    t->capacity = capacity;
  }
  memcpy(t->data + t->length, s, n);
  t->length += n;
}

static void append_text(struct text *t, const char *s) {
  append(t, s, strlen(s));
}

void write_all(int fd, const char *data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n <= 0)
      return;
    data += n;
    length -= (size_t)n;
  }
}

// How much of the status line fits in columns: whole fields (three spaces
// apart) from the left, else whole words, else what fits.
static size_t fitting_length(const char *line, size_t columns) {
  const size_t length = strlen(line);
  if (length <= columns)
    return length;
  static const char *const gaps[] = {"   ", " "};
  for (size_t i = 0; i < sizeof gaps / sizeof gaps[0]; i++) {
    size_t fits = 0;
    for (const char *at = strstr(line, gaps[i]);
         at && (size_t)(at - line) <= columns; at = strstr(at + 1, gaps[i]))
      fits = (size_t)(at - line);
    if (fits > 0)
      return fits;
  }
  return columns;
}

void draw_on_terminal(const struct display_view *view, int fd,
                      const struct winsize *terminal, const char *status,
                      bool picture) {
  if (!terminal || terminal->ws_row < 2 || terminal->ws_col < 1) {
    char line[256];
    snprintf(line, sizeof line, "%s\n", status);
    if (picture)
      write_all(fd, line, strlen(line));
    return;
  }
  const struct winsize size = *terminal;
  struct text t = {NULL, 0, 0};
  char code[64];
  const struct fb_var_screeninfo *var = view->var;
  if (picture && decodable(var) && var->xres > 0 && var->yres > 0) {
    // Each character cell shows two pixels, one above the other: the upper
    // half block in the foreground colour over the background colour.
    const double across = (double)size.ws_col / var->xres;
    const double down = 2.0 * (size.ws_row - 1) / var->yres;
    const double scale = across < down ? across : down;
    uint32_t width = (uint32_t)(var->xres * scale);
    uint32_t height = (uint32_t)(var->yres * scale);
    if (width == 0)
      width = 1;
    if (height == 0)
      height = 1;
    const uint32_t margin = (size.ws_col - width) / 2;
    uint8_t *raw = malloc((size_t)var->xres * 4);
    uint8_t *rows = malloc((size_t)var->xres * 6);
    append_text(&t, "\033[H");
    for (uint32_t cell = 0; raw && rows && cell < (height + 1) / 2; cell++) {
      uint8_t *top = rows, *bottom = rows + (size_t)var->xres * 3;
      const uint32_t y0 = (uint32_t)((2.0 * cell) / height * var->yres);
      const uint32_t y1 = (uint32_t)((2.0 * cell + 1) / height * var->yres);
      decode_row(view, var->yoffset + y0, raw, top);
      const bool has_bottom = 2 * cell + 1 < height;
      if (has_bottom)
        decode_row(view, var->yoffset + y1, raw, bottom);
      append_text(&t, "\033[0m");
      for (uint32_t i = 0; i < margin; i++)
        append(&t, " ", 1);
      int last_top = -1, last_bottom = -1;
      for (uint32_t c = 0; c < width; c++) {
        const uint32_t x = (uint32_t)((double)c / width * var->xres);
        const uint8_t *a = top + 3 * x, *b = bottom + 3 * x;
        const int top_color = a[0] << 16 | a[1] << 8 | a[2];
        if (top_color != last_top) {
          snprintf(code, sizeof code, "\033[38;2;%d;%d;%dm", a[0], a[1], a[2]);
          append_text(&t, code);
          last_top = top_color;
        }
        if (has_bottom) {
          const int bottom_color = b[0] << 16 | b[1] << 8 | b[2];
          if (bottom_color != last_bottom) {
            snprintf(code, sizeof code, "\033[48;2;%d;%d;%dm", b[0], b[1],
                     b[2]);
            append_text(&t, code);
            last_bottom = bottom_color;
          }
        }
        append_text(&t, "\xe2\x96\x80"); // upper half block
      }
      append_text(&t, "\033[0m\033[K\r\n");
    }
    append_text(&t, "\033[J");
    free(raw);
    free(rows);
  }
  snprintf(code, sizeof code, "\033[%d;1H\033[0m\033[2K", size.ws_row);
  append_text(&t, code);
  char line[256];
  snprintf(line, sizeof line, "%s   Ctrl-C stops", status);
  append(&t, line, fitting_length(line, size.ws_col));
  if (t.data)
    write_all(fd, t.data, t.length);
  free(t.data);
}
