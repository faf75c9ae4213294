// SPDX-License-Identifier: MIT
// A stand-in framebuffer device, preloaded into a program with LD_PRELOAD.
//
// It answers the C library's open, ioctl, mmap, munmap and close for the
// device node (by default "/dev/fb0") as Linux's framebuffer core would, and
// passes every other path and descriptor to the real functions untouched.
// Descriptors of the device are followed through dup, dup2, dup3 and fcntl,
// and forgotten at close, fclose, close_range and closefrom. The device
// memory is a memfd (or a file, VIRTUAL_FB_MEMORY) that mappings share, with
// an inaccessible guard page after each mapping placed by the stand-in. Every
// device call is logged, each accepted pan saves what the display shows, and
// the pauses of usleep, nanosleep and clock_nanosleep can be shortened or
// skipped. See README.md for the settings.

#include "picture.h"
#include "settings.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

// The stand-in's own descriptors are kept at or above this number, out of
// the way of the program's.
#define OWN_FD_BASE 200
// Device descriptors are tracked up to this number.
#define MAX_FD 4096
#define MAX_MAPPINGS 64

static struct settings settings;
static struct fb_var_screeninfo device_var; // the device's current record
static int log_fd = -1;
static int terminal_fd = -1;
static volatile sig_atomic_t redraw_asked; // SIGWINCH while drawing
static int memory_fd = -1;
static uint64_t memory_size;
static long page_size;
static struct timespec start_time;
static int64_t skipped_ns; // pauses skipped by the fake clock
static uint32_t pans_accepted;
static uint32_t pan_requests;

// The access mode each device descriptor was opened with, plus one; 0 for a
// descriptor that is not the device.
static unsigned char device_fds[MAX_FD];

// The device's mappings: the pages from start to end still mapped, and the
// guard page after them (NULL for none, as for a mapping at a fixed
// address). munmap may take pages from either end, or split one in two.
static struct {
  char *start, *end;
  char *guard;
} mappings[MAX_MAPPINGS];

static int (*real_open)(const char *, int, ...);
static int (*real_open64)(const char *, int, ...);
static int (*real_openat)(int, const char *, int, ...);
static int (*real_openat64)(int, const char *, int, ...);
static int (*real___open_2)(const char *, int);
static int (*real___open64_2)(const char *, int);
static int (*real___openat_2)(int, const char *, int);
static int (*real___openat64_2)(int, const char *, int);
static int (*real_ioctl)(int, unsigned long, ...);
static int (*real___ioctl_time64)(int, unsigned long, ...);
static void *(*real_mmap)(void *, size_t, int, int, int, off_t);
static void *(*real_mmap64)(void *, size_t, int, int, int, off64_t);
static int (*real_munmap)(void *, size_t);
static int (*real_close)(int);
static int (*real_fclose)(FILE *);
static int (*real_close_range)(unsigned, unsigned, int);
static void (*real_closefrom)(int);
static int (*real_dup)(int);
static int (*real_dup2)(int, int);
static int (*real_dup3)(int, int, int);
static int (*real_fcntl)(int, int, ...);
static int (*real_fcntl64)(int, int, ...);
static int (*real___fcntl_time64)(int, int, ...);
static int (*real_usleep)(useconds_t);
static int (*real_nanosleep)(const struct timespec *, struct timespec *);
static int (*real_clock_nanosleep)(clockid_t, int, const struct timespec *,
                                   struct timespec *);
// The 64-bit time timespec of 32-bit programs built with 64-bit time.
struct timespec64 {
  int64_t tv_sec;
  int32_t tv_nsec;
  int32_t padding;
};
static int (*real___nanosleep64)(const struct timespec64 *,
                                 struct timespec64 *);
static int (*real___clock_nanosleep_time64)(clockid_t, int,
                                            const struct timespec64 *,
                                            struct timespec64 *);

#define LOOK_UP(name) (*(void **)&real_##name = dlsym(RTLD_NEXT, #name))

static void look_up_real_functions(void) {
  if (real_open)
    return;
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
}

// Nanoseconds on the stand-in's clock since it started: the monotonic clock,
// plus the pauses that the fake clock skipped.
static int64_t clock_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)(now.tv_sec - start_time.tv_sec) * 1000000000 +
         (now.tv_nsec - start_time.tv_nsec) + skipped_ns;
}

// One line of the log: "t=SECONDS" and the fields given, written at once.
__attribute__((format(printf, 1, 2))) static void log_line(const char *format,
                                                           ...) {
  if (log_fd < 0)
    return;
  const int saved_errno = errno;
  char line[1024];
  const int64_t t = clock_ns();
  int n =
      snprintf(line, sizeof line, "t=%lld.%06lld ", (long long)(t / 1000000000),
               (long long)(t % 1000000000 / 1000));
  va_list args;
  va_start(args, format);
  n += vsnprintf(line + n, sizeof line - (size_t)n - 1, format, args);
  va_end(args);
  if (n > (int)sizeof line - 2)
    n = (int)sizeof line - 2;
  line[n++] = '\n';
  write_all(log_fd, line, (size_t)n);
  errno = saved_errno;
}

static int own_fd(int fd) {
  if (fd < 0)
    return fd;
  const int moved = real_fcntl(fd, F_DUPFD_CLOEXEC, OWN_FD_BASE);
  if (moved >= 0) {
    real_close(fd);
    return moved;
  }
  return fd;
}

static _Noreturn void give_up(const char *what, const char *path) {
  fprintf(stderr, "virtual-fb: %s %s: %s\n", what, path, strerror(errno));
  _exit(VIRTUAL_FB_EXIT_BAD_SETTING);
}

static bool started;

