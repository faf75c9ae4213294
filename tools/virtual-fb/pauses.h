// SPDX-License-Identifier: MIT
// The program's pauses (usleep, nanosleep, clock_nanosleep), waited as the
// settings say: the whole pause on the real clock, shortened by
// VIRTUAL_FB_SPEED, or none on the fake clock, which moves on by it.
#pragma once

#include <stdint.h>

// A pause of ns asked for as asked ("usleep usec=3000000"): logged, then
// waited for, unless the pan limit ends the process first. While drawing on
// a terminal the status line is brought up to date every second, and the
// whole picture when a redraw was asked for. Returns 0 at the pause's end,
// or -1 with errno EINTR when a signal ends it early, and then the part of
// it that has passed in *elapsed, in the program's time.
int pauses_sleep(const char *asked, int64_t ns, int64_t *elapsed);
