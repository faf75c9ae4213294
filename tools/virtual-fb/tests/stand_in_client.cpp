// SPDX-License-Identifier: MIT
// A program for the stand-in to answer, linked with -rdynamic, that defines
// functions of its own under names the stand-in once exported, and others
// it uses inside: none of them may be called in its place.
//   stand_in_client calls   opens the device, pans, queries it again, closes
//                           every descriptor from 3 up as a daemon does, and
//                           opens it again; a pause of the longest timespec
//                           between
//   stand_in_client pans N  pans N times, back to back
// Exits 0 when everything behaved, 1 (with a message) when not, 99 when the
// stand-in called one of this program's functions.
#include <linux/fb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <sys/ioctl.h>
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

static int pans(int count) {
  fb_var_screeninfo var;
  const int fd = open_device(&var);
  for (int i = 0; i < count; i++) {
    fb_var_screeninfo pan = var;
    pan.yoffset = i % 2 ? var.yres : 0;
    if (ioctl(fd, FBIOPAN_DISPLAY, &pan) != 0)
      return fail("a pan was refused");
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 2 && !std::strcmp(argv[1], "calls"))
    return calls();
  if (argc == 3 && !std::strcmp(argv[1], "pans"))
    return pans(std::atoi(argv[2]));
  return fail("usage: stand_in_client calls | pans N");
}