static void ask_for_redraw(int signal_number) {
  (void)signal_number;
  redraw_asked = 1;
}

// Sets the stand-in up: at load time, or at an open that comes before (from
// another library's start-up code). Other calls before then pass through.
__attribute__((constructor)) static void start(void) {
  if (started)
    return;
  started = true;
  look_up_real_functions();
  clock_gettime(CLOCK_MONOTONIC, &start_time);
  page_size = sysconf(_SC_PAGESIZE);
  read_settings(&settings);
  device_var = settings.var;
  if (settings.log_path) {
    log_fd = own_fd(real_open(settings.log_path,
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (log_fd < 0)
      give_up("cannot write the log", settings.log_path);
  }
  if (settings.terminal_path) {
    // "-" is the program's standard output, shared as it is.
    terminal_fd =
        !strcmp(settings.terminal_path, "-")
            ? real_fcntl(1, F_DUPFD_CLOEXEC, OWN_FD_BASE)
            : own_fd(real_open(settings.terminal_path,
                               O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC));
    if (terminal_fd < 0)
      give_up("cannot open the terminal", settings.terminal_path);
    // The whole picture is drawn again when SIGWINCH asks for it: a resized
    // terminal, or scripts/demo setting the terminal up again after a stop.
    // SA_RESTART keeps the program's own calls uninterrupted; a pause it
    // interrupts goes on (pause_for).
    struct sigaction redraw = {.sa_handler = ask_for_redraw,
                               .sa_flags = SA_RESTART};
    sigemptyset(&redraw.sa_mask);
    sigaction(SIGWINCH, &redraw, NULL);
  }
  if (settings.png_dir) {
    if (mkdir(settings.png_dir, 0755) != 0 && errno != EEXIST)
      give_up("cannot make the PNG folder", settings.png_dir);
    // A file made there and removed at once: access() says yes to root
    // anywhere, and to anyone on a file system such as /sys that makes no
    // files.
    char probe[4096];
    int fd = -1;
    if (snprintf(probe, sizeof probe, "%s/.virtual-fb-XXXXXX",
                 settings.png_dir) >= (int)sizeof probe)
      errno = ENAMETOOLONG;
    else
      fd = mkostemp(probe, O_CLOEXEC);
    if (fd < 0)
      give_up("cannot write in the PNG folder", settings.png_dir);
    real_close(fd);
    unlink(probe);
  }
  const struct fb_var_screeninfo *v = &settings.var;
  const struct fb_fix_screeninfo *f = &settings.fix;
  log_line("event=start device=%s xres=%u yres=%u xres_virtual=%u "
           "yres_virtual=%u xoffset=%u yoffset=%u bits_per_pixel=%u "
           "red=%u/%u green=%u/%u blue=%u/%u transp=%u/%u line_length=%u "
           "smem_len=%u can_pan=%d xpanstep=%u ypanstep=%u ywrapstep=%u "
           "clock=%s speed=%g pan_limit=%u",
           settings.device_path, v->xres, v->yres, v->xres_virtual,
           v->yres_virtual, v->xoffset, v->yoffset, v->bits_per_pixel,
           v->red.offset, v->red.length, v->green.offset, v->green.length,
           v->blue.offset, v->blue.length, v->transp.offset, v->transp.length,
           f->line_length, f->smem_len, settings.can_pan, f->xpanstep,
           f->ypanstep, f->ywrapstep, settings.fake_clock ? "fake" : "real",
           settings.speed, settings.pan_limit);
}

static void ready(void) {
  if (!started)
    start();
}

static uint64_t round_up(uint64_t n) {
  const uint64_t page = (uint64_t)page_size;
  return (n + page - 1) / page * page;
}

// The device memory, made at the first open: smem_len bytes rounded up to
// whole pages, every 32-bit word holding VIRTUAL_FB_FILL.
static bool make_memory(void) {
  if (memory_fd >= 0)
    return true;
  memory_size = round_up(settings.fix.smem_len);
  int fd = settings.memory_path
               ? real_open(settings.memory_path,
                           O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
               : memfd_create("virtual-fb", MFD_CLOEXEC);
  fd = own_fd(fd);
  if (fd < 0 || ftruncate(fd, (off_t)memory_size) != 0)
    give_up("cannot make the device memory",
            settings.memory_path ? settings.memory_path : "(memfd)");
  if (settings.fill != 0) {
    uint32_t chunk[16384];
    for (size_t i = 0; i < sizeof chunk / sizeof chunk[0]; i++)
      chunk[i] = settings.fill;
    for (uint64_t at = 0; at < memory_size; at += sizeof chunk) {
      const uint64_t left = memory_size - at;
      const size_t n = left < sizeof chunk ? (size_t)left : sizeof chunk;
      if (pwrite(fd, chunk, n, (off_t)at) != (ssize_t)n)
        give_up("cannot fill the device memory",
                settings.memory_path ? settings.memory_path : "(memfd)");
    }
  }
  memory_fd = fd;
  return true;
}

static bool is_device(int fd) {
  return fd >= 0 && fd < MAX_FD && device_fds[fd] != 0;
}

static const char *access_mode_name(int flags) {
  switch (flags & O_ACCMODE) {
  case O_RDONLY:
    return "O_RDONLY";
  case O_WRONLY:
    return "O_WRONLY";
  case O_RDWR:
    return "O_RDWR";
  }
  return "O_ACCMODE";
}

// The open flags as names joined by '|', with any others in hexadecimal.
static void flag_names(int flags, char *out, size_t size) {
  static const struct {
    int flag;
    const char *name;
  } names[] = {{O_CREAT, "O_CREAT"},
               {O_EXCL, "O_EXCL"},
               {O_NOCTTY, "O_NOCTTY"},
               {O_TRUNC, "O_TRUNC"},
               {O_APPEND, "O_APPEND"},
               {O_NONBLOCK, "O_NONBLOCK"},
               {O_DSYNC, "O_DSYNC"},
               {O_DIRECT, "O_DIRECT"},
               {O_LARGEFILE, "O_LARGEFILE"},
               {O_DIRECTORY, "O_DIRECTORY"},
               {O_NOFOLLOW, "O_NOFOLLOW"},
               {O_NOATIME, "O_NOATIME"},
               {O_CLOEXEC, "O_CLOEXEC"},
               {O_SYNC, "O_SYNC"},
               {O_PATH, "O_PATH"}};
  size_t n = (size_t)snprintf(out, size, "%s", access_mode_name(flags));
  int rest = flags & ~O_ACCMODE;
  for (size_t i = 0; i < sizeof names / sizeof names[0]; i++)
    if (names[i].flag && (rest & names[i].flag) == names[i].flag && n < size) {
      n += (size_t)snprintf(out + n, size - n, "|%s", names[i].name);
      rest &= ~names[i].flag;
    }
  if (rest && n < size)
    snprintf(out + n, size - n, "|0x%x", (unsigned)rest);
}

static bool names_device(int dirfd, const char *path) {
  return path && !strcmp(path, settings.device_path) &&
         (path[0] == '/' || dirfd == AT_FDCWD);
}

static int open_device(const char *entry, int flags, mode_t mode) {
  char flag_text[160], error_text[16];
  flag_names(flags, flag_text, sizeof flag_text);
  int fd = -1, error = settings.open_error;
  if (!error && make_memory()) {
    fd = real_fcntl(memory_fd, (flags & O_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD,
                    0);
    if (fd >= MAX_FD) {
      real_close(fd);
      fd = -1;
      error = EMFILE;
    } else if (fd < 0) {
      error = errno;
    } else {
      device_fds[fd] = (unsigned char)((flags & O_ACCMODE) + 1);
    }
  }
  log_line("call=open entry=%s path=%s flags=%s mode=%#o result=%d errno=%s",
           entry, settings.device_path, flag_text, (unsigned)mode, fd,
           error ? errno_name(error, error_text) : "0");
  if (fd < 0)
    errno = error;
  return fd;
}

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
  int name parameters {                                                        \
    OPEN_MODE_##takes_mode;                                                    \
    ready();                                                                   \
    if (names_device(dirfd, path))                                             \
      return open_device(#name, flags, mode);                                  \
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

// The fields of the variable screen information that differ between two
// records, as names joined by ','; "-" when none do.
static void changed_fields(const struct fb_var_screeninfo *a,
                           const struct fb_var_screeninfo *b, char *out,
                           size_t size) {
#define FIELD(name)                                                            \
  { #name, offsetof(struct fb_var_screeninfo, name) }
  static const struct {
    const char *name;
    size_t offset;
  } fields[] = {
      FIELD(xres),           FIELD(yres),
      FIELD(xres_virtual),   FIELD(yres_virtual),
      FIELD(xoffset),        FIELD(yoffset),
      FIELD(bits_per_pixel), FIELD(grayscale),
      FIELD(red.offset),     FIELD(red.length),
      FIELD(red.msb_right),  FIELD(green.offset),
      FIELD(green.length),   FIELD(green.msb_right),
      FIELD(blue.offset),    FIELD(blue.length),
      FIELD(blue.msb_right), FIELD(transp.offset),
      FIELD(transp.length),  FIELD(transp.msb_right),
      FIELD(nonstd),         FIELD(activate),
      FIELD(height),         FIELD(width),
      FIELD(accel_flags),    FIELD(pixclock),
      FIELD(left_margin),    FIELD(right_margin),
      FIELD(upper_margin),   FIELD(lower_margin),
      FIELD(hsync_len),      FIELD(vsync_len),
      FIELD(sync),           FIELD(vmode),
      FIELD(rotate),         FIELD(colorspace),
      FIELD(reserved[0]),    FIELD(reserved[1]),
      FIELD(reserved[2]),    FIELD(reserved[3]),
  };
#undef FIELD
  size_t n = 0;
  out[0] = '\0';
  for (size_t i = 0; i < sizeof fields / sizeof fields[0]; i++) {
    uint32_t x, y;
    memcpy(&x, (const char *)a + fields[i].offset, sizeof x);
    memcpy(&y, (const char *)b + fields[i].offset, sizeof y);
    if (x != y && n < size)
      n += (size_t)snprintf(out + n, size - n, "%s%s", n ? "," : "",
                            fields[i].name);
  }
  if (n == 0)
    snprintf(out, size, "-");
}

static struct display_view display_view(void) {
  struct display_view view = {memory_fd, memory_size, &device_var,
                              &settings.fix};
  return view;
}

static void show_status(bool picture) {
  if (terminal_fd < 0)
    return;
  const int saved_errno = errno;
  const uint32_t yres = device_var.yres;
  const int64_t seconds = clock_ns() / 1000000000;
  char status[160];
  // Buffers counted from 0, as the program and its README count them.
  const uint32_t buffers = yres ? device_var.yres_virtual / yres : 0;
  snprintf(status, sizeof status,
           "buffer %u (of 0 to %u)   yoffset %u   %02lld:%02lld elapsed",
           yres ? device_var.yoffset / yres : 0, buffers ? buffers - 1 : 0,
           device_var.yoffset, (long long)(seconds / 60),
           (long long)(seconds % 60));
  // Asked here, of the real ioctl: picture.c calls nothing of the stand-in.
  struct winsize size;
  const bool terminal =
      isatty(terminal_fd) && real_ioctl(terminal_fd, TIOCGWINSZ, &size) == 0;
  const struct display_view view = display_view();
  draw_on_terminal(&view, terminal_fd, terminal ? &size : NULL, status,
                   picture);
  errno = saved_errno;
}

static _Noreturn void end_at_pan_limit(void) {
  log_line("event=pan_limit pans=%u status=%d", pans_accepted,
           VIRTUAL_FB_EXIT_PAN_LIMIT);
  _exit(VIRTUAL_FB_EXIT_PAN_LIMIT);
}

// FBIOPAN_DISPLAY, checked as the kernel's fb_pan_display() checks it.
static int pan(struct fb_var_screeninfo *var, int *error) {
  const struct fb_fix_screeninfo *fix = &settings.fix;
  uint32_t yres = device_var.yres;
  bool refused = false;
  if (var->yoffset > 0) {
    if (var->vmode & FB_VMODE_YWRAP) {
      if (!fix->ywrapstep || var->yoffset % fix->ywrapstep)
        refused = true;
      else
        yres = 0;
    } else if (!fix->ypanstep || var->yoffset % fix->ypanstep) {
      refused = true;
    }
  }
  if (var->xoffset > 0 && (!fix->xpanstep || var->xoffset % fix->xpanstep))
    refused = true;
  if (refused || !settings.can_pan ||
      var->yoffset > device_var.yres_virtual - yres ||
      var->xoffset > device_var.xres_virtual - device_var.xres) {
    *error = EINVAL;
    return -1;
  }
  if (settings.pan_failure && pan_requests == settings.pan_failure) {
    *error = settings.pan_error;
    return -1;
  }
  device_var.xoffset = var->xoffset;
  device_var.yoffset = var->yoffset;
  if (var->vmode & FB_VMODE_YWRAP)
    device_var.vmode |= FB_VMODE_YWRAP;
  else
    device_var.vmode &= ~(uint32_t)FB_VMODE_YWRAP;
  return 0;
}

static int device_ioctl(const char *entry, int fd, unsigned long request,
                        void *argument) {
  char error_text[16];
  int error = 0, result = -1;
  const char *name = request == FBIOGET_FSCREENINFO   ? "FBIOGET_FSCREENINFO"
                     : request == FBIOGET_VSCREENINFO ? "FBIOGET_VSCREENINFO"
                     : request == FBIOPAN_DISPLAY     ? "FBIOPAN_DISPLAY"
                                                      : NULL;
  if (settings.not_framebuffer || !name) {
    error = ENOTTY;
  } else if (!argument) {
    error = EFAULT;
  } else if (request == FBIOGET_FSCREENINFO) {
    if (!(error = settings.fscreeninfo_error)) {
      memcpy(argument, &settings.fix, sizeof settings.fix);
      result = 0;
    }
  } else if (request == FBIOGET_VSCREENINFO) {
    if (!(error = settings.vscreeninfo_error)) {
      memcpy(argument, &device_var, sizeof device_var);
      result = 0;
    }
  } else {
    if (settings.pan_limit && pans_accepted >= settings.pan_limit)
      end_at_pan_limit();
    pan_requests++;
    struct fb_var_screeninfo var;
    memcpy(&var, argument, sizeof var);
    char changed[512];
    changed_fields(&device_var, &var, changed, sizeof changed);
    result = pan(&var, &error);
    if (result == 0) {
      pans_accepted++;
      char png_name[32] = "-", png_path[4096], shows[16];
      if (settings.png_dir) {
        snprintf(png_name, sizeof png_name, "pan-%06u.png", pans_accepted);
        snprintf(png_path, sizeof png_path, "%s/%s", settings.png_dir,
                 png_name);
      }
      const struct display_view view = display_view();
      if (!inspect_display(&view, settings.png_dir ? png_path : NULL, shows))
        snprintf(png_name, sizeof png_name, "failed");
      log_line("call=ioctl entry=%s fd=%d request=%s xoffset=%u yoffset=%u "
               "changed=%s result=0 errno=0 pan=%u shows=%s png=%s",
               entry, fd, name, var.xoffset, var.yoffset, changed,
               pans_accepted, shows, png_name);
      show_status(true);
    } else {
      log_line("call=ioctl entry=%s fd=%d request=%s xoffset=%u yoffset=%u "
               "changed=%s result=-1 errno=%s",
               entry, fd, name, var.xoffset, var.yoffset, changed,
               errno_name(error, error_text));
    }
    if (result != 0)
      errno = error;
    return result;
  }
  if (name)
    log_line("call=ioctl entry=%s fd=%d request=%s result=%d errno=%s", entry,
             fd, name, result, error ? errno_name(error, error_text) : "0");
  else
    log_line("call=ioctl entry=%s fd=%d request=0x%lx result=-1 errno=%s",
             entry, fd, request, errno_name(error, error_text));
  if (result != 0)
    errno = error;
  return result;
}

// ioctl, and __ioctl_time64, which 32-bit programs built for 64-bit time
// call in its place.
#define IOCTL_ENTRY(name)                                                      \
  int name(int fd, unsigned long request, ...) {                               \
    va_list args;                                                              \
    va_start(args, request);                                                   \
    void *argument = va_arg(args, void *);                                     \
    va_end(args);                                                              \
    look_up_real_functions();                                                  \
    if (is_device(fd))                                                         \
      return device_ioctl(#name, fd, request, argument);                       \
    return real_##name(fd, request, argument);                                 \
  }

IOCTL_ENTRY(ioctl)
#if __TIMESIZE == 32
int __ioctl_time64(int fd, unsigned long request, ...);
IOCTL_ENTRY(__ioctl_time64)
#endif

static void protection_names(int prot, char *out, size_t size) {
  if (prot == PROT_NONE) {
    snprintf(out, size, "PROT_NONE");
    return;
  }
  snprintf(out, size, "%s%s%s%s", prot & PROT_READ ? "|PROT_READ" : "",
           prot & PROT_WRITE ? "|PROT_WRITE" : "",
           prot & PROT_EXEC ? "|PROT_EXEC" : "",
           prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC) ? "|other" : "");
  memmove(out, out + 1, strlen(out));
}

static void mapping_flag_names(int flags, char *out, size_t size) {
  const int type = flags & MAP_TYPE;
  size_t n =
      (size_t)snprintf(out, size, "%s",
                       type == MAP_SHARED            ? "MAP_SHARED"
                       : type == MAP_PRIVATE         ? "MAP_PRIVATE"
                       : type == MAP_SHARED_VALIDATE ? "MAP_SHARED_VALIDATE"
                                                     : "0");
  const int rest = flags & ~MAP_TYPE;
  if (rest && n < size)
    snprintf(out + n, size - n, "|0x%x", (unsigned)rest);
}

// Takes the pages from start to end out of the device's mappings: a
// mapping loses them at either end or is split in two, and one with no
// pages left gives up its guard page too.
static void forget_pages(char *start, char *end) {
  for (size_t i = 0; i < MAX_MAPPINGS; i++)
    if (mappings[i].guard && mappings[i].guard >= start &&
        mappings[i].guard < end)
      mappings[i].guard = NULL; // no longer the stand-in's page
  for (size_t i = 0; i < MAX_MAPPINGS; i++) {
    char *const first = mappings[i].start, *const last = mappings[i].end;
    if (!first || end <= first || start >= last)
      continue;
    if (start <= first && end >= last) {
      if (mappings[i].guard)
        real_munmap(mappings[i].guard, (size_t)page_size);
      mappings[i].start = NULL;
    } else if (start <= first) {
      mappings[i].start = end;
    } else if (end >= last) {
      mappings[i].end = start;
    } else {
      // A hole in the middle: the pages after it become a mapping of their
      // own, with the guard page. Without a free slot they stay counted
      // here, and are forgotten with the rest.
      size_t k = 0;
      while (k < MAX_MAPPINGS && mappings[k].start)
        k++;
      if (k == MAX_MAPPINGS)
        continue;
      mappings[k].start = end;
      mappings[k].end = last;
      mappings[k].guard = mappings[i].guard;
      mappings[i].end = start;
      mappings[i].guard = NULL;
    }
  }
}

static bool maps_device(const char *start, const char *end) {
  for (size_t i = 0; i < MAX_MAPPINGS; i++)
    if (mappings[i].start && start < mappings[i].end && end > mappings[i].start)
      return true;
  return false;
}

// The end of the whole pages from address on that length covers, as the
// kernel counts them, at most the end of the address space.
static char *end_of_pages(void *address, size_t length) {
  const uintptr_t from = (uintptr_t)address;
  const uint64_t pages = round_up(length);
  return (char *)(pages > UINTPTR_MAX - from ? UINTPTR_MAX
                                             : from + (uintptr_t)pages);
}

static void *map_device(const char *entry, void *address, size_t length,
                        int prot, int flags, int fd, int64_t offset) {
  const int access = device_fds[fd] - 1;
  const int type = flags & MAP_TYPE;
  int error = settings.mmap_error;
  if (!error && settings.not_framebuffer)
    error = ENODEV;
  if (!error && (length == 0 || offset < 0 || offset % page_size ||
                 (type != MAP_SHARED && type != MAP_PRIVATE &&
                  type != MAP_SHARED_VALIDATE)))
    error = EINVAL;
  if (!error &&
      (access == O_WRONLY ||
       (type != MAP_PRIVATE && (prot & PROT_WRITE) && access != O_RDWR)))
    error = EACCES;
  // The driver maps no more than its memory, whole pages of it.
  if (!error && ((uint64_t)offset > memory_size ||
                 length > memory_size - (uint64_t)offset))
    error = EINVAL;
  // A mapping the stand-in places is followed by a guard page; one at a
  // fixed address takes the pages asked for and no more, as the program's
  // own memory may come right after them.
  const bool fixed = flags & (MAP_FIXED | MAP_FIXED_NOREPLACE);
  const size_t guard = fixed ? 0 : (size_t)page_size;
  // On a 32-bit machine the whole pages and the guard page must fit too.
  if (!error && round_up(length) + guard > SIZE_MAX)
    error = ENOMEM;
  void *result = MAP_FAILED;
  size_t slot = MAX_MAPPINGS;
  if (!error) {
    for (slot = 0; slot < MAX_MAPPINGS && mappings[slot].start; slot++)
      ;
    if (slot == MAX_MAPPINGS)
      error = ENOMEM;
  }
  const int shared_flags =
      (flags & ~MAP_TYPE) | (type == MAP_PRIVATE ? MAP_PRIVATE : MAP_SHARED);
  const size_t mapped = (size_t)round_up(length);
  if (!error && fixed) {
    result = real_mmap(address, length, prot, shared_flags, memory_fd,
                       (off_t)offset);
    if (result == MAP_FAILED)
      error = errno;
  } else if (!error) {
    // Reserve the mapping and a page more, inaccessible, then put the
    // device memory over all but that last page.
    void *base = real_mmap(address, mapped + guard, PROT_NONE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
      error = errno;
    } else {
      result = real_mmap(base, mapped, prot, shared_flags | MAP_FIXED,
                         memory_fd, (off_t)offset);
      if (result == MAP_FAILED) {
        error = errno;
        real_munmap(base, mapped + guard);
      }
    }
  }
  if (result != MAP_FAILED) {
    forget_pages(result, end_of_pages(result, length));
    mappings[slot].start = result;
    mappings[slot].end = (char *)result + mapped;
    mappings[slot].guard = guard ? mappings[slot].end : NULL;
  }
  char prot_text[64], flag_text[64], error_text[16];
  protection_names(prot, prot_text, sizeof prot_text);
  mapping_flag_names(flags, flag_text, sizeof flag_text);
  log_line("call=mmap entry=%s address=0x%lx length=%zu prot=%s flags=%s fd=%d "
           "offset=%lld result=%s errno=%s",
           entry, (unsigned long)(uintptr_t)address, length, prot_text,
           flag_text, fd, (long long)offset,
           result == MAP_FAILED ? "MAP_FAILED" : "mapped",
           error ? errno_name(error, error_text) : "0");
  if (result == MAP_FAILED)
    errno = error;
  return result;
}

// mmap, and mmap64, which programs built for 64-bit file offsets call.
// Other mappings at a fixed address replace what they cover of the
// device's.
#define MMAP_ENTRY(name, offset_type)                                          \
  void *name(void *address, size_t length, int prot, int flags, int fd,        \
             offset_type offset) {                                             \
    look_up_real_functions();                                                  \
    if (is_device(fd) && !(flags & MAP_ANONYMOUS))                             \
      return map_device(#name, address, length, prot, flags, fd, offset);      \
    void *result = real_##name(address, length, prot, flags, fd, offset);      \
    if (result != MAP_FAILED && (flags & MAP_FIXED))                           \
      forget_pages(result, end_of_pages(result, length));                      \
    return result;                                                             \
  }

MMAP_ENTRY(mmap, off_t)
MMAP_ENTRY(mmap64, off64_t)

int munmap(void *address, size_t length) {
  look_up_real_functions();
  char *const start = address, *const end = end_of_pages(address, length);
  const bool device = maps_device(start, end);
  const int result = real_munmap(address, length);
  char error_text[16];
  if (device)
    log_line("call=munmap length=%zu result=%d errno=%s", length, result,
             result ? errno_name(errno, error_text) : "0");
  // Also where only a guard page was unmapped: it is no longer the
  // stand-in's to unmap.
  if (result == 0)
    forget_pages(start, end);
  return result;
}

// Forgets device descriptor fd, closed by entry (close, fclose, ...) with
// the result given.
static void forget_fd(const char *entry, int fd, int result) {
  device_fds[fd] = 0;
  char error_text[16];
  log_line("call=close entry=%s fd=%d result=%d errno=%s", entry, fd, result,
           result ? errno_name(errno, error_text) : "0");
}

int close(int fd) {
  look_up_real_functions();
  if (!is_device(fd))
    return real_close(fd);
  // Linux frees the descriptor whatever close returns.
  const int result = real_close(fd);
  forget_fd("close", fd, result);
  return result;
}

// The C library's fclose closes the stream's descriptor without calling
// close.
int fclose(FILE *stream) {
  look_up_real_functions();
  const int fd = stream ? fileno(stream) : -1;
  const int result = real_fclose(stream);
  if (is_device(fd))
    forget_fd("fclose", fd, result);
  return result;
}

// The stand-in's own descriptors (its log, terminal and device memory), in
// increasing order: close_range and closefrom leave them open, as the
// program never opened them. Returns how many there are.
static size_t own_fds(unsigned out[3]) {
  size_t n = 0;
  const int fds[] = {log_fd, terminal_fd, memory_fd};
  for (size_t i = 0; i < 3; i++)
    if (fds[i] >= 0) {
      size_t k = n++;
      for (; k > 0 && out[k - 1] > (unsigned)fds[i]; k--)
        out[k] = out[k - 1];
      out[k] = (unsigned)fds[i];
    }
  return n;
}

int close_range(unsigned first, unsigned last, int flags) {
  look_up_real_functions();
  if (first > last)
    return real_close_range(first, last, flags); // refused as it is
  unsigned own[3];
  const size_t n = own_fds(own);
  unsigned from = first;
  int result = 0;
  for (size_t i = 0; i < n && result == 0; i++)
    if (own[i] >= from && own[i] <= last) {
      if (own[i] > from)
        result = real_close_range(from, own[i] - 1, flags);
      from = own[i] + 1;
    }
  if (result == 0 && from <= last)
    result = real_close_range(from, last, flags);
  if (result == 0 && !(flags & (int)CLOSE_RANGE_CLOEXEC))
    for (unsigned fd = first; fd <= last && fd < MAX_FD; fd++)
      if (device_fds[fd])
        forget_fd("close_range", (int)fd, 0);
  return result;
}

void closefrom(int first) {
  look_up_real_functions();
  unsigned own[3];
  const size_t n = own_fds(own);
  unsigned from = first > 0 ? (unsigned)first : 0;
  for (size_t i = 0; i < n; i++)
    if (own[i] >= from) {
      for (unsigned fd = from; fd < own[i]; fd++)
        real_close((int)fd);
      from = own[i] + 1;
    }
  real_closefrom((int)from);
  for (int fd = first > 0 ? first : 0; fd < MAX_FD; fd++)
    if (device_fds[fd])
      forget_fd("closefrom", fd, 0);
}

// After entry made descriptor copy a duplicate of fd (or failed, copy -1):
// a device descriptor that copy replaced is forgotten, and copy is the
// device when fd is, opened as fd was.
static int copied(const char *entry, int fd, int copy) {
  if (copy < 0 || copy == fd)
    return copy;
  if (is_device(copy))
    forget_fd(entry, copy, 0);
  if (!is_device(fd))
    return copy;
  char error_text[16];
  if (copy >= MAX_FD) {
    real_close(copy);
    log_line("call=dup entry=%s fd=%d result=-1 errno=%s", entry, fd,
             errno_name(EMFILE, error_text));
    errno = EMFILE;
    return -1;
  }
  device_fds[copy] = device_fds[fd];
  log_line("call=dup entry=%s fd=%d result=%d errno=0", entry, fd, copy);
  return copy;
}

// dup, dup2 and dup3: NAME(PARAMETERS), the real NAME called with
// ARGUMENTS, duplicating fd.
#define DUP_ENTRY(name, parameters, arguments)                                 \
  int name parameters {                                                        \
    look_up_real_functions();                                                  \
    return copied(#name, fd, real_##name arguments);                           \
  }

DUP_ENTRY(dup, (int fd), (fd))
DUP_ENTRY(dup2, (int fd, int copy), (fd, copy))
DUP_ENTRY(dup3, (int fd, int copy, int flags), (fd, copy, flags))

// fcntl, fcntl64 (what programs built for 64-bit file offsets call) and
// __fcntl_time64 (32-bit programs built for 64-bit time): F_DUPFD and
// F_DUPFD_CLOEXEC duplicate a device descriptor; every command goes to the
// real call. Its argument is an int or a pointer, passed alike.
#define FCNTL_ENTRY(name)                                                      \
  int name(int fd, int command, ...) {                                         \
    va_list args;                                                              \
    va_start(args, command);                                                   \
    void *argument = va_arg(args, void *);                                     \
    va_end(args);                                                              \
    look_up_real_functions();                                                  \
    const int result = real_##name(fd, command, argument);                     \
    if (command == F_DUPFD || command == F_DUPFD_CLOEXEC)                      \
      return copied(#name, fd, result);                                        \
    return result;                                                             \
  }

FCNTL_ENTRY(fcntl)
FCNTL_ENTRY(fcntl64)
#if __TIMESIZE == 32
int __fcntl_time64(int fd, int command, ...);
FCNTL_ENTRY(__fcntl_time64)
#endif

#define NS_PER_S 1000000000

static int64_t saturating_sum(int64_t a, int64_t b) {
  return a > INT64_MAX - b ? INT64_MAX : a + b;
}

// A pause of sec seconds and nsec nanoseconds (both at least 0) in
// nanoseconds, at most INT64_MAX: some 292 years, longer than any process
// waits.
static int64_t pause_ns(int64_t sec, int64_t nsec) {
  return sec > (INT64_MAX - nsec) / NS_PER_S ? INT64_MAX
                                             : sec * NS_PER_S + nsec;
}

// What the stand-in waits of a pause of ns: ns shortened by VIRTUAL_FB_SPEED
// on the real clock, nothing on the fake one.
static int64_t real_wait(int64_t ns) {
  if (settings.fake_clock)
    return 0;
  const double wait = (double)ns / settings.speed;
  return wait >= 9.2e18 ? INT64_MAX : (int64_t)wait;
}

// Waits for a pause of ns nanoseconds as the settings say: the whole pause
// on the real clock, shortened by VIRTUAL_FB_SPEED, or none on the fake one.
// While drawing on a terminal the status line is brought up to date every
// second, and the whole picture when a redraw was asked for. Returns 0 at
// the pause's end, or -1 with errno EINTR when a signal ends it early, and
// then the part of it that has passed in *elapsed, on the program's clock.
static int pause_for(int64_t ns, int64_t *elapsed) {
  if (settings.fake_clock) {
    skipped_ns = saturating_sum(skipped_ns, ns);
    return 0;
  }
  const int64_t start = clock_ns();
  const int64_t end = saturating_sum(start, real_wait(ns));
  for (;;) {
    const int64_t now = clock_ns();
    int64_t left = end - now;
    if (left <= 0)
      return 0;
    if (terminal_fd >= 0 && left > NS_PER_S)
      left = NS_PER_S - now % NS_PER_S;
    // A day at a time: the seconds fit a 32-bit time_t.
    if (left > 86400 * (int64_t)NS_PER_S)
      left = 86400 * (int64_t)NS_PER_S;
    struct timespec slice = {(time_t)(left / NS_PER_S),
                             (long)(left % NS_PER_S)};
    // SIGWINCH, the stand-in's own, only asks for a redraw: the pause goes on.
    if (real_nanosleep(&slice, NULL) != 0 &&
        !(errno == EINTR && redraw_asked)) {
      const double passed = (double)(clock_ns() - start) * settings.speed;
      *elapsed = passed < (double)ns ? (int64_t)passed : ns;
      return -1;
    }
    const bool picture = redraw_asked;
    redraw_asked = 0;
    show_status(picture);
  }
}

// Every pause comes here, asked for as ASKED ("usleep usec=3000000"): it is
// logged, then waited for as the settings say, unless the pan limit ends the
// process first. Returns as pause_for.
static int sleep_for(const char *asked, int64_t ns, int64_t *elapsed) {
  log_line("call=%s pause_us=%lld", asked, (long long)(real_wait(ns) / 1000));
  if (settings.pan_limit && pans_accepted >= settings.pan_limit)
    end_at_pan_limit();
  return pause_for(ns, elapsed);
}

int usleep(useconds_t usec) {
  look_up_real_functions();
  if (!started) // before the settings are read: as it is
    return real_usleep(usec);
  char asked[48];
  snprintf(asked, sizeof asked, "usleep usec=%llu", (unsigned long long)usec);
  int64_t elapsed;
  return sleep_for(asked, (int64_t)usec * 1000, &elapsed);
}

// What is left of a pause of sec seconds and nsec nanoseconds after elapsed
// nanoseconds of it, into the fields of a timespec, as the kernel gives it
// back to a pause that a signal ended.
#define SET_REMAINING(remaining, sec, nsec, elapsed)                           \
  do {                                                                         \
    int64_t left_sec = (sec) - (elapsed) / NS_PER_S;                           \
    int64_t left_nsec = (nsec) - (elapsed) % NS_PER_S;                         \
    if (left_nsec < 0) {                                                       \
      left_nsec += NS_PER_S;                                                   \
      left_sec--;                                                              \
    }                                                                          \
    if (left_sec < 0)                                                          \
      left_sec = left_nsec = 0;                                                \
    (remaining)->tv_sec = (__typeof__((remaining)->tv_sec))left_sec;           \
    (remaining)->tv_nsec = (__typeof__((remaining)->tv_nsec))left_nsec;        \
  } while (0)

// nanosleep, and __nanosleep64, which 32-bit programs built for 64-bit time
// call in its place, with a timespec of 64-bit seconds.
#define NANOSLEEP_ENTRY(name, timespec_type)                                   \
  int name(const timespec_type *requested, timespec_type *remaining) {         \
    look_up_real_functions();                                                  \
    if (!started || !requested)                                                \
      return real_##name(requested, remaining);                                \
    const int64_t sec = (int64_t)requested->tv_sec;                            \
    const long nsec = (long)requested->tv_nsec;                                \
    if (nsec < 0 || nsec >= NS_PER_S || sec < 0) {                             \
      errno = EINVAL;                                                          \
      return -1;                                                               \
    }                                                                          \
    char asked[80];                                                            \
    snprintf(asked, sizeof asked, "%s sec=%lld nsec=%ld", #name,               \
             (long long)sec, nsec);                                            \
    int64_t elapsed;                                                           \
    const int result = sleep_for(asked, pause_ns(sec, nsec), &elapsed);        \
    if (result != 0 && remaining)                                              \
      SET_REMAINING(remaining, sec, nsec, elapsed);                            \
    return result;                                                             \
  }

NANOSLEEP_ENTRY(nanosleep, struct timespec)
#if __TIMESIZE == 32
int __nanosleep64(const struct timespec64 *requested,
                  struct timespec64 *remaining);
NANOSLEEP_ENTRY(__nanosleep64, struct timespec64)
#endif

static const char *clock_name(clockid_t clock) {
  switch (clock) {
  case CLOCK_REALTIME:
    return "CLOCK_REALTIME";
  case CLOCK_MONOTONIC:
    return "CLOCK_MONOTONIC";
  case CLOCK_BOOTTIME:
    return "CLOCK_BOOTTIME";
  case CLOCK_TAI:
    return "CLOCK_TAI";
  }
  return NULL;
}

// Nanoseconds on one of the clocks clock_name() knows, read with 64-bit
// seconds.
#if __TIMESIZE == 32
int __clock_gettime64(clockid_t clock, struct timespec64 *now);
#endif
static int64_t clock_now_ns(clockid_t clock) {
#if __TIMESIZE == 32
  struct timespec64 now;
  const int result = __clock_gettime64(clock, &now);
#else
  struct timespec now;
  const int result = clock_gettime(clock, &now);
#endif
  if (result != 0 || now.tv_sec < 0)
    return 0;
  return pause_ns(now.tv_sec, now.tv_nsec);
}

// clock_nanosleep, and __clock_nanosleep_time64, which 32-bit programs built
// for 64-bit time call in its place. A pause to a time (TIMER_ABSTIME) lasts
// until then from now; on the clocks that measure a process's processor time
// it goes to the real call. It returns the error, leaving errno as it was.
#define CLOCK_NANOSLEEP_ENTRY(name, timespec_type)                             \
  int name(clockid_t clock, int flags, const timespec_type *requested,         \
           timespec_type *remaining) {                                         \
    look_up_real_functions();                                                  \
    if (!started || !requested || !clock_name(clock))                          \
      return real_##name(clock, flags, requested, remaining);                  \
    const int64_t sec = (int64_t)requested->tv_sec;                            \
    const long nsec = (long)requested->tv_nsec;                                \
    if (nsec < 0 || nsec >= NS_PER_S || sec < 0)                               \
      return EINVAL;                                                           \
    const bool until = flags & TIMER_ABSTIME;                                  \
    int64_t ns = pause_ns(sec, nsec);                                          \
    if (until) {                                                               \
      const int64_t now = clock_now_ns(clock);                                 \
      ns = ns > now ? ns - now : 0;                                            \
    }                                                                          \
    const int saved_errno = errno;                                             \
    char asked[128];                                                           \
    snprintf(asked, sizeof asked, "%s clock=%s flags=%s sec=%lld nsec=%ld",    \
             #name, clock_name(clock), until ? "TIMER_ABSTIME" : "0",          \
             (long long)sec, nsec);                                            \
    int64_t elapsed;                                                           \
    int error = 0;                                                             \
    if (sleep_for(asked, ns, &elapsed) != 0) {                                 \
      error = errno;                                                           \
      if (!until && remaining)                                                 \
        SET_REMAINING(remaining, sec, nsec, elapsed);                          \
    }                                                                          \
    errno = saved_errno;                                                       \
    return error;                                                              \
  }

CLOCK_NANOSLEEP_ENTRY(clock_nanosleep, struct timespec)
#if __TIMESIZE == 32
int __clock_nanosleep_time64(clockid_t clock, int flags,
                             const struct timespec64 *requested,
                             struct timespec64 *remaining);
CLOCK_NANOSLEEP_ENTRY(__clock_nanosleep_time64, struct timespec64)
#endif
