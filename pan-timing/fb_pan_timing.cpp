// SPDX-License-Identifier: MIT
// fb_pan_timing: does a framebuffer display tear when it flips?
//
// A display is scanned out line by line, top to bottom, one frame after
// another; between two frames comes the vertical blank. A flip by panning
// (FBIOPAN_DISPLAY) moves the rows the display scans out from. If the driver
// latches the new offset at the vertical blank, each frame shows one whole
// buffer; if it moves it at once, a frame can show the top of one buffer and
// the bottom of the next: it tears.
//
// The kernel tells which by the time its calls take. A driver that syncs its
// pans returns from FBIOPAN_DISPLAY at the next vertical blank (DRM's
// framebuffer emulation makes each pan a blocking commit that waits for it),
// so pans issued back to back return one frame apart. A driver that does not
// returns at once. FBIO_WAITFORVSYNC is the second witness: where it waits,
// it returns at each blank. Its answer alone proves nothing: DRM answers it
// for the first CRTC only, and returns 0 at once where the driver has no
// vertical-blank interrupts. Where the interrupt is expected and never
// comes, each pan and each wait ends after the kernel's 100 ms timeout.
//
// A pan can also be slow for another reason, such as a driver that copies
// the buffer to the display's memory as it pans, which tears all the same.
// A pause before each pan tells most apart: a pan that waits for the blank
// returns at the same blank, so it takes that much less time; a pan that
// works takes as long as before. A pan that waits for the work of the one
// before it takes less after a pause too; there the wait for vsync tells:
// it returns at once where the driver has no vertical-blank interrupt, and
// where it waits, the pans must come as often as it returns.
//
// So the tool reads the device's two records, pans a few dozen times back
// to back between the first two buffers (to the offset it found when there
// is only one), timing each pan and the interval from one pan's return to
// the next's with CLOCK_MONOTONIC; where the pans take time, as many again,
// every other one after a pause of half the time a pan took; then it times
// FBIO_WAITFORVSYNC the same way, puts back the offset it found (on a
// signal too), and prints its figures as "key: value" lines, with the
// median, shortest and longest of each (a driver's first pans can be slow
// for other reasons), and one verdict.

#include <linux/fb.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

// How many pans are timed back to back, and again after pauses, and how
// many waits.
constexpr int pan_count = 20;
constexpr int wait_count = 20;
// A pan or wait whose median is this long or longer waits for something: no
// display refreshes faster than 500 Hz, and a pan that only moves an offset
// returns well within a millisecond.
constexpr double waiting_ms = 2.0;
// A median this long or longer is the kernel's 100 ms timeout: the
// vertical-blank interrupt never arrived (no display refreshes below 11 Hz).
constexpr double timeout_ms = 90.0;
// Pans that take time wait for the blank when, after a pause of half their
// time, they take at most this share of what the pans between the pauses
// take: they return at the same blank. Pans that work take as long.
constexpr double paused_share = 0.75;
// Pans that wait for the blank return as often as FBIO_WAITFORVSYNC does,
// where it waits: within a quarter of its period.
constexpr double period_tolerance = 0.25;

enum exit_status { measured = 0, not_timed = 1, bad_usage = 2 };

const char *program_name = "fb_pan_timing";
const char *device_path = "/dev/fb0";
int fb_fd = -1;
fb_fix_screeninfo fix_info;
fb_var_screeninfo found_info; // as found: what is put back
fb_var_screeninfo pan_info;   // what each pan asks for
volatile sig_atomic_t panned; // whether the display may have moved

// One series of timed calls: how long each took, and the interval from one's
// return to the next's, in milliseconds; the errno of a call that failed.
struct series {
  double durations[pan_count];
  double intervals[pan_count];
  int count;
  int error;
};

static_assert(wait_count <= pan_count);

series pans;
series paused_pans;
series waits;
useconds_t pause_us; // before every other one of paused_pans
uint32_t offsets[2]; // the offsets panned to, in turn

double now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The name of an errno value, as the kernel's headers spell it.
const char *errno_name(int error) {
  switch (error) {
  case EPERM:
    return "EPERM";
  case ENOENT:
    return "ENOENT";
  case EINTR:
    return "EINTR";
  case EIO:
    return "EIO";
  case ENXIO:
    return "ENXIO";
  case EAGAIN:
    return "EAGAIN";
  case ENOMEM:
    return "ENOMEM";
  case EACCES:
    return "EACCES";
  case EFAULT:
    return "EFAULT";
  case EBUSY:
    return "EBUSY";
  case ENODEV:
    return "ENODEV";
  case ENOTDIR:
    return "ENOTDIR";
  case EISDIR:
    return "EISDIR";
  case EINVAL:
    return "EINVAL";
  case ENOTTY:
    return "ENOTTY";
  case ENOSYS:
    return "ENOSYS";
  case EOPNOTSUPP:
    return "EOPNOTSUPP";
  case ETIMEDOUT:
    return "ETIMEDOUT";
  default:
    return "an error";
  }
}

