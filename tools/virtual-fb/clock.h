// SPDX-License-Identifier: MIT
// The stand-in's clocks: the monotonic clock from the stand-in's start, or
// on the fake clock the pauses it skipped and nothing else (no real time
// passes into it); the program's time, which the program's clocks read; and
// the arithmetic of pauses (their length, what is waited at
// VIRTUAL_FB_SPEED, what is left of one a signal ends). Every sum saturates
// at INT64_MAX nanoseconds, some 292 years, longer than any process waits.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <time.h>

#define NS_PER_S 1000000000

// A time or a length in seconds and nanoseconds (0 to NS_PER_S - 1), of
// either width of timespec.
struct timespan {
  int64_t sec, nsec;
};

// Starts the clock now; fake: pauses are skipped and added to the clock.
void clock_start(bool fake, double speed);
// Nanoseconds on the stand-in's clock since clock_start: real ones, or on
// the fake clock the pauses skipped. The log's and the terminal's clock.
int64_t clock_ns(void);
// Real nanoseconds since clock_start, whatever the clock: what real waits
// are measured on.
int64_t clock_real_ns(void);
// What the stand-in waits of a pause of ns: nothing on the fake clock.
int64_t clock_wait_ns(int64_t ns);
// On the fake clock, skips a pause of ns: the clock moves on by it. Returns
// whether it did.
bool clock_skip(int64_t ns);
// Of a pause of ns that a signal ended after real_ns of real time on the
// stand-in's clock, what has passed in the program's time (sped up), at
// most ns.
int64_t clock_passed_ns(int64_t real_ns, int64_t ns);
// Nanoseconds from now until time at_ns on clock (one clock_name knows), as
// the program reads that clock (clock_program_reading).
int64_t clock_until_ns(clockid_t clock, int64_t at_ns);

// The program's time: nanoseconds since clock_start as the program's pauses
// pass, sped up (or slowed down) VIRTUAL_FB_SPEED times; on the fake clock,
// the pauses skipped. The vertical blanks come on this clock.
int64_t clock_program_ns(void);
// What the program reads on clock: on the fake clock or at a speed other
// than 1, and on a clock that clock_name knows, that clock's reading at
// clock_start moved on by the program's time, into *out (returns true);
// else false, and the C library's reading is the program's.
bool clock_program_reading(clockid_t clock, struct timespan *out);
// Waits, without end by a signal, until at_ns on the program's clock: on
// the fake clock, skips there at once.
void clock_wait_until(int64_t at_ns);
// "CLOCK_MONOTONIC", ...; NULL for a clock that the stand-in leaves to the
// C library (the processor-time clocks).
const char *clock_name(clockid_t clock);

// The pure arithmetic under the above, for any inputs of its kind.
// a + b for a, b >= 0, at most INT64_MAX.
int64_t clock_sum(int64_t a, int64_t b);
// sec seconds and nsec nanoseconds (both >= 0) in nanoseconds.
int64_t clock_pause_ns(int64_t sec, int64_t nsec);
// The stand-in's clock: elapsed monotonic nanoseconds, or on the fake clock
// the skipped ones alone.
int64_t clock_time(bool fake, int64_t elapsed, int64_t skipped);
// ns shortened speed times; a wait past INT64_MAX is INT64_MAX.
int64_t clock_scaled_wait(int64_t ns, double speed);
// real_ns of real time sped up speed times, at most ns.
int64_t clock_scaled_passed(int64_t real_ns, double speed, int64_t ns);
// What is left of a pause of sec seconds and nsec nanoseconds after elapsed
// nanoseconds, as the kernel gives it back; 0 when none is.
void clock_left(int64_t sec, int64_t nsec, int64_t elapsed, int64_t *left_sec,
                int64_t *left_nsec);
// From now_ns until at_ns, 0 when that is past.
int64_t clock_until(int64_t at_ns, int64_t now_ns);
// The program's time after elapsed real nanoseconds at speed, at most
// INT64_MAX; on the fake clock the skipped ones alone.
int64_t clock_program_time(bool fake, int64_t elapsed, double speed,
                           int64_t skipped);
// sec seconds and nsec nanoseconds (0 <= nsec < 1 s) moved on by ahead
// nanoseconds (>= 0), into *out_sec and *out_nsec.
void clock_moved(int64_t sec, int64_t nsec, int64_t ahead, int64_t *out_sec,
                 int64_t *out_nsec);
