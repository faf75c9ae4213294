// SPDX-License-Identifier: MIT
// The program's pauses (usleep, nanosleep, clock_nanosleep), as the C
// library's calls take and answer them, waited as the settings say: the
// whole pause on the real clock, shortened by VIRTUAL_FB_SPEED, or none on
// the fake clock, which moves on by it. Each is logged when it starts, and
// the pan limit may end the process there.
#pragma once

#include "clock.h"

#include <stdint.h>
#include <time.h>

// usleep: 0, or -1 with errno EINTR when a signal ends it.
int pauses_usleep(uint64_t usec);
// nanosleep, as entry (its name in the log): 0; -1 with errno EINVAL for a
// length out of range; -1 with errno EINTR when a signal ends it, with what
// is left of it in *left (in the program's time, as the kernel gives it
// back), else left->sec -1.
int pauses_nanosleep(const char *entry, struct timespan asked,
                     struct timespan *left);
// clock_nanosleep on a clock that clock_name knows, as entry: returns 0,
// EINVAL or EINTR, and leaves errno as it was. A pause to a time
// (TIMER_ABSTIME) lasts until then on that clock as the program reads it;
// only a pause of a length ended by a signal sets *left, else left->sec is
// -1.
int pauses_clock_nanosleep(const char *entry, clockid_t clock, int flags,
                           struct timespan asked, struct timespan *left);
