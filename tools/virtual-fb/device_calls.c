// SPDX-License-Identifier: MIT
#include "device_calls.h"

#include "clock.h"
#include "device_memory.h"
#include "faults.h"
#include "fbdev_model.h"
#include "fd_table.h"
#include "log.h"
#include "mappings.h"
#include "picture.h"
#include "real.h"
#include "terminal.h"
#include "vblank.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static const struct settings *settings;
static struct fbdev device;
static long page_size;
// What the display shows, for the pictures and the terminal, which follows
// it.
static struct display_view view = {-1, 0, &device.var, &device.fix};

void device_start(const struct settings *s, long size) {
  settings = s;
  device.fix = s->fix;
  device.var = s->var;
  device.can_pan = s->can_pan;
  page_size = size;
  terminal_follow(&view);
}

bool device_named(int dirfd, const char *path) {
  return path && !strcmp(path, settings->device_path) &&
         (path[0] == '/' || dirfd == AT_FDCWD);
}

int device_open(const char *entry, int flags, mode_t mode) {
  char flag_text[160], error_text[16];
  log_open_flags(flags, flag_text, sizeof flag_text);
  int fd = -1, error = faults_open();
  if (!error) {
    memory_make(settings, page_size);
    view.memory_fd = memory_fd();
    view.memory_size = memory_size();
    fd = real_fcntl(memory_fd(),
                    (flags & O_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
    if (fd >= FD_TABLE_SIZE) {
      real_close(fd);
      fd = -1;
      error = EMFILE;
    } else if (fd < 0) {
      error = errno;
    } else {
      fd_add(fd, flags & O_ACCMODE);
    }
  }
  log_line("call=open entry=%s path=%s flags=%s mode=%#o result=%d errno=%s",
           entry, settings->device_path, flag_text, (unsigned)mode, fd,
           log_errno(error, error_text));
  if (fd < 0)
    errno = error;
  return fd;
}

// FBIOPAN_DISPLAY: the kernel's checks, then the fault injected, then the
// driver's part; an accepted pan is shown, saved and drawn. The picture is
// decoded only where a record needs it: the log's summary, the PNG (the
// terminal decodes the rows it draws).
static int pan(const char *entry, int fd, const void *argument) {
  faults_check_pan_limit();
  faults_count_pan();
  struct fb_var_screeninfo var;
  memcpy(&var, argument, sizeof var);
  char changed[512], error_text[16];
  log_changed_fields(&device.var, &var, changed, sizeof changed);
  int error = -fbdev_check_pan(&device, &var);
  if (!error)
    error = faults_held();
  if (!error)
    error = faults_pan();
  if (error) {
    log_line("call=ioctl entry=%s fd=%d request=FBIOPAN_DISPLAY xoffset=%u "
             "yoffset=%u changed=%s result=-1 errno=%s",
             entry, fd, var.xoffset, var.yoffset, changed,
             log_errno(error, error_text));
    errno = error;
    return -1;
  }
  fbdev_apply_pan(&device, &var);
  faults_count_accepted_pan();
  const uint32_t pans = faults_pans_accepted();
  char png_name[32] = "-", png_path[4096], shows[16] = "skipped";
  if (settings->png_dir) {
    snprintf(png_name, sizeof png_name, "pan-%06u.png", pans);
    snprintf(png_path, sizeof png_path, "%s/%s", settings->png_dir, png_name);
  }
  if ((settings->png_dir || log_active()) &&
      !picture_inspect(&view, settings->png_dir ? png_path : NULL, shows))
    snprintf(png_name, sizeof png_name, "failed");
  log_line("call=ioctl entry=%s fd=%d request=FBIOPAN_DISPLAY xoffset=%u "
           "yoffset=%u changed=%s result=0 errno=0 pan=%u shows=%s png=%s",
           entry, fd, var.xoffset, var.yoffset, changed, pans, shows, png_name);
  terminal_show(&view, clock_ns() / NS_PER_S, true);
  // The driver returns once the display has taken the new offset: at the
  // next vertical blank, where there is one.
  clock_wait_until(vblank_pan_returns(clock_program_ns(),
                                      vblank_period_ns(settings->refresh),
                                      settings->vsync));
  return 0;
}

// FBIO_WAITFORVSYNC: returns at the next vertical blank, at once, after the
// timeout, or not at all (ENOTTY), as the settings say.
static int wait_for_vsync(const char *entry, int fd) {
  int64_t returns = 0;
  int error = faults_held();
  if (!error)
    error =
        -vblank_wait(clock_program_ns(), vblank_period_ns(settings->refresh),
                     settings->vsync, &returns);
  char error_text[16];
  log_line("call=ioctl entry=%s fd=%d request=FBIO_WAITFORVSYNC result=%d "
           "errno=%s",
           entry, fd, error ? -1 : 0, log_errno(error, error_text));
  if (error) {
    errno = error;
    return -1;
  }
  clock_wait_until(returns);
  return 0;
}

int device_ioctl(const char *entry, int fd, unsigned long request,
                 void *argument) {
  // A display that another program holds refuses the wait for vsync
  // whatever the driver would do with it.
  const bool waits = settings->vsync != VSYNC_UNKNOWN || faults_held();
  const char *name = request == FBIOGET_FSCREENINFO   ? "FBIOGET_FSCREENINFO"
                     : request == FBIOGET_VSCREENINFO ? "FBIOGET_VSCREENINFO"
                     : request == FBIOPAN_DISPLAY     ? "FBIOPAN_DISPLAY"
                     : request == FBIO_WAITFORVSYNC && waits
                         ? "FBIO_WAITFORVSYNC"
                         : NULL;
  int error = !name || faults_not_framebuffer() ? ENOTTY
              : !argument                       ? EFAULT
                                                : faults_query(request);
  if (!error && request == FBIOPAN_DISPLAY)
    return pan(entry, fd, argument);
  if (!error && request == FBIO_WAITFORVSYNC)
    return wait_for_vsync(entry, fd);
  if (!error && request == FBIOGET_FSCREENINFO)
    error = -fbdev_get_fix(&device, argument);
  else if (!error)
    error = -fbdev_get_var(&device, argument);
  char request_text[24], error_text[16];
  if (!name)
    snprintf(request_text, sizeof request_text, "0x%lx", request);
  log_line("call=ioctl entry=%s fd=%d request=%s result=%d errno=%s", entry, fd,
           name ? name : request_text, error ? -1 : 0,
           log_errno(error, error_text));
  if (error)
    errno = error;
  return error ? -1 : 0;
}

void *device_mmap(const char *entry, void *address, size_t length, int prot,
                  int flags, int fd, int64_t offset) {
  // A mapping at a fixed address takes the pages asked for and no more.
  const bool fixed = flags & (MAP_FIXED | MAP_FIXED_NOREPLACE);
  int error = faults_mmap();
  if (!error)
    error = -fbdev_check_mmap(memory_size(), (uint64_t)page_size, length, prot,
                              flags, fd_access(fd), offset, !fixed);
  void *result = MAP_FAILED;
  if (!error)
    result = mappings_map(address, length, prot, flags, memory_fd(), offset,
                          fixed, &error);
  char prot_text[64], flag_text[64], error_text[16];
  log_protection(prot, prot_text, sizeof prot_text);
  log_mapping_flags(flags, flag_text, sizeof flag_text);
  log_line("call=mmap entry=%s address=0x%lx length=%zu prot=%s flags=%s fd=%d "
           "offset=%lld result=%s errno=%s",
           entry, (unsigned long)(uintptr_t)address, length, prot_text,
           flag_text, fd, (long long)offset,
           result == MAP_FAILED ? "MAP_FAILED" : "mapped",
           log_errno(error, error_text));
  if (result == MAP_FAILED)
    errno = error;
  return result;
}

int device_munmap(void *address, size_t length) {
  char *const start = address;
  char *const end = mappings_end_of_pages(address, length);
  const bool device_pages = mappings_cover(start, end);
  const int result = real_munmap(address, length);
  char error_text[16];
  if (device_pages)
    log_line("call=munmap length=%zu result=%d errno=%s", length, result,
             log_errno(result ? errno : 0, error_text));
  // Also where only a guard page was unmapped: it is no longer the
  // stand-in's to unmap.
  if (result == 0)
    mappings_forget(start, end);
  return result;
}
