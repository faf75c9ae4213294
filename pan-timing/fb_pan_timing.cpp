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
// for other reasons), and one verdict, which verdict.cpp judges from the
// record of what was measured.

#include "measure.h"
#include "verdict.h"

#include <linux/fb.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

const char *program_name = "fb_pan_timing";
const char *device_path = "/dev/fb0";
int fb_fd = -1;
fb_fix_screeninfo fix_info;
fb_var_screeninfo found_info; // as found: what is put back
fb_var_screeninfo pan_info;   // what each pan asks for
volatile sig_atomic_t panned; // whether the display may have moved
measurement record;           // what was found and measured

double now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

void pause_for(unsigned us) { usleep(us); }

// "EINVAL (Invalid argument)"
void print_error(int error) {
  printf("%s (%s)", errno_name(error), strerror(error));
}

// The device path as the lines quote it, cut where the "device: " line
// would be longer than line_limit, with the count of the rest.
void print_device_path() {
  const text_cut cut = cut_text(device_path, line_limit - strlen("device: "));
  printf("%.*s", int(cut.bytes), device_path);
  if (cut.rest > 0)
    printf(" ... (%zu more characters)", cut.rest);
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

void print_summary(const char *what, const summary &s) {
  if (s.count <= 0)
    return;
  printf("%s median: %.2f ms\n", what, s.median);
  printf("%s shortest: %.2f ms\n", what, s.shortest);
  printf("%s longest: %.2f ms\n", what, s.longest);
}

// The i-th pan, counting from 0.
int pan(int i) {
  pan_info.yoffset = record.plan.offsets[i % 2];
  panned = 1;
  return ioctl(fb_fd, FBIOPAN_DISPLAY, &pan_info);
}

// FBIO_WAITFORVSYNC takes the CRTC to wait for; DRM knows only the first.
int wait_for_vsync(int) {
  uint32_t crtc = 0;
  return ioctl(fb_fd, FBIO_WAITFORVSYNC, &crtc);
}

void print_refused(const char *which, const series &s) {
  printf("pans refused: at %s %d, to offset %u,%u: ", which, s.count + 1,
         pan_info.xoffset, pan_info.yoffset);
  print_error(s.error);
  printf("\n");
}

} // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const int stop = parse_arguments(argc, argv);
  if (stop >= 0)
    return stop;

  printf("device: ");
  print_device_path();
  printf("\n");
  fb_fd = open(device_path, O_RDWR | O_CLOEXEC);
  if (fb_fd < 0) {
    const int error = errno;
    printf("verdict: not timed: ");
    print_device_path();
    printf(" could not be opened read-write: ");
    print_error(error);
    printf("\n");
    return not_timed;
  }
  if (ioctl(fb_fd, FBIOGET_FSCREENINFO, &fix_info) < 0 ||
      ioctl(fb_fd, FBIOGET_VSCREENINFO, &found_info) < 0) {
    const int error = errno;
    printf("verdict: not timed: ");
    print_device_path();
    printf(" answers no screen information query: ");
    print_error(error);
    printf("; it is not a framebuffer\n");
    return not_timed;
  }
  const fb_var_screeninfo &v = found_info;
  measurement &m = record;
  m.xoffset = v.xoffset;
  m.plan = plan_pans(v.yres, v.yres_virtual, v.yoffset);
  m.ypanstep = fix_info.ypanstep;
  m.ywrapstep = fix_info.ywrapstep;
  m.ywrap = v.vmode & FB_VMODE_YWRAP;
  printf("name: %.16s\n", fix_info.id);
  printf("screen: %ux%u\n", v.xres, v.yres);
  printf("virtual size: %ux%u\n", v.xres_virtual, v.yres_virtual);
  printf("bits per pixel: %u\n", v.bits_per_pixel);
  printf("xpanstep: %u\n", fix_info.xpanstep);
  printf("ypanstep: %u\n", fix_info.ypanstep);
  printf("ywrapstep: %u\n", fix_info.ywrapstep);
  printf("buffers: %u\n", m.plan.buffers);
  printf("offset found: %u,%u\n", v.xoffset, v.yoffset);
  if (m.plan.buffers >= 2)
    printf("pans: between offsets %u and %u\n", m.plan.offsets[0],
           m.plan.offsets[1]);
  else
    printf("pans: to offset %u again (one buffer)\n", v.yoffset);

  pan_info = found_info;
  const timed_calls pans = {pan, now_ms, pause_for};
  catch_signals();
  time_calls(m.pans, pan_count, pans, 0);
  if (m.pans.count == 0)
    panned = 0; // the display never moved
  if (m.pans.count < pan_count)
    print_refused("pan", m.pans);
  figures f = figures_of(m);
  print_summary("pan", f.pans);
  print_summary("pan interval", f.pan_intervals);
  m.pause_us = pause_before_pans(m);
  if (m.pause_us > 0) {
    printf("pause before a pan: %.2f ms\n", m.pause_us / 1e3);
    time_calls(m.paused_pans, pan_count, pans, m.pause_us);
    if (m.paused_pans.count < pan_count)
      print_refused("paused pan", m.paused_pans);
    f = figures_of(m);
    print_summary("paused pan", f.paused_pans);
    print_summary("unpaused pan", f.unpaused_pans);
  }

  time_calls(m.waits, wait_count, {wait_for_vsync, now_ms, pause_for}, 0);
  if (m.waits.count == wait_count) {
    printf("wait for vsync: %d waits\n", m.waits.count);
  } else {
    printf("wait for vsync: %s at wait %d: ",
           m.waits.error == ENOTTY ? "not known" : "failed", m.waits.count + 1);
    print_error(m.waits.error);
    printf("\n");
  }
  f = figures_of(m);
  print_summary("wait", f.waits);
  print_summary("wait interval", f.wait_intervals);

  // The offset goes back before the verdict, which is the last line.
  m.panned = panned;
  if (m.panned) {
    if (ioctl(fb_fd, FBIOPAN_DISPLAY, &found_info) < 0) {
      m.restore_error = errno;
      printf("offset restored: no: the pan back to %u,%u failed with ",
             found_info.xoffset, found_info.yoffset);
      print_error(m.restore_error);
      printf("\n");
    } else {
      printf("offset restored: %u,%u\n", found_info.xoffset,
             found_info.yoffset);
    }
  }
  const verdict judged = judge(m);
  char text[512];
  word_verdict(judged, text, sizeof text);
  printf("verdict: %s\n", text);
  return judged.status;
}
