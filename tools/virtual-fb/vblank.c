// SPDX-License-Identifier: MIT
#include "vblank.h"

#include <errno.h>

int64_t vblank_next(int64_t now_ns, int64_t period_ns) {
  // Returning early also keeps a zero period out of the division below.
  if (period_ns <= 0 || now_ns < 0)
    return now_ns;
  const int64_t frames = now_ns / period_ns + 1;
  // Dividing the limit first detects a product that would overflow, which is undefined for signed
  // integers.
  return frames > INT64_MAX / period_ns ? INT64_MAX : frames * period_ns;
}

static int64_t after_timeout(int64_t now_ns) {
  return now_ns > INT64_MAX - VBLANK_TIMEOUT_NS ? INT64_MAX
                                                : now_ns + VBLANK_TIMEOUT_NS;
}

int64_t vblank_pan_returns(int64_t now_ns, int64_t period_ns,
                           enum vsync_wait wait) {
  // Tested before the period, so a pan waits out the timeout even on a display without a refresh
  // rate.
  if (wait == VSYNC_TIMEOUT)
    return after_timeout(now_ns);
  return vblank_next(now_ns, period_ns);
}

int vblank_wait(int64_t now_ns, int64_t period_ns, enum vsync_wait wait,
                int64_t *returns) {
  switch (wait) {
  case VSYNC_UNKNOWN:
    // *returns is left unwritten here, so callers must check the result first.
    return -ENOTTY;
  case VSYNC_BLANK:
    *returns = vblank_next(now_ns, period_ns);
    return 0;
  case VSYNC_TIMEOUT:
    *returns = after_timeout(now_ns);
    return 0;
  case VSYNC_AT_ONCE:
    break;
  }
  *returns = now_ns;
  return 0;
}

int64_t vblank_period_ns(double hertz) {
  // Adding 0.5 before the cast, which truncates, rounds to nearest: 16666666.67 becomes 16666667.
  return hertz > 0 ? (int64_t)(1e9 / hertz + 0.5) : 0;
}
