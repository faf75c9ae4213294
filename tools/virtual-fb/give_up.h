// SPDX-License-Identifier: MIT
// The end of a process whose stand-in cannot do what its settings ask.
#pragma once

#include "settings.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

// "virtual-fb: WHAT PATH: the error of errno", and exit status 2.
static inline _Noreturn void give_up(const char *what, const char *path) {
  fprintf(stderr, "virtual-fb: %s %s: %s\n", what, path, strerror(errno));
  _exit(VIRTUAL_FB_EXIT_BAD_SETTING);
}