// "EINVAL (Invalid argument)"
void print_error(int error) {
  printf("%s (%s)", errno_name(error), strerror(error));
}

void put_back_offset() {
  if (panned)
    ioctl(fb_fd, FBIOPAN_DISPLAY, &found_info);
}

// A signal that would end the process puts the offset back first, then ends
// it by that signal, as it would have.
void on_signal(int number) {
  put_back_offset();
  signal(number, SIG_DFL);
  raise(number);
}

void catch_signals() {
  struct sigaction action = {};
  action.sa_handler = on_signal;
  sigfillset(&action.sa_mask);
  for (int number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM,
                     SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF})
    sigaction(number, &action, nullptr);
}

int usage(FILE *out, int status) {
  fprintf(out,
          "Usage: %s [--device /dev/fbN]\n"
          "\n"
          "Times %d pans of the framebuffer device (default /dev/fb0) "
          "between its first\n"
          "two buffers, back to back (and %d more after pauses where they "
          "take time),\n"
          "and %d waits for the vertical blank (FBIO_WAITFORVSYNC); puts the "
          "offset back,\n"
          "and says whether a pan waits for the vertical blank (synced) or "
          "not (the\n"
          "display can tear).\n"
          "\n"
          "Exit status: 0 it measured; 1 the device could not be timed; 2 a "
          "bad argument.\n",
          program_name, pan_count, pan_count, wait_count);
  return status;
}

int bad_argument(const char *what, const char *argument) {
  fprintf(stderr, "%s: %s%s (see --help)\n", program_name, what, argument);
  return bad_usage;
}

// Reads the command line into device_path; the exit status if the tool is
// to stop there, else -1.
int parse_arguments(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    const char *argument = argv[i];
    if (strcmp(argument, "--help") == 0 || strcmp(argument, "-h") == 0)
      return usage(stdout, measured);
    if (strcmp(argument, "--device") == 0) {
      if (i + 1 == argc)
        return bad_argument("--device needs a device, such as /dev/fb1", "");
      device_path = argv[++i];
    } else if (strncmp(argument, "--device=", 9) == 0) {
      device_path = argument + 9;
    } else {
      return bad_argument("unknown argument: ", argument);
    }
    if (device_path[0] == '\0')
      return bad_argument("--device needs a device, such as /dev/fb1", "");
  }
  return -1;
}

// Times up to `count' calls of `call', into s, back to back, or with a
// pause before every other one (the first, the third, ...); stops at the
// first that fails. The pans go on from where the last series left them.
void time_calls(series &s, int count, int (*call)(int), useconds_t pause) {
  double last_return = 0;
  s.count = 0;
  s.error = 0;
  for (int i = 0; i < count; i++) {
    if (pause > 0 && i % 2 == 0)
      usleep(pause);
    const double start = now_ms();
    const int ret = call(i);
    const double end = now_ms();
    if (ret < 0) {
      s.error = errno;
      return;
    }
    s.durations[i] = end - start;
    if (i > 0)
      s.intervals[i - 1] = end - last_return;
    last_return = end;
    s.count = i + 1;
  }
}

struct summary {
  double median, shortest, longest;
};

summary summarise(const double *values, int count) {
  double sorted[pan_count] = {};
  std::copy(values, values + count, sorted);
  std::sort(sorted, sorted + count);
  const double median = count % 2
                            ? sorted[count / 2]
                            : (sorted[count / 2 - 1] + sorted[count / 2]) / 2;
  return {median, sorted[0], sorted[count - 1]};
}

void print_summary(const char *what, const double *values, int count) {
  if (count <= 0)
    return;
  const summary s = summarise(values, count);
  printf("%s median: %.2f ms\n", what, s.median);
  printf("%s shortest: %.2f ms\n", what, s.shortest);
  printf("%s longest: %.2f ms\n", what, s.longest);
}

double median(const double *values, int count) {
  return count > 0 ? summarise(values, count).median : 0;
}

long hertz(double period_ms) { return long(1000 / period_ms + 0.5); }

// What the wait for vsync did, for the verdicts' "and ..." part.
void print_wait_clause() {
  if (waits.count == 0 && waits.error == ENOTTY) {
    printf("the driver does not know the wait for vsync (ENOTTY)");
  } else if (waits.count == 0) {
    printf("the wait for vsync fails with ");
    print_error(waits.error);
  } else if (median(waits.durations, waits.count) < waiting_ms) {
    printf("the wait for vsync returns at once");
  } else {
    const double period = median(waits.intervals, waits.count - 1);
    printf("the wait for vsync waits for a vertical blank every %.1f ms "
           "(%ld Hz), which the pans do not wait for",
           period, hertz(period));
  }
}

