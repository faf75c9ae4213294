// SPDX-License-Identifier: MIT
// The display drawn on a terminal (VIRTUAL_FB_TERMINAL): the visible
// rectangle in 24-bit colour half blocks, scaled to fit above the last line,
// and the status line there, "buffer 1 (of 0 to 2)   yoffset 480   00:03
// elapsed   Ctrl-C stops". Drawn again whole when SIGWINCH asks (a resize,
// or scripts/demo after a stop). On a file or pipe, the status line alone,
// without "Ctrl-C stops", once a pan.
#pragma once

#include "picture.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/ioctl.h> // struct winsize

// Opens path ("-": standard output, shared as it is) and asks for SIGWINCH,
// or ends the process (status 2).
void terminal_open(const char *path);
// Whether there is a terminal to draw on.
bool terminal_active(void);

// The status line's fields: the buffer shown, counted from 0, and the last,
// the offset, and the time.
void terminal_status(const struct fb_var_screeninfo *var, int64_t seconds,
                     char *out, size_t size);
// Draws the status line, and the picture too when picture is true or a
// redraw was asked for, which it then takes.
void terminal_show(const struct display_view *view, int64_t seconds,
                   bool picture);
// The display that terminal_show_status draws: view, which its owner keeps
// up to date.
void terminal_follow(const struct display_view *view);
// terminal_show of the display followed, the picture only where a redraw
// was asked for: what a pause does every second.
void terminal_show_status(int64_t seconds);
// Whether SIGWINCH asked for a redraw since the last terminal_show.
bool terminal_redraw_asked(void);

// Draws the visible rectangle on fd, of the size given, with status on the
// last line; with no size (fd is no terminal) only the status is written,
// as a line, and only when picture is true.
void terminal_draw(const struct display_view *view, int fd,
                   const struct winsize *size, const char *status,
                   bool picture);
