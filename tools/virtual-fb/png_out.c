// SPDX-License-Identifier: MIT
#include "png_out.h"

#include "give_up.h"
#include "real.h"

#include <errno.h>
#include <fcntl.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Written straight to the descriptor through libpng's callbacks, opened and
// closed by the C library's own calls: the stand-in's entry points would
// take the file for the program's.
struct png_out {
  int fd;
  bool write_failed;
  png_structp png;
  png_infop info;
};

static void write_data(png_structp png, png_bytep data, size_t length) {
  struct png_out *out = png_get_io_ptr(png);
  while (length > 0 && !out->write_failed) {
    const ssize_t n = write(out->fd, data, length);
    if (n <= 0)
      out->write_failed = true;
    else
      data += n, length -= (size_t)n;
  }
  if (out->write_failed)
    png_error(png, "write failed");
}

static void flush_data(png_structp png) { (void)png; }

static bool write_header(struct png_out *out, uint32_t width, uint32_t height) {
  if (setjmp(png_jmpbuf(out->png)))
    return false;
  png_set_write_fn(out->png, out, write_data, flush_data);
  png_set_compression_level(out->png, 1);
  png_set_IHDR(out->png, out->info, width, height, 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(out->png, out->info);
  return true;
}

struct png_out *png_out_begin(const char *path, uint32_t width,
                              uint32_t height) {
  struct png_out *out = calloc(1, sizeof *out);
  if (!out)
    return NULL;
  out->fd = real_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out->fd < 0) {
    free(out);
    return NULL;
  }
  out->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  out->info = out->png ? png_create_info_struct(out->png) : NULL;
  if (!out->info || !write_header(out, width, height)) {
    png_out_end(out, false);
    return NULL;
  }
  return out;
}

bool png_out_row(struct png_out *out, uint8_t *rgb) {
  if (setjmp(png_jmpbuf(out->png)))
    return false;
  png_write_row(out->png, rgb);
  return true;
}

static bool finish(png_structp png) {
  if (setjmp(png_jmpbuf(png)))
    return false;
  png_write_end(png, NULL);
  return true;
}

bool png_out_end(struct png_out *out, bool ok) {
  if (!out)
    return false;
  ok = ok && out->png && finish(out->png);
  if (out->png)
    png_destroy_write_struct(&out->png, &out->info);
  if (real_close(out->fd) != 0)
    ok = false;
  free(out);
  return ok;
}

void png_out_check_folder(const char *dir) {
  if (mkdir(dir, 0755) != 0 && errno != EEXIST)
    give_up("cannot make the PNG folder", dir);
  // A file made there and removed at once: access() says yes to root
  // anywhere, and to anyone on a file system such as /sys that makes no
  // files.
  char probe[4096];
  int fd = -1;
  if (snprintf(probe, sizeof probe, "%s/.virtual-fb-XXXXXX", dir) >=
      (int)sizeof probe)
    errno = ENAMETOOLONG;
  else
    fd = mkostemp(probe, O_CLOEXEC);
  if (fd < 0)
    give_up("cannot write in the PNG folder", dir);
  real_close(fd);
  unlink(probe);
}
