// SPDX-License-Identifier: MIT
// A program for the stand-in to answer, linked with -rdynamic, that defines
// functions of its own under names the stand-in once exported, and others
// it uses inside: none of them may be called in its place.
//   stand_in_client calls   opens the device, pans, queries it again, closes
//                           every descriptor from 3 up as a daemon does, and
//                           opens it again; a pause of the longest timespec
//                           between
//   stand_in_client pans N [SECONDS]
//                           pans N times, back to back, then pauses SECONDS
//                           with nanosleep
//   stand_in_client pan YOFFSET
//                           pans once, to YOFFSET: prints "errno E", 0 where
//                           the pan was accepted
//   stand_in_client pause SECONDS NANOSECONDS
//                           pauses that long with nanosleep, then with
//                           clock_nanosleep: prints "nanosleep E" and
//                           "clock_nanosleep E", each errno (0: it paused)
//   stand_in_client interrupted BEFORE PAUSE AFTER
//                           pauses BEFORE seconds, then PAUSE seconds, which
//                           a signal ends AFTER seconds into it: prints
//                           "left SECONDS", what nanosleep gives back
//   stand_in_client clocks SECONDS WAITS
//                           reads every clock, pauses SECONDS with nanosleep,
//                           waits for vsync WAITS times, and reads them
//                           again: prints "NAME NANOSECONDS" for what each
//                           clock moved on, and "blank NANOSECONDS" for
//                           each wait's interval on CLOCK_MONOTONIC
//   stand_in_client hold    opens the device, prints "device FD", and waits
//                           for standard input to end
// Exits 0 when everything behaved, 1 (with a message) when not, 99 when the
// stand-in called one of this program's functions.
#include <linux/fb.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#define NOT_THE_STAND_INS(name)                                                \
  extern "C" void name();                                                      \
  extern "C" void name() {                                                     \
    static const char text[] = "client: the stand-in called " #name "\n";      \
    if (write(2, text, sizeof text - 1) < 0)                                   \
      _exit(98);                                                               \
    _exit(99);                                                                 \
  }

NOT_THE_STAND_INS(write_all)
NOT_THE_STAND_INS(read_settings)
NOT_THE_STAND_INS(errno_name)
NOT_THE_STAND_INS(inspect_display)
NOT_THE_STAND_INS(draw_on_terminal)
NOT_THE_STAND_INS(log_line)
NOT_THE_STAND_INS(clock_ns)
NOT_THE_STAND_INS(fd_is_device)
NOT_THE_STAND_INS(device_open)
NOT_THE_STAND_INS(real_look_up)
NOT_THE_STAND_INS(stand_in_ready)

static int fail(const char *what) {
  std::fprintf(stderr, "client: %s\n", what);
  return 1;
}

static int open_device(fb_var_screeninfo *var) {
  const int fd = open("/dev/fb0", O_RDWR);
  if (fd < 0 || ioctl(fd, FBIOGET_VSCREENINFO, var) != 0)
    std::exit(fail("cannot open and query the device"));
  return fd;
}

static int calls(void) {
  fb_var_screeninfo var;
  int fd = open_device(&var);
  fb_var_screeninfo pan = var;
  pan.yoffset = var.yres;
  if (ioctl(fd, FBIOPAN_DISPLAY, &pan) != 0)
    return fail("the pan to the second buffer was refused");
  if (ioctl(fd, FBIOGET_VSCREENINFO, &var) != 0 || var.yoffset != pan.yoffset)
    return fail("after a pan the device reports another yoffset");
  const timespec longest = {std::numeric_limits<time_t>::max(), 999999999};
  nanosleep(&longest, nullptr); // skipped, on the fake clock
  if (close_range(3, ~0U, 0) != 0)
    return fail("close_range failed");
  fd = open_device(&var);
  close(fd);
  return 0;
}

// A pause of seconds, as a timespec.
static timespec length(double seconds) {
  const auto whole = time_t(seconds);
  return {whole, long((seconds - double(whole)) * 1e9)};
}

static int pans(int count, double seconds) {
  fb_var_screeninfo var;
  const int fd = open_device(&var);
  for (int i = 0; i < count; i++) {
    fb_var_screeninfo pan = var;
    pan.yoffset = i % 2 ? var.yres : 0;
    if (ioctl(fd, FBIOPAN_DISPLAY, &pan) != 0)
      return fail("a pan was refused");
  }
  const timespec pause = length(seconds);
  if (seconds > 0 && nanosleep(&pause, nullptr) != 0)
    return fail("nanosleep");
  return 0;
}

static int pan_to(uint32_t yoffset) {
  fb_var_screeninfo var;
  const int fd = open_device(&var);
  var.yoffset = yoffset;
  std::printf("errno %d\n", ioctl(fd, FBIOPAN_DISPLAY, &var) == 0 ? 0 : errno);
  return 0;
}

