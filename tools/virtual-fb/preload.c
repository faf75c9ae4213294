// SPDX-License-Identifier: MIT
// A stand-in framebuffer device, preloaded into a program with LD_PRELOAD:
// the C library's entry points that it interposes, and nothing else. These
// are the library's only exported symbols (it is built with
// -fvisibility=hidden); each hands a call on the device to the stand-in
// (device_calls.c, descriptors.c, pauses.c, clock.c) and passes every other
// call to the C library's own function (real.c) untouched. See README.md.

#include "clock.h"
#include "descriptors.h"
#include "device_calls.h"
#include "fd_table.h"
#include "mappings.h"
#include "pauses.h"
#include "real.h"
#include "start.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

// The C library's entry points come in pairs: a 32-bit program built for
// 64-bit time and file offsets (-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64, the
// default of Debian 13's armhf compiler) calls open64, __ioctl_time64, mmap64
// and __nanosleep64, one built for 32-bit time open, ioctl, mmap and
// nanosleep. The stand-in answers for both, so it is built for neither
// (CMakeLists.txt undefines the settings whatever the compiler's default):
// with them the headers would rename open to open64, ioctl to
// __ioctl_time64, ..., and each pair would be defined twice. The same goes
// for _FORTIFY_SOURCE, whose headers define open as a wrapper of their own.
#if (defined _FILE_OFFSET_BITS && _FILE_OFFSET_BITS == 64) ||                  \
    (defined _TIME_BITS && _TIME_BITS == 64) ||                                \
    (defined _FORTIFY_SOURCE && _FORTIFY_SOURCE > 0)
#error "undefine _FILE_OFFSET_BITS, _TIME_BITS and _FORTIFY_SOURCE"
#endif

#define ENTRY_POINT __attribute__((visibility("default")))

static mode_t mode_argument(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE
             ? (mode_t)va_arg(args, unsigned)
             : 0;
}

// The open entry points: with a directory or without, for 32-bit or 64-bit
// file offsets, and those of _FORTIFY_SOURCE builds, which take no mode.
// Each is NAME(PARAMETERS) from OPEN_ENTRY: the device when the path names
// it (relative to DIRFD), else the real NAME called with ARGUMENTS. The
// mode is read only where the entry point takes one (TAKES_MODE 1), and
// there only when the flags say it was passed.
#define OPEN_MODE_1                                                            \
  va_list args;                                                                \
  va_start(args, flags);                                                       \
  const mode_t mode = mode_argument(flags, args);                              \
  va_end(args)
#define OPEN_MODE_0 const mode_t mode = 0
#define OPEN_ENTRY(name, parameters, dirfd, takes_mode, arguments)             \
  ENTRY_POINT int name parameters {                                            \
    OPEN_MODE_##takes_mode;                                                    \
    stand_in_ready();                                                          \
    if (device_named(dirfd, path))                                             \
      return device_open(#name, flags, mode);                                  \
    return real_##name arguments;                                              \
  }

int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);

OPEN_ENTRY(open, (const char *path, int flags, ...), AT_FDCWD, 1,
           (path, flags, mode))
OPEN_ENTRY(open64, (const char *path, int flags, ...), AT_FDCWD, 1,
           (path, flags, mode))
OPEN_ENTRY(openat, (int dirfd, const char *path, int flags, ...), dirfd, 1,
           (dirfd, path, flags, mode))
OPEN_ENTRY(openat64, (int dirfd, const char *path, int flags, ...), dirfd, 1,
           (dirfd, path, flags, mode))
OPEN_ENTRY(__open_2, (const char *path, int flags), AT_FDCWD, 0, (path, flags))
OPEN_ENTRY(__open64_2, (const char *path, int flags), AT_FDCWD, 0,
           (path, flags))
OPEN_ENTRY(__openat_2, (int dirfd, const char *path, int flags), dirfd, 0,
           (dirfd, path, flags))
OPEN_ENTRY(__openat64_2, (int dirfd, const char *path, int flags), dirfd, 0,
           (dirfd, path, flags))

