// SPDX-License-Identifier: MIT
// A stand-in framebuffer device, preloaded into a program with LD_PRELOAD.
//
// It answers the C library's open, ioctl, mmap, munmap and close for the
// device node (by default "/dev/fb0") as Linux's framebuffer core would, and
// passes every other path and descriptor to the real functions untouched. The
// device memory is a memfd (or a file, VIRTUAL_FB_MEMORY) that mappings share,
// with an inaccessible guard page after each mapping. Every device call is
// logged, each accepted pan saves what the display shows, and the pauses of
// usleep and nanosleep can be shortened or skipped. See README.md for the
// settings.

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

static struct {
  void *start;
  size_t length;   // what was asked for
  size_t reserved; // with the guard page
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
static int (*real_usleep)(useconds_t);
static int (*real_nanosleep)(const struct timespec *, struct timespec *);
// The 64-bit time timespec of 32-bit programs built with 64-bit time.
struct timespec64 {
  int64_t tv_sec;
  int32_t tv_nsec;
  int32_t padding;
};
static int (*real___nanosleep64)(const struct timespec64 *,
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
  LOOK_UP(usleep);
  LOOK_UP(nanosleep);
  LOOK_UP(__nanosleep64);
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
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, OWN_FD_BASE);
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
            ? fcntl(1, F_DUPFD_CLOEXEC, OWN_FD_BASE)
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
    fd = fcntl(memory_fd, (flags & O_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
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
  // On a 32-bit machine the whole pages and the guard page must fit too.
  if (!error && round_up(length) + (uint64_t)page_size > SIZE_MAX)
    error = ENOMEM;
  void *result = MAP_FAILED;
  size_t slot = MAX_MAPPINGS;
  if (!error) {
    for (slot = 0; slot < MAX_MAPPINGS && mappings[slot].start; slot++)
      ;
    if (slot == MAX_MAPPINGS)
      error = ENOMEM;
  }
  if (!error) {
    // Reserve the mapping and a page more, inaccessible, then put the
    // device memory over all but that last page.
    const size_t mapped = (size_t)round_up(length);
    const size_t reserved = mapped + (size_t)page_size;
    void *base = real_mmap(
        (flags & MAP_FIXED) ? address : NULL, reserved, PROT_NONE,
        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | (flags & MAP_FIXED), -1,
        0);
    if (base == MAP_FAILED) {
      error = errno;
    } else {
      result = real_mmap(base, mapped, prot,
                         (flags & ~MAP_TYPE) |
                             (type == MAP_PRIVATE ? MAP_PRIVATE : MAP_SHARED) |
                             MAP_FIXED,
                         memory_fd, (off_t)offset);
      if (result == MAP_FAILED) {
        error = errno;
        real_munmap(base, reserved);
      } else {
        mappings[slot].start = result;
        mappings[slot].length = length;
        mappings[slot].reserved = reserved;
      }
    }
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
#define MMAP_ENTRY(name, offset_type)                                          \
  void *name(void *address, size_t length, int prot, int flags, int fd,        \
             offset_type offset) {                                             \
    look_up_real_functions();                                                  \
    if (is_device(fd) && !(flags & MAP_ANONYMOUS))                             \
      return map_device(#name, address, length, prot, flags, fd, offset);      \
    return real_##name(address, length, prot, flags, fd, offset);              \
  }

MMAP_ENTRY(mmap, off_t)
MMAP_ENTRY(mmap64, off64_t)

int munmap(void *address, size_t length) {
  look_up_real_functions();
  for (size_t i = 0; i < MAX_MAPPINGS; i++)
    if (mappings[i].start && mappings[i].start == address) {
      const int result = real_munmap(address, mappings[i].reserved);
      char error_text[16];
      log_line("call=munmap length=%zu result=%d errno=%s", length, result,
               result ? errno_name(errno, error_text) : "0");
      if (result == 0)
        mappings[i].start = NULL;
      return result;
    }
  return real_munmap(address, length);
}

int close(int fd) {
  look_up_real_functions();
  if (is_device(fd)) {
    device_fds[fd] = 0;
    const int result = real_close(fd);
    char error_text[16];
    log_line("call=close fd=%d result=%d errno=%s", fd, result,
             result ? errno_name(errno, error_text) : "0");
    return result;
  }
  return real_close(fd);
}

// Waits for a pause of ns nanoseconds as the settings say: the whole pause
// on the real clock, shortened by VIRTUAL_FB_SPEED, or none on the fake one.
// While drawing on a terminal the status line is brought up to date every
// second, and the whole picture when a redraw was asked for. Returns what the
// real nanosleep returned.
static int pause_for(int64_t ns, int64_t *waited) {
  if (settings.fake_clock) {
    skipped_ns += ns;
    *waited = 0;
    return 0;
  }
  const int64_t wait = (int64_t)((double)ns / settings.speed);
  *waited = wait;
  const int64_t end = clock_ns() + wait;
  for (;;) {
    int64_t left = end - clock_ns();
    if (left <= 0)
      return 0;
    if (terminal_fd >= 0 && left > 1000000000)
      left = 1000000000 - clock_ns() % 1000000000;
    struct timespec slice = {(time_t)(left / 1000000000),
                             (long)(left % 1000000000)};
    if (real_nanosleep(&slice, NULL) != 0 && !(errno == EINTR && redraw_asked))
      return -1;
    const bool picture = redraw_asked;
    redraw_asked = 0;
    show_status(picture);
  }
}

// Every pause comes here, asked for as ASKED ("usleep usec=3000000"): it is
// logged, then waited for as the settings say, unless the pan limit ends the
// process first.
static int sleep_for(const char *asked, int64_t ns) {
  int64_t waited;
  log_line("call=%s pause_us=%lld", asked,
           (long long)((settings.fake_clock
                            ? 0
                            : (int64_t)((double)ns / settings.speed)) /
                       1000));
  if (settings.pan_limit && pans_accepted >= settings.pan_limit)
    end_at_pan_limit();
  return pause_for(ns, &waited);
}

int usleep(useconds_t usec) {
  look_up_real_functions();
  if (!started) // before the settings are read: as it is
    return real_usleep(usec);
  char asked[48];
  snprintf(asked, sizeof asked, "usleep usec=%llu", (unsigned long long)usec);
  return sleep_for(asked, (int64_t)usec * 1000);
}

// nanosleep, and __nanosleep64, which 32-bit programs built for 64-bit time
// call in its place, with a timespec of 64-bit seconds.
#define NANOSLEEP_ENTRY(name, timespec_type)                                   \
  int name(const timespec_type *requested, timespec_type *remaining) {         \
    look_up_real_functions();                                                  \
    if (!started || !requested)                                                \
      return real_##name(requested, remaining);                                \
    const int64_t sec = (int64_t)requested->tv_sec;                            \
    const long nsec = (long)requested->tv_nsec;                                \
    if (nsec < 0 || nsec > 999999999 || sec < 0) {                             \
      errno = EINVAL;                                                          \
      return -1;                                                               \
    }                                                                          \
    if (remaining)                                                             \
      remaining->tv_sec = remaining->tv_nsec = 0;                              \
    char asked[80];                                                            \
    snprintf(asked, sizeof asked, "%s sec=%lld nsec=%ld", #name,               \
             (long long)sec, nsec);                                            \
    return sleep_for(asked, sec * 1000000000 + nsec);                          \
  }

NANOSLEEP_ENTRY(nanosleep, struct timespec)
#if __TIMESIZE == 32
int __nanosleep64(const struct timespec64 *requested,
                  struct timespec64 *remaining);
NANOSLEEP_ENTRY(__nanosleep64, struct timespec64)
#endif
