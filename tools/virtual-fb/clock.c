// SPDX-License-Identifier: MIT
#include "clock.h"

#include "real.h"

static bool fake_clock;
static double speed = 1.0;
static struct timespec start_time;
static int64_t skipped_ns; // pauses skipped by the fake clock

int64_t clock_sum(int64_t a, int64_t b) {
  return a > INT64_MAX - b ? INT64_MAX : a + b;
}

int64_t clock_pause_ns(int64_t sec, int64_t nsec) {
  return sec > (INT64_MAX - nsec) / NS_PER_S ? INT64_MAX
                                             : sec * NS_PER_S + nsec;
}

int64_t clock_time(int64_t elapsed, int64_t skipped) {
  return clock_sum(elapsed, skipped);
}

int64_t clock_scaled_wait(int64_t ns, double by) {
  const double wait = (double)ns / by;
  return wait >= 9.2e18 ? INT64_MAX : (int64_t)wait;
}

int64_t clock_scaled_passed(int64_t real_ns, double by, int64_t ns) {
  const double passed = (double)real_ns * by;
  return passed < (double)ns ? (int64_t)passed : ns;
}

void clock_left(int64_t sec, int64_t nsec, int64_t elapsed, int64_t *left_sec,
                int64_t *left_nsec) {
  int64_t s = sec - elapsed / NS_PER_S;
  int64_t n = nsec - elapsed % NS_PER_S;
  if (n < 0) {
    n += NS_PER_S;
    s--;
  }
  if (s < 0)
    s = n = 0;
  *left_sec = s;
  *left_nsec = n;
}

int64_t clock_until(int64_t at_ns, int64_t now_ns) {
  return at_ns > now_ns ? at_ns - now_ns : 0;
}

int64_t clock_program_time(int64_t elapsed, double by, int64_t skipped) {
  const double sped_up = (double)elapsed * by;
  return clock_sum(sped_up >= 9.2e18 ? INT64_MAX : (int64_t)sped_up, skipped);
}

void clock_moved(int64_t sec, int64_t nsec, int64_t ahead, int64_t *out_sec,
                 int64_t *out_nsec) {
  int64_t s = sec + ahead / NS_PER_S;
  int64_t n = nsec + ahead % NS_PER_S;
  if (n >= NS_PER_S) {
    n -= NS_PER_S;
    s++;
  }
  *out_sec = s;
  *out_nsec = n;
}

void clock_start(bool fake, double by) {
  fake_clock = fake;
  speed = by;
  skipped_ns = 0;
  real_clock_gettime(CLOCK_MONOTONIC, &start_time);
}

static int64_t elapsed_ns(void) {
  struct timespec now;
  real_clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)(now.tv_sec - start_time.tv_sec) * NS_PER_S +
         (now.tv_nsec - start_time.tv_nsec);
}

int64_t clock_ns(void) { return clock_time(elapsed_ns(), skipped_ns); }

int64_t clock_program_ns(void) {
  return clock_program_time(elapsed_ns(), speed, skipped_ns);
}

bool clock_shifted(void) { return fake_clock || speed != 1.0; }

// What the program's time is ahead of the real one.
static int64_t program_ahead_ns(void) {
  const int64_t elapsed = elapsed_ns();
  const int64_t ahead =
      clock_program_time(elapsed, speed, skipped_ns) - elapsed;
  return ahead > 0 ? ahead : 0;
}

void clock_shift(int64_t *sec, int64_t *nsec) {
  if (clock_shifted())
    clock_moved(*sec, *nsec, program_ahead_ns(), sec, nsec);
}

void clock_wait_until(int64_t at_ns) {
  for (;;) {
    const int64_t left = at_ns - clock_program_ns();
    if (left <= 0)
      return;
    if (clock_skip(left))
      return;
    int64_t wait = clock_scaled_wait(left, speed);
    // A day at a time: the seconds fit a 32-bit time_t.
    if (wait > 86400 * (int64_t)NS_PER_S)
      wait = 86400 * (int64_t)NS_PER_S;
    const struct timespec slice = {(time_t)(wait / NS_PER_S),
                                   (long)(wait % NS_PER_S)};
    real_nanosleep(&slice, NULL);
  }
}

int64_t clock_wait_ns(int64_t ns) {
  return fake_clock ? 0 : clock_scaled_wait(ns, speed);
}

bool clock_skip(int64_t ns) {
  if (fake_clock)
    skipped_ns = clock_sum(skipped_ns, ns);
  return fake_clock;
}

int64_t clock_passed_ns(int64_t real_ns, int64_t ns) {
  return clock_scaled_passed(real_ns, speed, ns);
}

const char *clock_name(clockid_t clock) {
  switch (clock) {
  case CLOCK_REALTIME:
    return "CLOCK_REALTIME";
  case CLOCK_MONOTONIC:
    return "CLOCK_MONOTONIC";
  case CLOCK_BOOTTIME:
    return "CLOCK_BOOTTIME";
  case CLOCK_TAI:
    return "CLOCK_TAI";
  }
  return NULL;
}

// Nanoseconds on clock, read with 64-bit seconds where time_t has 32.
static int64_t clock_now_ns(clockid_t clock) {
  int64_t sec = -1, nsec = 0;
  if (real___clock_gettime64) {
    struct timespec64 now;
    if (real___clock_gettime64(clock, &now) == 0)
      sec = now.tv_sec, nsec = now.tv_nsec;
  } else {
    struct timespec now;
    if (real_clock_gettime(clock, &now) == 0)
      sec = (int64_t)now.tv_sec, nsec = now.tv_nsec;
  }
  if (sec < 0)
    return 0;
  clock_shift(&sec, &nsec);
  return clock_pause_ns(sec, nsec);
}

int64_t clock_until_ns(clockid_t clock, int64_t at_ns) {
  return clock_until(at_ns, clock_now_ns(clock));
}
