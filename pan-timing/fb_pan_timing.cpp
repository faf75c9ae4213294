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
//
// Where DRM's CRC interface exists for the CRTC that shows the device, the
// display's own output is the witness. The tool writes "auto" to
// /sys/kernel/debug/dri/K/crtc-M/crc/control and reads the frames' CRCs
// from data beside it, one record a frame, from a thread that notes when it
// read each (CLOCK_MONOTONIC, the pans' clock); closing data stops the
// capture. Before the timed pans it holds the display on each of the two
// buffers until its CRC settles (the tool paints nothing: it learns what
// each shows); after the pan back it reads a few frames more. crc.cpp
// places the pans among the frames and counts the frames that show neither
// buffer; the verdict then rests on them. Where it finds the CRTC, it
// opens the card's node, /dev/dri/cardK, once, gives up the DRM master
// that opening makes it where no other program holds it (while a master
// exists, DRM's framebuffer emulation refuses every pan), and asks DRM's
// vblank count of the CRTC (DRM_IOCTL_WAIT_VBLANK for no frame) just
// before each pan: the frame counter of the CRC records, which places each
// pan among the frames however late the driver gives their CRCs.

#include "crc.h"
#include "measure.h"
#include "verdict.h"

#include <linux/fb.h>
#include <linux/magic.h>
#if __has_include(<drm/drm.h>)
#include <drm/drm.h>
#else
// The kernel's <drm/drm.h>, which Debian's native linux-libc-dev leaves to
// libdrm: the two calls the tool makes.
enum drm_vblank_seq_type {
  _DRM_VBLANK_RELATIVE = 0x1,
  _DRM_VBLANK_HIGH_CRTC_MASK = 0x0000003e,
  _DRM_VBLANK_SECONDARY = 0x20000000,
};
#define _DRM_VBLANK_HIGH_CRTC_SHIFT 1
struct drm_wait_vblank_request {
  enum drm_vblank_seq_type type;
  unsigned int sequence;
  unsigned long signal;
};
struct drm_wait_vblank_reply {
  enum drm_vblank_seq_type type;
  unsigned int sequence;
  long tval_sec;
  long tval_usec;
};
union drm_wait_vblank {
  struct drm_wait_vblank_request request;
  struct drm_wait_vblank_reply reply;
};
#define DRM_IOCTL_DROP_MASTER _IO('d', 0x1f)
#define DRM_IOCTL_WAIT_VBLANK _IOWR('d', 0x3a, union drm_wait_vblank)
#endif

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

const char *program_name = "fb_pan_timing";
const char *device_path = "/dev/fb0";
const char *crc_folder = nullptr; // --crc DIR
bool no_crc = false;              // --no-crc
bool held = false; // a pan held the display on a buffer for its CRC
int fb_fd = -1;
int card_fd = -1;      // /dev/dri/cardK, for the vblank count
unsigned vblank_pipe;  // the request's bits for the CRTC
uint32_t *pan_vblanks; // where pan() notes the count, or none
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
          "Usage: %s [--device /dev/fbN] [--crc DIR | --no-crc]\n"
          "\n"
          "Times %d pans of the framebuffer device (default /dev/fb0) "
          "between its first\n"
          "two buffers, back to back (and %d more after pauses where they "
          "take time),\n"
          "and %d waits for the vertical blank (FBIO_WAITFORVSYNC); puts the "
          "offset back,\n"
          "and says whether a pan waits for the vertical blank (synced) or "
          "not (the\n"
          "display can tear). Where DRM's frame CRCs of the device's CRTC "
          "can be read\n"
          "(root, debugfs), it judges by the frames the display sent out: "
          "each pan's\n"
          "latency in frames, and the frames that show neither buffer "
          "whole.\n"
          "\n"
          "  --crc DIR   the CRC folder to read (DIR/control, DIR/data), "
          "such as\n"
          "              /sys/kernel/debug/dri/0/crtc-0/crc\n"
          "  --no-crc    time the calls alone\n"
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
    } else if (strcmp(argument, "--crc") == 0) {
      if (i + 1 == argc)
        return bad_argument("--crc needs a folder, such as "
                            "/sys/kernel/debug/dri/0/crtc-0/crc",
                            "");
      crc_folder = argv[++i];
    } else if (strncmp(argument, "--crc=", 6) == 0) {
      crc_folder = argument + 6;
    } else if (strcmp(argument, "--no-crc") == 0) {
      no_crc = true;
    } else {
      return bad_argument("unknown argument: ", argument);
    }
    if (device_path[0] == '\0')
      return bad_argument("--device needs a device, such as /dev/fb1", "");
    if (crc_folder && crc_folder[0] == '\0')
      return bad_argument("--crc needs a folder, such as "
                          "/sys/kernel/debug/dri/0/crtc-0/crc",
                          "");
  }
  if (crc_folder && no_crc)
    return bad_argument("--crc and --no-crc together", "");
  return -1;
}

