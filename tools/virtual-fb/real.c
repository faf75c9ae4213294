// SPDX-License-Identifier: MIT
#include "real.h"

#include <dlfcn.h>
#include <stdbool.h>

// One pointer for each function, named real_ plus the exact symbol name, because LOOK_UP here and
// the entry point macros in preload.c paste the two together. All are NULL until real_look_up has
// run, so it must come before any call through them.
int (*real_open)(const char *, int, ...);
int (*real_open64)(const char *, int, ...);
int (*real_openat)(int, const char *, int, ...);
int (*real_openat64)(int, const char *, int, ...);
int (*real___open_2)(const char *, int);
int (*real___open64_2)(const char *, int);
int (*real___openat_2)(int, const char *, int);
int (*real___openat64_2)(int, const char *, int);
int (*real_ioctl)(int, unsigned long, ...);
// The variants for 64-bit time are defined on every platform, but preload.c calls them only where
// __TIMESIZE is 32.
int (*real___ioctl_time64)(int, unsigned long, ...);
void *(*real_mmap)(void *, size_t, int, int, int, off_t);
void *(*real_mmap64)(void *, size_t, int, int, int, off64_t);
int (*real_munmap)(void *, size_t);
int (*real_close)(int);
int (*real_fclose)(FILE *);
int (*real_close_range)(unsigned, unsigned, int);
void (*real_closefrom)(int);
int (*real_dup)(int);
int (*real_dup2)(int, int);
int (*real_dup3)(int, int, int);
int (*real_fcntl)(int, int, ...);
int (*real_fcntl64)(int, int, ...);
int (*real___fcntl_time64)(int, int, ...);
int (*real_usleep)(useconds_t);
int (*real_nanosleep)(const struct timespec *, struct timespec *);
int (*real_clock_nanosleep)(clockid_t, int, const struct timespec *,
                            struct timespec *);
int (*real___nanosleep64)(const struct timespec64 *, struct timespec64 *);
int (*real___clock_nanosleep_time64)(clockid_t, int, const struct timespec64 *,
                                     struct timespec64 *);
int (*real_clock_gettime)(clockid_t, struct timespec *);
int (*real___clock_gettime64)(clockid_t, struct timespec64 *);

#define LOOK_UP(name) (*(void **)&real_##name = dlsym(RTLD_NEXT, #name))

void real_look_up(void) {
  static bool done;
  if (done)
    return;
  // Set before the look-ups, so a call that comes back in here while they run returns at once
  // instead of starting them again.
  done = true;
  LOOK_UP(open);
  LOOK_UP(open64);
  LOOK_UP(openat);
  LOOK_UP(openat64);
  LOOK_UP(__open_2);
  LOOK_UP(__open64_2);
  LOOK_UP(__openat_2);
  LOOK_UP(__openat64_2);
  LOOK_UP(ioctl);
  LOOK_UP(__ioctl_time64);
  LOOK_UP(mmap);
  LOOK_UP(mmap64);
  LOOK_UP(munmap);
  LOOK_UP(close);
  LOOK_UP(fclose);
  LOOK_UP(close_range);
  LOOK_UP(closefrom);
  LOOK_UP(dup);
  LOOK_UP(dup2);
  LOOK_UP(dup3);
  LOOK_UP(fcntl);
  LOOK_UP(fcntl64);
  LOOK_UP(__fcntl_time64);
  LOOK_UP(usleep);
  LOOK_UP(nanosleep);
  LOOK_UP(clock_nanosleep);
  LOOK_UP(__nanosleep64);
  LOOK_UP(__clock_nanosleep_time64);
  LOOK_UP(clock_gettime);
#if __TIMESIZE == 32
  LOOK_UP(__clock_gettime64);
#endif
}
