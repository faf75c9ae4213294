// SPDX-License-Identifier: MIT
#include "clock.h"

#include "real.h"

// The clocks the program's time replaces, and what each read at the start.
static const struct {
  clockid_t id;
  const char *name;
} clocks[] = {
    {CLOCK_REALTIME, "CLOCK_REALTIME"},
    {CLOCK_MONOTONIC, "CLOCK_MONOTONIC"},
    {CLOCK_BOOTTIME, "CLOCK_BOOTTIME"},
    {CLOCK_TAI, "CLOCK_TAI"},
};
#define CLOCKS (sizeof clocks / sizeof clocks[0])

// clock_start sets all the state below; until then start_time and the started readings are zero
// and the speed is 1.
static bool fake_clock;
static double speed = 1.0;
static struct timespec start_time;
static struct timespan started[CLOCKS]; // each clock at the start
static int64_t skipped_ns;              // pauses skipped by the fake clock

int64_t clock_sum(int64_t a, int64_t b) {
  // Compares against INT64_MAX - b because a + b itself could overflow, which is undefined for
  // signed integers.
  return a > INT64_MAX - b ? INT64_MAX : a + b;
}

int64_t clock_pause_ns(int64_t sec, int64_t nsec) {
  // Dividing the limit keeps the test itself from overflowing: with nsec 0, 9223372036 s still
  // fits and 9223372037 s saturates.
  return sec > (INT64_MAX - nsec) / NS_PER_S ? INT64_MAX
                                             : sec * NS_PER_S + nsec;
}

int64_t clock_time(bool fake, int64_t elapsed, int64_t skipped) {
  return fake ? skipped : elapsed;
}

int64_t clock_scaled_wait(int64_t ns, double by) {
  const double wait = (double)ns / by;
  // Converting a double beyond the range of int64_t is undefined, so anything from 9.2e18, just
  // under INT64_MAX, saturates first. 10 s at speed 4 gives 2.5 s.
  return wait >= 9.2e18 ? INT64_MAX : (int64_t)wait;
}

int64_t clock_scaled_passed(int64_t real_ns, double by, int64_t ns) {
  const double passed = (double)real_ns * by;
  // 2 s of real time at speed 3 are 6 s, so a pause of 5 s counts as passed in full, 5 s.
  return passed < (double)ns ? (int64_t)passed : ns;
}

void clock_left(int64_t sec, int64_t nsec, int64_t elapsed, int64_t *left_sec,
                int64_t *left_nsec) {
  int64_t s = sec - elapsed / NS_PER_S;
  int64_t n = nsec - elapsed % NS_PER_S;
  // Borrows a second: 5.2 s less 1.5 s gives s = 4 and n = -300000000, which becomes 3 s and
  // 700000000 ns.
  if (n < 0) {
    n += NS_PER_S;
    s--;
  }
  // After the borrow n is never negative, so the sign of s alone tells that the pause is over: 1 s
  // less 1.5 s gives s = -1.
  if (s < 0)
    s = n = 0;
  *left_sec = s;
  *left_nsec = n;
}

int64_t clock_until(int64_t at_ns, int64_t now_ns) {
  return at_ns > now_ns ? at_ns - now_ns : 0;
}

int64_t clock_program_time(bool fake, int64_t elapsed, double by,
                           int64_t skipped) {
  // The speed plays no part here: a skipped pause counts at its full length.
  if (fake)
    return skipped;
  const double sped_up = (double)elapsed * by;
  return sped_up >= 9.2e18 ? INT64_MAX : (int64_t)sped_up;
}

void clock_moved(int64_t sec, int64_t nsec, int64_t ahead, int64_t *out_sec,
                 int64_t *out_nsec) {
  int64_t s = sec + ahead / NS_PER_S;
  int64_t n = nsec + ahead % NS_PER_S;
  // Both parts are under a second, so one carry is enough: 10.8 s moved on by 1.5 s gives 11 s and
  // 1300000000 ns, then 12 s and 300000000 ns.
  if (n >= NS_PER_S) {
    n -= NS_PER_S;
    s++;
  }
  *out_sec = s;
  *out_nsec = n;
}

static int clock_index(clockid_t clock) {
  for (size_t i = 0; i < CLOCKS; i++)
    if (clocks[i].id == clock)
      return (int)i;
  return -1;
}

const char *clock_name(clockid_t clock) {
  const int i = clock_index(clock);
  return i < 0 ? NULL : clocks[i].name;
}

// What the C library's clock reads, with 64-bit seconds where time_t has
// 32; false if it cannot be read.
static bool real_reading(clockid_t clock, struct timespan *out) {
  if (real___clock_gettime64) {
    struct timespec64 now;
    if (real___clock_gettime64(clock, &now) != 0)
      return false;
    *out = (struct timespan){now.tv_sec, now.tv_nsec};
  } else {
    struct timespec now;
    if (real_clock_gettime(clock, &now) != 0)
      return false;
    *out = (struct timespan){(int64_t)now.tv_sec, now.tv_nsec};
  }
  return true;
}

// A clock that cannot be read starts from 0, so its later readings are the program's time alone.
void clock_start(bool fake, double by) {
  fake_clock = fake;
  speed = by;
  skipped_ns = 0;
  real_clock_gettime(CLOCK_MONOTONIC, &start_time);
  for (size_t i = 0; i < CLOCKS; i++)
    if (!real_reading(clocks[i].id, &started[i]))
      started[i] = (struct timespan){0, 0};
}

static int64_t elapsed_ns(void) {
  struct timespec now;
  real_clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanosecond difference may be negative and still add up: from 1.9 s to 3.1 s is 2 s less
  // 0.8 s, 1.2 s.
  return (int64_t)(now.tv_sec - start_time.tv_sec) * NS_PER_S +
         (now.tv_nsec - start_time.tv_nsec);
}

int64_t clock_real_ns(void) { return elapsed_ns(); }

int64_t clock_ns(void) {
  return clock_time(fake_clock, fake_clock ? 0 : elapsed_ns(), skipped_ns);
}

int64_t clock_program_ns(void) {
  return clock_program_time(fake_clock, fake_clock ? 0 : elapsed_ns(), speed,
                            skipped_ns);
}

bool clock_program_reading(clockid_t clock, struct timespan *out) {
  const int i = clock_index(clock);
  if (i < 0 || !(fake_clock || speed != 1.0))
    return false;
  // Every clock moves on by the same monotonic length, so a change to the system's CLOCK_REALTIME
  // after the start does not show in it.
  clock_moved(started[i].sec, started[i].nsec, clock_program_ns(), &out->sec,
              &out->nsec);
  return true;
}

void clock_wait_until(int64_t at_ns) {
  // What is left is computed afresh each round, so a sleep cut short by a signal, by the day's
  // limit or by rounding down is simply continued.
  for (;;) {
    const int64_t left = at_ns - clock_program_ns();
    if (left <= 0)
      return;
    // Adding exactly what is left puts the fake clock on at_ns, so no second round is needed.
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

int64_t clock_until_ns(clockid_t clock, int64_t at_ns) {
  struct timespan now;
  // The real reading serves where the program's time runs as the real one does, or for a clock
  // outside the table; if that fails too, there is nothing to wait for.
  if (!clock_program_reading(clock, &now) && !real_reading(clock, &now))
    return 0;
  // clock_pause_ns takes no negative seconds, so a reading before the clock's zero counts as 0.
  return clock_until(at_ns,
                     now.sec < 0 ? 0 : clock_pause_ns(now.sec, now.nsec));
}
