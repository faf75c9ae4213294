// SPDX-License-Identifier: MIT
// The stand-in's one start-up: the C library's functions looked up, the
// settings read, the records opened and the start logged. It runs when the
// library is loaded, or at an open that comes before (from another
// library's start-up code), which must know the device's path.
#pragma once

#include <stdbool.h>

void stand_in_ready(void);
// Whether it has started; the C library's functions are looked up either
// way. Every entry point but open passes a call before the start through:
// there is no device descriptor yet, and the C library itself may not be
// ready for the settings (AddressSanitizer's runtime maps memory before the
// environment is set up).
bool stand_in_started(void);