void print_summary(const char *what, const summary &s) {
  if (s.count <= 0)
    return;
  printf("%s median: %.2f ms\n", what, s.median);
  printf("%s shortest: %.2f ms\n", what, s.shortest);
  printf("%s longest: %.2f ms\n", what, s.longest);
}

// DRM's vblank count of the CRTC now into `count'; where the node is not
// open or refuses, the pans go uncounted.
void count_vblank(uint32_t &count) {
  if (!record.scan.vblanks)
    return;
  drm_wait_vblank v = {};
  v.request.type = drm_vblank_seq_type(_DRM_VBLANK_RELATIVE | vblank_pipe);
  v.request.sequence = 0;
  if (ioctl(card_fd, DRM_IOCTL_WAIT_VBLANK, &v) != 0)
    record.scan.vblanks = false;
  count = v.reply.sequence;
}

// Opens the node of the card whose CRTC s.crtc gives the frame CRCs, and
// sees that it answers the vblank count; where it does not, no count is
// had (s.vblanks false) and the pans are placed by the frames' times.
void open_card(scan_out &s) {
  char path[64];
  snprintf(path, sizeof path, "/dev/dri/card%d", s.card);
  card_fd = open(path, O_RDWR | O_CLOEXEC);
  if (card_fd < 0)
    return;
  // Opening made the tool DRM master where no program was: it gives it
  // up, or DRM's framebuffer emulation would refuse its pans. It fails
  // where another program is master, whose pans are then refused anyway.
  ioctl(card_fd, DRM_IOCTL_DROP_MASTER, nullptr);
  if (s.crtc == 1)
    vblank_pipe = _DRM_VBLANK_SECONDARY;
  else if (s.crtc > 1)
    vblank_pipe = (unsigned(s.crtc) << _DRM_VBLANK_HIGH_CRTC_SHIFT) &
                  _DRM_VBLANK_HIGH_CRTC_MASK;
  s.vblanks = true;
  uint32_t now;
  count_vblank(now);
}

