// SPDX-License-Identifier: MIT
#include "start.h"

#include "clock.h"
#include "device_calls.h"
#include "faults.h"
#include "log.h"
#include "mappings.h"
#include "png_out.h"
#include "real.h"
#include "settings.h"
#include "terminal.h"

#include <stdbool.h>
#include <unistd.h>

static struct settings settings;
static bool started;

// Indexed by settings.vsync, so the names must stay in the order of enum vsync_wait.
static const char *const vsync_names[] = {"enotty", "blank", "at-once",
                                          "timeout"};

static void log_start(void) {
  const struct fb_var_screeninfo *v = &settings.var;
  const struct fb_fix_screeninfo *f = &settings.fix;
  log_line("event=start device=%s xres=%u yres=%u xres_virtual=%u "
           "yres_virtual=%u xoffset=%u yoffset=%u bits_per_pixel=%u "
           "red=%u/%u green=%u/%u blue=%u/%u transp=%u/%u line_length=%u "
           "smem_len=%u can_pan=%d xpanstep=%u ypanstep=%u ywrapstep=%u "
           "refresh=%g vsync=%s clock=%s speed=%g pan_limit=%u",
           settings.device_path, v->xres, v->yres, v->xres_virtual,
           v->yres_virtual, v->xoffset, v->yoffset, v->bits_per_pixel,
           v->red.offset, v->red.length, v->green.offset, v->green.length,
           v->blue.offset, v->blue.length, v->transp.offset, v->transp.length,
           f->line_length, f->smem_len, settings.can_pan, f->xpanstep,
           f->ypanstep, f->ywrapstep, settings.refresh,
           vsync_names[settings.vsync], settings.fake_clock ? "fake" : "real",
           settings.speed, settings.pan_limit);
}

void stand_in_ready(void) {
  if (started)
    return;
  // Set before the work, so that a call that comes back here during the start returns at once
  // instead of recursing.
  started = true;
  real_look_up();
  read_settings(&settings);
  clock_start(settings.fake_clock, settings.speed);
  const long page_size = sysconf(_SC_PAGESIZE);
  faults_start(&settings);
  mappings_start(page_size);
  device_start(&settings, page_size);
  if (settings.log_path)
    log_open(settings.log_path);
  if (settings.terminal_path)
    terminal_open(settings.terminal_path);
  if (settings.png_dir)
    png_out_check_folder(settings.png_dir);
  // Comes after log_open, so that the line can reach the log opened there.
  log_start();
}

bool stand_in_started(void) {
  real_look_up();
  return started;
}

__attribute__((constructor)) static void start_at_load(void) {
  stand_in_ready();
}
