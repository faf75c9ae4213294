// SPDX-License-Identifier: MIT
// The C library's own functions behind the stand-in's entry points, looked
// up once (real_look_up) with dlsym(RTLD_NEXT, ...). Everything in the
// stand-in that needs one of these calls it here, never through the
// interposed name, which would come back into the stand-in.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

// The 64-bit time timespec of 32-bit programs built with 64-bit time.
struct timespec64 {
  int64_t tv_sec;
  int32_t tv_nsec;
  int32_t padding;
};

extern int (*real_open)(const char *, int, ...);
extern int (*real_open64)(const char *, int, ...);
extern int (*real_openat)(int, const char *, int, ...);
extern int (*real_openat64)(int, const char *, int, ...);
extern int (*real___open_2)(const char *, int);
extern int (*real___open64_2)(const char *, int);
extern int (*real___openat_2)(int, const char *, int);
extern int (*real___openat64_2)(int, const char *, int);
extern int (*real_ioctl)(int, unsigned long, ...);
extern int (*real___ioctl_time64)(int, unsigned long, ...);
extern void *(*real_mmap)(void *, size_t, int, int, int, off_t);
extern void *(*real_mmap64)(void *, size_t, int, int, int, off64_t);
extern int (*real_munmap)(void *, size_t);
extern int (*real_close)(int);
extern int (*real_fclose)(FILE *);
extern int (*real_close_range)(unsigned, unsigned, int);
extern void (*real_closefrom)(int);
extern int (*real_dup)(int);
extern int (*real_dup2)(int, int);
extern int (*real_dup3)(int, int, int);
extern int (*real_fcntl)(int, int, ...);
extern int (*real_fcntl64)(int, int, ...);
extern int (*real___fcntl_time64)(int, int, ...);
extern int (*real_usleep)(useconds_t);
extern int (*real_nanosleep)(const struct timespec *, struct timespec *);
extern int (*real_clock_nanosleep)(clockid_t, int, const struct timespec *,
                                   struct timespec *);
extern int (*real___nanosleep64)(const struct timespec64 *,
                                 struct timespec64 *);
extern int (*real___clock_nanosleep_time64)(clockid_t, int,
                                            const struct timespec64 *,
                                            struct timespec64 *);
extern int (*real_clock_gettime)(clockid_t, struct timespec *);
// NULL where time_t is 64 bits wide already.
extern int (*real___clock_gettime64)(clockid_t, struct timespec64 *);

// Looks every one up; the later calls do nothing.
void real_look_up(void);
