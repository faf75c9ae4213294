// SPDX-License-Identifier: MIT
// The stand-in's clock: the monotonic clock from the stand-in's start, plus,
// on the fake clock, the pauses it skipped; and the arithmetic of pauses
// (their length, what is waited at VIRTUAL_FB_SPEED, what is left of one a
// signal ends). Every sum saturates at INT64_MAX nanoseconds, some 292
// years, longer than any process waits.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <time.h>

#define NS_PER_S 1000000000

// Starts the clock now; fake: pauses are skipped and added to the clock.
void clock_start(bool fake, double speed);
// Nanoseconds on the stand-in's clock since clock_start.
int64_t clock_ns(void);
// What the stand-in waits of a pause of ns: nothing on the fake clock.
int64_t clock_wait_ns(int64_t ns);
// On the fake clock, skips a pause of ns: the clock moves on by it. Returns
// whether it did.
bool clock_skip(int64_t ns);
// Of a pause of ns that a signal ended after real_ns of real time on the
// stand-in's clock, what has passed in the program's time (sped up), at
// most ns.
int64_t clock_passed_ns(int64_t real_ns, int64_t ns);
// Nanoseconds from now until time at_ns on clock (one clock_name knows).
int64_t clock_until_ns(clockid_t clock, int64_t at_ns);
// "CLOCK_MONOTONIC", ...; NULL for a clock that the stand-in leaves to the
// C library (the processor-time clocks).
const char *clock_name(clockid_t clock);

// The pure arithmetic under the above, for any inputs of its kind.
// a + b for a, b >= 0, at most INT64_MAX.
int64_t clock_sum(int64_t a, int64_t b);
// sec seconds and nsec nanoseconds (both >= 0) in nanoseconds.
int64_t clock_pause_ns(int64_t sec, int64_t nsec);
// The stand-in's clock: elapsed monotonic nanoseconds plus skipped ones.
int64_t clock_time(int64_t elapsed, int64_t skipped);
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