static int pause_for(long long seconds, long long nanoseconds) {
  const timespec pause = {time_t(seconds), long(nanoseconds)};
  std::printf("nanosleep %d\n", nanosleep(&pause, nullptr) == 0 ? 0 : errno);
  std::printf("clock_nanosleep %d\n",
              clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr));
  return 0;
}

static void on_alarm(int) {}

static int interrupted(double before, double seconds, double after) {
  const timespec first = length(before), pause = length(seconds);
  if (nanosleep(&first, nullptr) != 0)
    return fail("nanosleep");
  struct sigaction action = {};
  action.sa_handler = on_alarm;
  sigaction(SIGALRM, &action, nullptr);
  const timespec soon = length(after);
  const itimerval timer = {{0, 0}, {soon.tv_sec, soon.tv_nsec / 1000}};
  setitimer(ITIMER_REAL, &timer, nullptr);
  timespec left = {};
  if (nanosleep(&pause, &left) != -1 || errno != EINTR)
    return fail("the signal did not end the pause");
  std::printf("left %.3f\n", double(left.tv_sec) + double(left.tv_nsec) / 1e9);
  return 0;
}

static const struct {
  clockid_t id;
  const char *name;
} clocks[] = {
    {CLOCK_REALTIME, "CLOCK_REALTIME"},
    {CLOCK_MONOTONIC, "CLOCK_MONOTONIC"},
    {CLOCK_BOOTTIME, "CLOCK_BOOTTIME"},
    {CLOCK_TAI, "CLOCK_TAI"},
    {CLOCK_MONOTONIC_RAW, "CLOCK_MONOTONIC_RAW"},
    {CLOCK_PROCESS_CPUTIME_ID, "CLOCK_PROCESS_CPUTIME_ID"},
};

// A clock's reading in nanoseconds; a reading out of range ends the
// program.
static int64_t now_ns(clockid_t clock) {
  timespec t;
  if (clock_gettime(clock, &t) != 0 || t.tv_nsec < 0 || t.tv_nsec >= 1000000000)
    std::exit(fail("a clock read no time, or nanoseconds out of range"));
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

static int read_clocks(double seconds, int waits) {
  constexpr size_t n = sizeof clocks / sizeof clocks[0];
  int64_t before[n];
  for (size_t i = 0; i < n; i++) {
    before[i] = now_ns(clocks[i].id);
    // Read again and again, each clock runs forward.
    for (int64_t last = before[i], k = 0; k < 1000; k++) {
      const int64_t t = now_ns(clocks[i].id);
      if (t < last)
        return fail("a clock ran backwards");
      last = t;
    }
  }
  const timespec pause = length(seconds);
  if (nanosleep(&pause, nullptr) != 0)
    return fail("nanosleep");
  if (waits > 0) {
    fb_var_screeninfo var;
    const int fd = open_device(&var);
    int64_t last = 0;
    for (int i = 0; i < waits; i++) {
      unsigned screen = 0;
      if (ioctl(fd, FBIO_WAITFORVSYNC, &screen) != 0)
        return fail("the wait for vsync failed");
      const int64_t t = now_ns(CLOCK_MONOTONIC);
      if (i > 0)
        std::printf("blank %lld\n", (long long)(t - last));
      last = t;
    }
    close(fd);
  }
  for (size_t i = 0; i < n; i++)
    std::printf("%s %lld\n", clocks[i].name,
                (long long)(now_ns(clocks[i].id) - before[i]));
  return 0;
}

static int hold(void) {
  fb_var_screeninfo var;
  std::printf("device %d\n", open_device(&var));
  std::fflush(stdout);
  char buffer[64];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 2 && !std::strcmp(argv[1], "calls"))
    return calls();
  if ((argc == 3 || argc == 4) && !std::strcmp(argv[1], "pans"))
    return pans(std::atoi(argv[2]), argc == 4 ? std::atof(argv[3]) : 0);
  if (argc == 3 && !std::strcmp(argv[1], "pan"))
    return pan_to(uint32_t(std::strtoul(argv[2], nullptr, 10)));
  if (argc == 4 && !std::strcmp(argv[1], "pause"))
    return pause_for(std::atoll(argv[2]), std::atoll(argv[3]));
  if (argc == 5 && !std::strcmp(argv[1], "interrupted"))
    return interrupted(std::atof(argv[2]), std::atof(argv[3]),
                       std::atof(argv[4]));
  if (argc == 4 && !std::strcmp(argv[1], "clocks"))
    return read_clocks(std::atof(argv[2]), std::atoi(argv[3]));
  if (argc == 2 && !std::strcmp(argv[1], "hold"))
    return hold();
  return fail("usage: stand_in_client calls | pans N [SECONDS] | pan YOFFSET "
              "| pause SECONDS NANOSECONDS | interrupted BEFORE PAUSE AFTER "
              "| clocks SECONDS WAITS | hold");
}
