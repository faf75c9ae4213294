// SPDX-License-Identifier: MIT
#include "pauses.h"

#include "clock.h"
#include "device.h"
#include "log.h"
#include "real.h"
#include "terminal.h"

#include <errno.h>
#include <stdbool.h>
#include <time.h>

static int wait_for(int64_t ns, int64_t *elapsed) {
  const int64_t start = clock_ns();
  const int64_t end = clock_sum(start, clock_wait_ns(ns));
  for (;;) {
    const int64_t now = clock_ns();
    int64_t left = end - now;
    if (left <= 0)
      return 0;
    if (terminal_active() && left > NS_PER_S)
      left = NS_PER_S - now % NS_PER_S;
    // A day at a time: the seconds fit a 32-bit time_t.
    if (left > 86400 * (int64_t)NS_PER_S)
      left = 86400 * (int64_t)NS_PER_S;
    struct timespec slice = {(time_t)(left / NS_PER_S),
                             (long)(left % NS_PER_S)};
    // SIGWINCH, the stand-in's own, only asks for a redraw: the pause goes on.
    if (real_nanosleep(&slice, NULL) != 0 &&
        !(errno == EINTR && terminal_redraw_asked())) {
      *elapsed = clock_passed_ns(clock_ns() - start, ns);
      return -1;
    }
    device_show_status(false);
  }
}

int pauses_sleep(const char *asked, int64_t ns, int64_t *elapsed) {
  log_line("call=%s pause_us=%lld", asked,
           (long long)(clock_wait_ns(ns) / 1000));
  device_check_pan_limit();
  if (clock_skip(ns))
    return 0;
  return wait_for(ns, elapsed);
}