void print_pans_refused(const series &s) {
  printf("cannot pan: the driver refused FBIOPAN_DISPLAY to offset %u,%u with ",
         pan_info.xoffset, pan_info.yoffset);
  print_error(s.error);
  if (pan_info.yoffset > 0 && fix_info.ypanstep == 0 && fix_info.ywrapstep == 0)
    printf(": it reports no vertical pan step (ypanstep 0)");
  else if (s.error == EBUSY)
    printf(": another program (a compositor) holds the display");
}

// The one verdict on what was measured; the exit status.
int print_verdict() {
  if (pans.count < pan_count || paused_pans.error != 0) {
    printf("verdict: ");
    print_pans_refused(pans.count < pan_count ? pans : paused_pans);
    printf("; its pans cannot be timed\n");
    return not_timed;
  }
  const double pan = median(pans.durations, pans.count);
  const double pan_period = median(pans.intervals, pans.count - 1);
  const double wait =
      waits.count > 0 ? median(waits.durations, waits.count) : 0;
  if (pan >= timeout_ms || wait >= timeout_ms) {
    printf("verdict: timed out: ");
    if (pan >= timeout_ms)
      printf("each pan waits %.0f ms", pan);
    if (pan >= timeout_ms && wait >= timeout_ms)
      printf(", and each wait for vsync %.0f ms", wait);
    else if (wait >= timeout_ms)
      printf("each wait for vsync waits %.0f ms", wait);
    printf(", the kernel's timeout: the vertical-blank interrupt does not "
           "arrive; look for \"vblank wait timed out\" in dmesg\n");
    return measured;
  }
  if (pan < waiting_ms) {
    printf("verdict: not synced: a pan takes effect at once (%.2f ms), and ",
           pan);
    print_wait_clause();
    printf("; a frame can show parts of two buffers (tearing)\n");
    return measured;
  }
  // Where the wait for vsync waits, it is the witness: pans that return as
  // often as it does wait for the same blanks, however a loaded machine
  // delays the pans after a pause.
  const double wait_period =
      waits.count > 1 ? median(waits.intervals, waits.count - 1) : 0;
  if (waits.count > 1 && wait >= waiting_ms) {
    if (pan_period < wait_period * (1 - period_tolerance) ||
        pan_period > wait_period * (1 + period_tolerance)) {
      printf("verdict: not synced: a pan takes %.2f ms, one every %.1f ms, "
             "but the vertical blank comes every %.1f ms (%ld Hz): the pans "
             "wait for something else; a frame can show parts of two "
             "buffers (tearing)\n",
             pan, pan_period, wait_period, hertz(wait_period));
      return measured;
    }
  } else {
    // Else the pauses tell: each pan after a pause beside the one after it,
    // as the machine's load changes.
    double paused_durations[pan_count / 2], unpaused_durations[pan_count / 2];
    for (int i = 0; i < pan_count / 2; i++) {
      paused_durations[i] = paused_pans.durations[2 * i];
      unpaused_durations[i] = paused_pans.durations[2 * i + 1];
    }
    const double paused = median(paused_durations, pan_count / 2);
    const double unpaused = median(unpaused_durations, pan_count / 2);
    if (paused > unpaused * paused_share) {
      printf("verdict: not synced: a pan takes %.2f ms, and %.2f ms after a "
             "pause of %.2f ms: it works rather than wait for the vertical "
             "blank (a copy of the buffer, say), and ",
             unpaused, paused, pause_us / 1e3);
      print_wait_clause();
      printf("; a frame can show parts of two buffers (tearing)\n");
      return measured;
    }
    if (waits.count > 0 && wait < waiting_ms) {
      printf("verdict: not synced: a pan takes %.2f ms, one every %.1f ms, "
             "but the wait for vsync returns at once: the driver has no "
             "vertical-blank interrupt, and its pans wait for its own work "
             "(a copy of the buffer, say); a frame can show parts of two "
             "buffers (tearing)\n",
             pan, pan_period);
      return measured;
    }
  }
  printf("verdict: synced: each pan waits for the vertical blank, every "
         "%.1f ms (%ld Hz); a frame shows one whole buffer\n",
         pan_period, hertz(pan_period));
  return measured;
}

// The i-th pan, counting from 0.
int pan(int i) {
  pan_info.yoffset = offsets[i % 2];
  panned = 1;
  return ioctl(fb_fd, FBIOPAN_DISPLAY, &pan_info);
}