// The i-th pan, counting from 0, the vblank count noted just before it.
int pan(int i) {
  pan_info.yoffset = record.plan.offsets[i % 2];
  panned = 1;
  if (pan_vblanks)
    count_vblank(pan_vblanks[i]);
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

// The frame CRCs: the data file, read by a thread into record.scan.capture
// under `lock'; it writes a byte to `wake' after each read.
struct crc_reader {
  int data = -1;
  int wake[2] = {-1, -1};
  pthread_t thread;
  bool running;
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<bool> stop;
  bool ended; // the data file ended, or could not be read (error)
  int error;
} reader;

void *read_frames(void *) {
  sigset_t all; // the signals go to the main thread, which puts the offset back
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  char bytes[1024];
  while (!reader.stop.load()) {
    pollfd ready = {reader.data, POLLIN, 0};
    const int n_ready = poll(&ready, 1, 50);
    if (n_ready == 0 || (n_ready < 0 && errno == EINTR))
      continue;
    const ssize_t n = n_ready < 0 ? -1 : read(reader.data, bytes, sizeof bytes);
    const int error = errno;
    const double at = now_ms();
    if (n < 0 && (error == EAGAIN || error == EINTR))
      continue;
    pthread_mutex_lock(&reader.lock);
    if (n > 0) {
      feed_crc(record.scan.capture, bytes, size_t(n), at);
    } else {
      reader.ended = true;
      reader.error = n < 0 ? error : 0;
    }
    pthread_mutex_unlock(&reader.lock);
    if (write(reader.wake[1], "", 1) < 0) {
      // the main thread is behind: it will see the frames all the same
    }
    if (n <= 0)
      break;
  }
  return nullptr;
}

// Waits until the frames read after since_ms are `frames' (settle: until
// they show one picture, at most hold_frames_max). Returns the state the
// capture is left in: seen, or why it is not.
scan_out_state wait_frames(double since_ms, int frames, bool settle) {
  for (;;) {
    pthread_mutex_lock(&reader.lock);
    const hold h = hold_of(record.scan.capture, since_ms);
    const bool ended = reader.ended;
    pthread_mutex_unlock(&reader.lock);
    if (settle ? h.settled : h.frames >= frames)
      return scan_out_state::seen;
    if (settle && h.frames >= hold_frames_max)
      return scan_out_state::unsettled;
    if (ended)
      return scan_out_state::ended;
    pollfd woken = {reader.wake[0], POLLIN, 0};
    const int n = poll(&woken, 1, crc_silence_ms);
    if (n == 0) {
      pthread_mutex_lock(&reader.lock);
      const bool none = record.scan.capture.count == 0;
      pthread_mutex_unlock(&reader.lock);
      return none ? scan_out_state::no_frame : scan_out_state::stopped;
    }
    char drained[64];
    while (read(reader.wake[0], drained, sizeof drained) > 0) {
    }
  }
}

// Stops the capture: the thread, then the data file, which the kernel's
// capture ends with.
void stop_capture() {
  if (reader.running) {
    reader.stop.store(true);
    pthread_join(reader.thread, nullptr);
    reader.running = false;
  }
  if (reader.data >= 0)
    close(reader.data);
  reader.data = -1;
  scan_out &s = record.scan;
  if (s.state == scan_out_state::ended)
    s.error = reader.error;
}

// Where the device's frame CRCs would be: its DRM card in sysfs, debugfs,
// the first active CRTC in the card's atomic state. Leaves the crc folder in
// s.folder and returns true, or says why not in s.state.
bool find_crc_folder(scan_out &s) {
  const char *slash = strrchr(device_path, '/');
  const char *name = slash ? slash + 1 : device_path;
  char drm[128];
  snprintf(drm, sizeof drm, "/sys/class/graphics/%.32s/device/drm", name);
  snprintf(s.folder, sizeof s.folder, "%s", drm);
  crc_search found = {};
  s.card = -1;
  if (DIR *cards = opendir(drm)) {
    while (const dirent *entry = readdir(cards)) {
      int card;
      char rest;
      if (sscanf(entry->d_name, "card%d%c", &card, &rest) == 1)
        s.card = card;
    }
    closedir(cards);
  }
  found.card = s.card >= 0;
  char dri[64];
  snprintf(dri, sizeof dri, "/sys/kernel/debug/dri/%d", s.card);
  struct stat st;
  struct statfs fs;
  found.dri_error = !found.card || stat(dri, &st) == 0 ? 0 : errno;
  found.debugfs =
      statfs("/sys/kernel/debug", &fs) == 0 && fs.f_type == DEBUGFS_MAGIC;
  s.state = crc_search_state(found);
  if (found.dri_error != 0)
    snprintf(s.folder, sizeof s.folder, "%s",
             s.state == scan_out_state::no_source ? dri : "/sys/kernel/debug");
  if (s.state != scan_out_state::seen)
    return false;
  char path[128];
  snprintf(path, sizeof path, "%s/state", dri);
  static char state[65536];
  state[0] = '\0';
  if (FILE *f = fopen(path, "re")) {
    state[fread(state, 1, sizeof state - 1, f)] = '\0';
    fclose(f);
  }
  s.crtc = active_crtc(state);
  snprintf(s.folder, sizeof s.folder, "%s/crtc-%d/crc", dri, s.crtc);
  found.crc_error = stat(s.folder, &st) == 0 ? 0 : errno;
  s.state = crc_search_state(found);
  return s.state == scan_out_state::seen;
}

// Starts the capture in s.folder and waits for its first frame; s.state says
// whether it came.
void start_capture(scan_out &s) {
  char path[300];
  snprintf(path, sizeof path, "%s/control", s.folder);
  const int control = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  const bool set = control >= 0 && write(control, "auto", 4) == 4;
  s.error = errno;
  if (control >= 0)
    close(control);
  if (!set) {
    s.state = scan_out_state::refused;
    return;
  }
  snprintf(path, sizeof path, "%s/data", s.folder);
  reader.data = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (reader.data < 0) {
    s.error = errno;
    s.state = scan_out_state::not_opened;
    return;
  }
  s.error = 0;
  if (pipe2(reader.wake, O_CLOEXEC | O_NONBLOCK) != 0 ||
      pthread_create(&reader.thread, nullptr, read_frames, nullptr) != 0) {
    s.error = errno;
    s.state = scan_out_state::not_opened;
    stop_capture();
    return;
  }
  reader.running = true;
  s.state = wait_frames(-1e300, 1, false);
  if (s.state != scan_out_state::seen)
    stop_capture();
}

// Holds the display on each of the two buffers panned to until its picture
// settles, the first on the one found; false (the capture stopped) where
// one does not, or a pan is refused.
bool hold_buffers(scan_out &s) {
  s.state = wait_frames(-1e300, 0, true);
  for (int i = 0; i < 2 && s.state == scan_out_state::seen; i++) {
    pan_info.yoffset = record.plan.offsets[i];
    s.hold_ms[i] = now_ms();
    panned = 1;
    if (ioctl(fb_fd, FBIOPAN_DISPLAY, &pan_info) < 0) {
      s.error = errno;
      s.state = scan_out_state::not_held;
      stop_capture();
      return false;
    }
    held = true;
    s.state = wait_frames(now_ms(), 0, true);
  }
  if (s.state != scan_out_state::seen) {
    stop_capture();
    return false;
  }
  s.first_pan_ms = now_ms();
  return true;
}

void print_crc(const crc_frame &f) {
  for (int i = 0; i < f.values; i++)
    printf("%s0x%08x", i ? " " : "", f.crc[i]);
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
  catch_signals();
  scan_out &scan = m.scan;
  scan.card = scan.crtc = -1;
  scan.restore_ms = -1;
  bool capturing = false;
  if (no_crc) {
    scan.state = scan_out_state::not_looked;
  } else if (crc_folder) {
    snprintf(scan.folder, sizeof scan.folder, "%s", crc_folder);
    start_capture(scan);
  } else if (find_crc_folder(scan)) {
    open_card(scan);
    start_capture(scan);
  }
  char text[512];
  word_scan_out(scan, text, sizeof text);
  printf("scan-out: %s\n", text);
  if (scan.state == scan_out_state::seen) {
    capturing = hold_buffers(scan);
    crc_frame pictures[3];
    pthread_mutex_lock(&reader.lock);
    const bool learnt = capturing && buffer_pictures(scan, pictures);
    pthread_mutex_unlock(&reader.lock);
    if (learnt) {
      printf("buffer CRCs: ");
      print_crc(pictures[0]);
      printf(" at offset %u,%u, ", v.xoffset, m.plan.offsets[0]);
      print_crc(pictures[1]);
      printf(" at offset %u,%u", v.xoffset, m.plan.offsets[1]);
      if (m.plan.buffers >= 2 && same_picture(pictures[0], pictures[1]))
        printf(": alike, which the CRCs cannot tell apart");
      printf("\n");
    } else if (scan.state != scan_out_state::seen) {
      word_scan_out(scan, text, sizeof text);
      printf("scan-out: %s\n", text);
    }
  }

  const timed_calls pans = {pan, now_ms, pause_for};
  if (capturing)
    pan_vblanks = scan.pan_vblanks[0];
  time_calls(m.pans, pan_count, pans, 0);
  if (m.pans.count == 0 && !held)
    panned = 0; // the display never moved
  if (m.pans.count < pan_count)
    print_refused("pan", m.pans);
  figures f = figures_of(m);
  print_summary("pan", f.pans);
  print_summary("pan interval", f.pan_intervals);
  m.pause_us = pause_before_pans(m);
  if (m.pause_us > 0) {
    printf("pause before a pan: %.2f ms\n", m.pause_us / 1e3);
    if (capturing)
      pan_vblanks = scan.pan_vblanks[1];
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
    if (capturing)
      count_vblank(scan.restore_vblank);
    scan.restore_ms = now_ms();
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
  if (capturing) {
    scan.state = wait_frames(now_ms(), frames_after, false);
    stop_capture();
    if (scan.state != scan_out_state::seen) {
      word_scan_out(scan, text, sizeof text);
      printf("scan-out: %s\n", text);
    }
    const scan_out_figures crc = scan_out_figures_of(m);
    if (crc.judged && m.plan.buffers >= 2 && crc.pans > 0) {
      if (crc.shown > 0)
        printf("pan latency: median %g frames, longest %d frames, over %d "
               "pans\n",
               crc.median_latency, crc.longest_latency, crc.shown);
      else
        printf("pan latency: none of the %d pans shown\n", crc.pans);
    }
    if (crc.judged)
      printf("torn frames: %d of %d\n", crc.torn, crc.frames);
  }
  if (card_fd >= 0)
    close(card_fd);
  const verdict judged = judge(m);
  word_verdict(judged, text, sizeof text);
  printf("verdict: %s\n", text);
  return judged.status;
}
