// SPDX-License-Identifier: MIT
#include "terminal.h"

#include "fd_table.h"
#include "give_up.h"
#include "real.h"
#include "write_all.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Shows the display's state on a terminal, or as plain status lines on a file or pipe.
// terminal_open sets the descriptor that terminal_show writes to; until then terminal_show does
// nothing. terminal_show builds the status and finds the window's size, and terminal_draw gathers
// picture and status in one growing buffer before writing it out. The SIGWINCH handler only raises
// a flag, which the next terminal_show turns into a full redraw.
static int terminal_fd = -1;
static const struct display_view *followed;
static volatile sig_atomic_t redraw_asked;

static void ask_for_redraw(int signal_number) {
  (void)signal_number;
  redraw_asked = 1;
}

void terminal_open(const char *path) {
  if (!strcmp(path, "-")) {
    // A copy of descriptor 1, numbered OWN_FD_BASE or above, stays open even if the program closes
    // or redirects its own standard output.
    terminal_fd = real_fcntl(1, F_DUPFD_CLOEXEC, OWN_FD_BASE);
    fd_keep_own(terminal_fd);
  } else {
    terminal_fd = fd_take_own(
        real_open(path, O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC));
  }
  if (terminal_fd < 0)
    give_up("cannot open the terminal", path);
  // SA_RESTART keeps the program's own calls uninterrupted; a pause that
  // SIGWINCH interrupts goes on.
  struct sigaction redraw = {.sa_handler = ask_for_redraw,
                             .sa_flags = SA_RESTART};
  sigemptyset(&redraw.sa_mask);
  sigaction(SIGWINCH, &redraw, NULL);
}

bool terminal_active(void) { return terminal_fd >= 0; }

bool terminal_redraw_asked(void) { return redraw_asked; }

// Only the pointer is kept, so view must outlive every later terminal_show_status.
void terminal_follow(const struct display_view *view) { followed = view; }

void terminal_show_status(int64_t seconds) {
  if (followed)
    terminal_show(followed, seconds, false);
}

void terminal_status(const struct fb_var_screeninfo *var, int64_t seconds,
                     char *out, size_t size) {
  const uint32_t yres = var->yres;
  // Buffers counted from 0, as the program and its README count them.
  const uint32_t buffers = yres ? var->yres_virtual / yres : 0;
  // With yres 480, yres_virtual 1440 and yoffset 480 this gives buffer 1 of 0 to 2. A yres of 0
  // gives buffer 0 of 0 to 0 rather than a division by zero. Minutes are not folded into hours:
  // 3600 s reads 60:00.
  snprintf(out, size,
           "buffer %u (of 0 to %u)   yoffset %u   %02lld:%02lld elapsed",
           yres ? var->yoffset / yres : 0, buffers ? buffers - 1 : 0,
           var->yoffset, (long long)(seconds / 60), (long long)(seconds % 60));
}

void terminal_show(const struct display_view *view, int64_t seconds,
                   bool picture) {
  if (terminal_fd < 0)
    return;
  // isatty and the ioctl set errno when the output is no terminal, and the program must not see
  // that after its own call.
  const int saved_errno = errno;
  picture = picture || redraw_asked;
  // Cleared before the drawing, so a SIGWINCH that arrives while the picture is being written asks
  // for another redraw.
  redraw_asked = 0;
  char status[160];
  terminal_status(view->var, seconds, status, sizeof status);
  struct winsize size;
  const bool terminal =
      isatty(terminal_fd) && real_ioctl(terminal_fd, TIOCGWINSZ, &size) == 0;
  terminal_draw(view, terminal_fd, terminal ? &size : NULL, status, picture);
  errno = saved_errno;
}

// Text to be written to the terminal, grown as needed.
struct text {
  char *data;
  size_t length, capacity;
};

// Doubles the capacity from 64 KiB until the text fits: 70000 bytes take 131072. When memory runs
// out, this piece is dropped and the text gathered so far stays valid.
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