// FBIO_WAITFORVSYNC takes the CRTC to wait for; DRM knows only the first.
int wait_for_vsync(int) {
  uint32_t crtc = 0;
  return ioctl(fb_fd, FBIO_WAITFORVSYNC, &crtc);
}

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const int stop = parse_arguments(argc, argv);
  if (stop >= 0)
    return stop;

  printf("device: %s\n", device_path);
  fb_fd = open(device_path, O_RDWR | O_CLOEXEC);
  if (fb_fd < 0) {
    const int error = errno;
    printf("verdict: not timed: %s could not be opened read-write: ",
           device_path);
    print_error(error);
    printf("\n");
    return not_timed;
  }
  if (ioctl(fb_fd, FBIOGET_FSCREENINFO, &fix_info) < 0 ||
      ioctl(fb_fd, FBIOGET_VSCREENINFO, &found_info) < 0) {
    const int error = errno;
    printf("verdict: not timed: %s answers no screen information query: ",
           device_path);
    print_error(error);
    printf("; it is not a framebuffer\n");
    return not_timed;
  }
  const fb_var_screeninfo &v = found_info;
  const uint32_t buffers = v.yres > 0 ? v.yres_virtual / v.yres : 0;
  printf("name: %.16s\n", fix_info.id);
  printf("screen: %ux%u\n", v.xres, v.yres);
  printf("virtual size: %ux%u\n", v.xres_virtual, v.yres_virtual);
  printf("bits per pixel: %u\n", v.bits_per_pixel);
  printf("xpanstep: %u\n", fix_info.xpanstep);
  printf("ypanstep: %u\n", fix_info.ypanstep);
  printf("ywrapstep: %u\n", fix_info.ywrapstep);
  printf("buffers: %u\n", buffers);
  printf("offset found: %u,%u\n", v.xoffset, v.yoffset);

  // Between the first two buffers where there are two, the first pan to the
  // one not shown; else to the offset found, again and again.
  pan_info = found_info;
  offsets[0] = offsets[1] = v.yoffset;
  if (buffers >= 2) {
    offsets[0] = v.yoffset == v.yres ? 0 : v.yres;
    offsets[1] = offsets[0] == 0 ? v.yres : 0;
    printf("pans: between offsets %u and %u\n", offsets[0], offsets[1]);
  } else {
    printf("pans: to offset %u again (one buffer)\n", v.yoffset);
  }
  catch_signals();
  time_calls(pans, pan_count, pan, 0);
  if (pans.count == 0)
    panned = 0; // the display never moved
  if (pans.count < pan_count) {
    printf("pans refused: at pan %d, to offset %u,%u: ", pans.count + 1,
           pan_info.xoffset, pan_info.yoffset);
    print_error(pans.error);
    printf("\n");
  }
  print_summary("pan", pans.durations, pans.count);
  print_summary("pan interval", pans.intervals, pans.count - 1);
  const double pan_ms = median(pans.durations, pans.count);
  if (pans.count == pan_count && pan_ms >= waiting_ms && pan_ms < timeout_ms) {
    pause_us = useconds_t(pan_ms * 1e3 / 2);
    printf("pause before a pan: %.2f ms\n", pause_us / 1e3);
    time_calls(paused_pans, pan_count, pan, pause_us);
    if (paused_pans.count < pan_count) {
      printf("pans refused: at paused pan %d, to offset %u,%u: ",
             paused_pans.count + 1, pan_info.xoffset, pan_info.yoffset);
      print_error(paused_pans.error);
      printf("\n");
    }
    // Every other pan was paused: the first, the third, ...
    double paused_durations[pan_count / 2];
    for (int i = 0; 2 * i < paused_pans.count; i++)
      paused_durations[i] = paused_pans.durations[2 * i];
    print_summary("paused pan", paused_durations, (paused_pans.count + 1) / 2);
  }

  time_calls(waits, wait_count, wait_for_vsync, 0);
  if (waits.count == wait_count) {
    printf("wait for vsync: %d waits\n", waits.count);
  } else {
    printf("wait for vsync: %s at wait %d: ",
           waits.error == ENOTTY ? "not known" : "failed", waits.count + 1);
    print_error(waits.error);
    printf("\n");
  }
  print_summary("wait", waits.durations, waits.count);
  print_summary("wait interval", waits.intervals, waits.count - 1);

  // The offset goes back before the verdict, which is the last line.
  int status = measured;
  if (panned) {
    if (ioctl(fb_fd, FBIOPAN_DISPLAY, &found_info) < 0) {
      const int error = errno;
      printf("offset restored: no: the pan back to %u,%u failed with ",
             found_info.xoffset, found_info.yoffset);
      print_error(error);
      printf("\n");
      status = not_timed;
    } else {
      printf("offset restored: %u,%u\n", found_info.xoffset,
             found_info.yoffset);
    }
  }
  return std::max(int(print_verdict()), status);
}
