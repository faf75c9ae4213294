// SPDX-License-Identifier: MIT
// Timing a series of calls (see measure.h).

#include "measure.h"

#include <cerrno>

// Makes the calls one at a time, each between two clock readings, and fills s as they return, so
// the records of calls before a failure stay valid.
void time_calls(series &s, int count, const timed_calls &calls,
                unsigned pause_us) {
  double last_return = 0;
  s.count = 0;
  s.error = 0;
  for (int i = 0; i < count && i < pan_count; i++) {
    // The pause lengthens the interval, not the duration.
    if (pause_us > 0 && i % 2 == 0)
      calls.pause(pause_us);
    const double start = calls.now_ms();
    const int ret = calls.call(i);
    const double end = calls.now_ms();
    if (ret < 0) {
      s.error = errno;
      return;
    }
    s.starts[i] = start;
    s.durations[i] = end - start;
    if (i > 0)
      s.intervals[i - 1] = end - last_return;
    last_return = end;
    s.count = i + 1;
  }
}