// The picture, each character cell two pixels one above the other: the
// upper half block in the foreground colour over the background colour.
static void append_picture(struct text *t, const struct display_view *view,
                           struct winsize size) {
  const struct fb_var_screeninfo *var = view->var;
  // A cell is one pixel wide and two high, and the last row is left for the status. For 640 x 480
  // in 100 columns and 31 rows, across is 0.15625 and down 0.125; the smaller wins, giving 80 x 60
  // pixels, 30 rows of cells and a margin of 10.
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
  char code[64];
  append_text(t, "\033[H");
  // If either buffer could not be allocated, no rows are drawn. Rounding up gives an odd height a
  // last cell with only its upper half.
  for (uint32_t cell = 0; raw && rows && cell < (height + 1) / 2; cell++) {
    uint8_t *top = rows, *bottom = rows + (size_t)var->xres * 3;
    const uint32_t y0 = (uint32_t)((2.0 * cell) / height * var->yres);
    const uint32_t y1 = (uint32_t)((2.0 * cell + 1) / height * var->yres);
    picture_decode_row(view, var->yoffset + y0, raw, top);
    const bool has_bottom = 2 * cell + 1 < height;
    if (has_bottom)
      picture_decode_row(view, var->yoffset + y1, raw, bottom);
    append_text(t, "\033[0m");
    for (uint32_t i = 0; i < margin; i++)
      append(t, " ", 1);
    // No packed colour is negative, so the first cell of a row sends its colours again after the
    // reset above. After that a code is sent only when a colour changes.
    int last_top = -1, last_bottom = -1;
    for (uint32_t c = 0; c < width; c++) {
      const uint32_t x = (uint32_t)((double)c / width * var->xres);
      const uint8_t *a = top + 3 * x, *b = bottom + 3 * x;
      const int top_color = a[0] << 16 | a[1] << 8 | a[2];
      if (top_color != last_top) {
        snprintf(code, sizeof code, "\033[38;2;%d;%d;%dm", a[0], a[1], a[2]);
        append_text(t, code);
        last_top = top_color;
      }
      if (has_bottom) {
        const int bottom_color = b[0] << 16 | b[1] << 8 | b[2];
        if (bottom_color != last_bottom) {
          snprintf(code, sizeof code, "\033[48;2;%d;%d;%dm", b[0], b[1], b[2]);
          append_text(t, code);
          last_bottom = bottom_color;
        }
      }
      append_text(t, "\xe2\x96\x80"); // upper half block
    }
    // The reset comes before the erase, so the rest of the row is cleared in the default
    // background and not in the last pixel's colour.
    append_text(t, "\033[0m\033[K\r\n");
  }
  append_text(t, "\033[J");
  free(raw);
  free(rows);
}

void terminal_draw(const struct display_view *view, int fd,
                   const struct winsize *size, const char *status,
                   bool picture) {
  // The picture needs at least one row above the status line, so a smaller window is treated like
  // a file.
  if (!size || size->ws_row < 2 || size->ws_col < 1) {
    char line[256];
    snprintf(line, sizeof line, "%s\n", status);
    if (picture)
      write_all(fd, line, strlen(line));
    return;
  }
  struct text t = {NULL, 0, 0};
  const struct fb_var_screeninfo *var = view->var;
  if (picture && picture_decodable(var) && var->xres > 0 && var->yres > 0)
    append_picture(&t, view, *size);
  char code[64];
  snprintf(code, sizeof code, "\033[%d;1H\033[0m\033[2K", size->ws_row);
  append_text(&t, code);
  char line[256];
  snprintf(line, sizeof line, "%s   Ctrl-C stops", status);
  // Cut to the window's width, since a line that wrapped in the last row would scroll the picture
  // up. The escape codes are appended separately and do not count.
  append(&t, line, fitting_length(line, size->ws_col));
  if (t.data)
    write_all(fd, t.data, t.length);
  free(t.data);
}
