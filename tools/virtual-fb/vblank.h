// SPDX-License-Identifier: MIT
// The display's vertical blank, as a driver's calls see it: when a pan
// (FBIOPAN_DISPLAY) and a wait for vsync (FBIO_WAITFORVSYNC) return, on the
// stand-in's clock as the program reads it. Pure functions of the time
// asked and the settings.
#pragma once

#include <stdint.h>

// What FBIO_WAITFORVSYNC does.
enum vsync_wait {
  VSYNC_UNKNOWN, // the driver does not know the request: ENOTTY
  VSYNC_BLANK,   // it returns at the next vertical blank
  VSYNC_AT_ONCE, // it returns 0 at once, as DRM's does without interrupts
  VSYNC_TIMEOUT, // the interrupt never comes: it and each pan end after
                 // the kernel's timeout
};

// DRM's wait for a vertical blank gives up after 100 ms.
#define VBLANK_TIMEOUT_NS 100000000

// The first vertical blank after now_ns of a display that starts a frame
// every period_ns (blanks at period_ns, 2 period_ns, ...); now_ns where
// period_ns is 0 (no refresh rate: no blank to wait for).
int64_t vblank_next(int64_t now_ns, int64_t period_ns);
// When a pan accepted at now_ns returns: at the next blank, where the
// display refreshes, at the timeout where the interrupt never comes, else
// at once.
int64_t vblank_pan_returns(int64_t now_ns, int64_t period_ns,
                           enum vsync_wait wait);
// FBIO_WAITFORVSYNC asked at now_ns: 0, and when it returns in *returns;
// -ENOTTY where the driver does not know it.
int vblank_wait(int64_t now_ns, int64_t period_ns, enum vsync_wait wait,
                int64_t *returns);
// The period of a refresh rate in hertz; 0 for none (0 Hz).
int64_t vblank_period_ns(double hertz);
