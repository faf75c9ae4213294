// SPDX-License-Identifier: MIT
// The stand-in's one start-up: the C library's functions looked up, the
// settings read, the records opened and the start logged. It runs when the
// library is loaded, or at the first entry point that comes before (from
// another library's start-up code), whichever is first.
#pragma once

void stand_in_ready(void);
