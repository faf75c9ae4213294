// SPDX-License-Identifier: MIT
#include "pauses.h"

#include "faults.h"
#include "log.h"
#include "real.h"
#include "terminal.h"

#include <errno.h>
#include <stdbool.h>
#include <stdio.h>

static int wait_for(int64_t ns, int64_t *elapsed) {
  const int64_t start = clock_real_ns();
  const int64_t end = clock_sum(start, clock_wait_ns(ns));
  for (;;) {
    const int64_t now = clock_real_ns();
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
      *elapsed = clock_passed_ns(clock_real_ns() - start, ns);
      return -1;
    }
    terminal_show_status(clock_ns() / NS_PER_S);
  }
}

// A pause of ns asked for as asked ("usleep usec=3000000"): logged, then
// waited for, unless the pan limit ends the process first. While drawing on
// a terminal the status line is brought up to date every second, and the
// whole picture when a redraw was asked for. Returns 0 at the pause's end,
// or -1 with errno EINTR when a signal ends it early, and then the part of
// it that has passed in *elapsed, in the program's time.
static int pause_for(const char *asked, int64_t ns, int64_t *elapsed) {
  log_line("call=%s pause_us=%lld", asked,
           (long long)(clock_wait_ns(ns) / 1000));
  faults_check_pan_limit();
  if (clock_skip(ns))
    return 0;
  return wait_for(ns, elapsed);
}

static bool out_of_range(struct timespan t) {
  return t.nsec < 0 || t.nsec >= NS_PER_S || t.sec < 0;
}

// What is left of a pause of asked after elapsed nanoseconds of it.
static struct timespan left_of(struct timespan asked, int64_t elapsed) {
  struct timespan left;
  clock_left(asked.sec, asked.nsec, elapsed, &left.sec, &left.nsec);
  return left;
}

int pauses_usleep(uint64_t usec) {
  char asked[48];
  snprintf(asked, sizeof asked, "usleep usec=%llu", (unsigned long long)usec);
  int64_t elapsed;
  return pause_for(asked, (int64_t)usec * 1000, &elapsed);
}

int pauses_nanosleep(const char *entry, struct timespan asked,
                     struct timespan *left) {
  left->sec = -1;
  if (out_of_range(asked)) {
    errno = EINVAL;
    return -1;
  }
  char text[80];
  snprintf(text, sizeof text, "%s sec=%lld nsec=%lld", entry,
           (long long)asked.sec, (long long)asked.nsec);
  int64_t elapsed;
  const int result =
      pause_for(text, clock_pause_ns(asked.sec, asked.nsec), &elapsed);
  if (result != 0)
    *left = left_of(asked, elapsed);
  return result;
}

int pauses_clock_nanosleep(const char *entry, clockid_t clock, int flags,
                           struct timespan asked, struct timespan *left) {
  left->sec = -1;
  if (out_of_range(asked))
    return EINVAL;
  const bool until = flags & TIMER_ABSTIME;
  int64_t ns = clock_pause_ns(asked.sec, asked.nsec);
  if (until)
    ns = clock_until_ns(clock, ns);
  const int saved_errno = errno;
  char text[128];
  snprintf(text, sizeof text, "%s clock=%s flags=%s sec=%lld nsec=%lld", entry,
           clock_name(clock), until ? "TIMER_ABSTIME" : "0",
           (long long)asked.sec, (long long)asked.nsec);
  int64_t elapsed;
  int error = 0;
  if (pause_for(text, ns, &elapsed) != 0) {
    error = errno;
    if (!until)
      *left = left_of(asked, elapsed);
  }
  errno = saved_errno;
  return error;
}