// ioctl, and __ioctl_time64, which 32-bit programs built for 64-bit time
// call in its place.
#define IOCTL_ENTRY(name)                                                      \
  ENTRY_POINT int name(int fd, unsigned long request, ...) {                   \
    va_list args;                                                              \
    va_start(args, request);                                                   \
    void *argument = va_arg(args, void *);                                     \
    va_end(args);                                                              \
    if (stand_in_started() && fd_is_device(fd))                                \
      return device_ioctl(#name, fd, request, argument);                       \
    return real_##name(fd, request, argument);                                 \
  }

IOCTL_ENTRY(ioctl)
#if __TIMESIZE == 32
int __ioctl_time64(int fd, unsigned long request, ...);
IOCTL_ENTRY(__ioctl_time64)
#endif

// mmap, and mmap64, which programs built for 64-bit file offsets call.
// Other mappings at a fixed address replace what they cover of the
// device's.
#define MMAP_ENTRY(name, offset_type)                                          \
  ENTRY_POINT void *name(void *address, size_t length, int prot, int flags,    \
                         int fd, offset_type offset) {                         \
    if (!stand_in_started())                                                   \
      return real_##name(address, length, prot, flags, fd, offset);            \
    if (fd_is_device(fd) && !(flags & MAP_ANONYMOUS))                          \
      return device_mmap(#name, address, length, prot, flags, fd, offset);     \
    void *result = real_##name(address, length, prot, flags, fd, offset);      \
    if (result != MAP_FAILED && (flags & MAP_FIXED))                           \
      mappings_forget(result, mappings_end_of_pages(result, length));          \
    return result;                                                             \
  }

MMAP_ENTRY(mmap, off_t)
MMAP_ENTRY(mmap64, off64_t)

ENTRY_POINT int munmap(void *address, size_t length) {
  if (!stand_in_started())
    return real_munmap(address, length);
  return device_munmap(address, length);
}

ENTRY_POINT int close(int fd) {
  if (!stand_in_started() || !fd_is_device(fd))
    return real_close(fd);
  // Linux frees the descriptor whatever close returns.
  const int result = real_close(fd);
  descriptors_closed("close", fd, result);
  return result;
}

// The C library's fclose closes the stream's descriptor without calling
// close.
ENTRY_POINT int fclose(FILE *stream) {
  if (!stand_in_started())
    return real_fclose(stream);
  const int fd = stream ? fileno(stream) : -1;
  const int result = real_fclose(stream);
  if (fd_is_device(fd))
    descriptors_closed("fclose", fd, result);
  return result;
}

ENTRY_POINT int close_range(unsigned first, unsigned last, int flags) {
  if (!stand_in_started())
    return real_close_range(first, last, flags);
  return descriptors_close_range(first, last, flags);
}

ENTRY_POINT void closefrom(int first) {
  if (!stand_in_started())
    real_closefrom(first);
  else
    descriptors_closefrom(first);
}

// dup, dup2 and dup3: NAME(PARAMETERS), the real NAME called with
// ARGUMENTS, duplicating fd.
#define DUP_ENTRY(name, parameters, arguments)                                 \
  ENTRY_POINT int name parameters {                                            \
    if (!stand_in_started())                                                   \
      return real_##name arguments;                                            \
    return descriptors_copied(#name, fd, real_##name arguments);               \
  }

DUP_ENTRY(dup, (int fd), (fd))
DUP_ENTRY(dup2, (int fd, int copy), (fd, copy))
DUP_ENTRY(dup3, (int fd, int copy, int flags), (fd, copy, flags))

// fcntl, fcntl64 (what programs built for 64-bit file offsets call) and
// __fcntl_time64 (32-bit programs built for 64-bit time): F_DUPFD and
// F_DUPFD_CLOEXEC duplicate a device descriptor; every command goes to the
// real call. Its argument is an int or a pointer, passed alike.
#define FCNTL_ENTRY(name)                                                      \
  ENTRY_POINT int name(int fd, int command, ...) {                             \
    va_list args;                                                              \
    va_start(args, command);                                                   \
    void *argument = va_arg(args, void *);                                     \
    va_end(args);                                                              \
    const bool started = stand_in_started();                                   \
    const int result = real_##name(fd, command, argument);                     \
    if (started && (command == F_DUPFD || command == F_DUPFD_CLOEXEC))         \
      return descriptors_copied(#name, fd, result);                            \
    return result;                                                             \
  }

FCNTL_ENTRY(fcntl)
FCNTL_ENTRY(fcntl64)
#if __TIMESIZE == 32
int __fcntl_time64(int fd, int command, ...);
FCNTL_ENTRY(__fcntl_time64)
#endif

ENTRY_POINT int usleep(useconds_t usec) {
  if (!stand_in_started())
    return real_usleep(usec);
  return pauses_usleep(usec);
}

// A timespec of either width as a timespan, and back.
#define TIMESPAN(t) ((struct timespan){(int64_t)(t)->tv_sec, (t)->tv_nsec})
#define SET_TIMESPEC(out, t)                                                   \
  do {                                                                         \
    (out)->tv_sec = (__typeof__((out)->tv_sec))(t).sec;                        \
    (out)->tv_nsec = (__typeof__((out)->tv_nsec))(t).nsec;                     \
  } while (0)
// What is left of a pause, where the stand-in gives it back.
#define GIVE_BACK(remaining, left)                                             \
  do {                                                                         \
    if ((remaining) && (left).sec >= 0)                                        \
      SET_TIMESPEC(remaining, left);                                           \
  } while (0)

// nanosleep, and __nanosleep64, which 32-bit programs built for 64-bit time
// call in its place, with a timespec of 64-bit seconds.
#define NANOSLEEP_ENTRY(name, timespec_type)                                   \
  ENTRY_POINT int name(const timespec_type *requested,                         \
                       timespec_type *remaining) {                             \
    if (!stand_in_started() || !requested)                                     \
      return real_##name(requested, remaining);                                \
    struct timespan left;                                                      \
    const int result = pauses_nanosleep(#name, TIMESPAN(requested), &left);    \
    GIVE_BACK(remaining, left);                                                \
    return result;                                                             \
  }

NANOSLEEP_ENTRY(nanosleep, struct timespec)
#if __TIMESIZE == 32
int __nanosleep64(const struct timespec64 *requested,
                  struct timespec64 *remaining);
NANOSLEEP_ENTRY(__nanosleep64, struct timespec64)
#endif

// clock_nanosleep, and __clock_nanosleep_time64, which 32-bit programs built
// for 64-bit time call in its place; on the clocks that measure a process's
// processor time it goes to the real call.
#define CLOCK_NANOSLEEP_ENTRY(name, timespec_type)                             \
  ENTRY_POINT int name(clockid_t clock, int flags,                             \
                       const timespec_type *requested,                         \
                       timespec_type *remaining) {                             \
    if (!stand_in_started() || !requested || !clock_name(clock))               \
      return real_##name(clock, flags, requested, remaining);                  \
    struct timespan left;                                                      \
    const int error = pauses_clock_nanosleep(#name, clock, flags,              \
                                             TIMESPAN(requested), &left);      \
    GIVE_BACK(remaining, left);                                                \
    return error;                                                              \
  }

CLOCK_NANOSLEEP_ENTRY(clock_nanosleep, struct timespec)
#if __TIMESIZE == 32
int __clock_nanosleep_time64(clockid_t clock, int flags,
                             const struct timespec64 *requested,
                             struct timespec64 *remaining);
CLOCK_NANOSLEEP_ENTRY(__clock_nanosleep_time64, struct timespec64)
#endif

// clock_gettime, and __clock_gettime64, which 32-bit programs built for
// 64-bit time call in its place: on the clocks that pauses take, the
// program's time, which the fake clock and VIRTUAL_FB_SPEED move on as they
// do its pauses, so that what the program measures agrees with what it
// waited; the other clocks, and every clock on the plain real clock, are
// the C library's.
#define CLOCK_GETTIME_ENTRY(name, timespec_type)                               \
  ENTRY_POINT int name(clockid_t clock, timespec_type *now) {                  \
    stand_in_ready();                                                          \
    struct timespan t;                                                         \
    if (!clock_program_reading(clock, &t))                                     \
      return real_##name(clock, now);                                          \
    SET_TIMESPEC(now, t);                                                      \
    return 0;                                                                  \
  }

CLOCK_GETTIME_ENTRY(clock_gettime, struct timespec)
#if __TIMESIZE == 32
int __clock_gettime64(clockid_t clock, struct timespec64 *now);
CLOCK_GETTIME_ENTRY(__clock_gettime64, struct timespec64)
#endif
