// SPDX-License-Identifier: MIT
// How fb_pan_timing times a series of calls, given the call, the clock and
// the pause: the device and the time stay the tool's.
#pragma once

#include "verdict.h"

struct timed_calls {
  int (*call)(int i);         // the i-th call, from 0: -1 and errno if it fails
  double (*now_ms)();         // a monotonic clock, in milliseconds
  void (*pause)(unsigned us); // waits that long
};

// Times up to `count' calls, into s, back to back, or with a pause of
// pause_us before every other one (the first, the third, ...); each
// start the clock read before the call, each duration from it to the clock
// read after the call, each
// interval from one call's return to the next's. Stops at the first call
// that fails.
void time_calls(series &s, int count, const timed_calls &calls,
                unsigned pause_us);
