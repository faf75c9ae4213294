// SPDX-License-Identifier: MIT
// The stand-in's settings, read once from its VIRTUAL_FB_* environment
// variables.
#pragma once

#include "vblank.h"

#include <linux/fb.h>
#include <stdbool.h>
#include <stdint.h>

struct settings {
  const char *device_path;
  struct fb_var_screeninfo var; // as the device reports it at start
  struct fb_fix_screeninfo fix;
  bool can_pan;

  // Faults: an errno value, 0 for none.
  int open_error;
  int fscreeninfo_error;
  int vscreeninfo_error;
  int mmap_error;
  bool not_framebuffer;
  uint32_t pan_failure; // the pan that fails, counting from 1; 0 for none
  int pan_error;
  bool held; // another program holds the display: pans and waits fail

  // The vertical blank.
  double refresh;        // in hertz; 0 for none
  enum vsync_wait vsync; // what FBIO_WAITFORVSYNC does

  // Time.
  bool fake_clock;
  double speed;
  uint32_t pan_limit; // 0 for none

  // Records.
  const char *log_path;
  const char *png_dir;
  const char *memory_path;
  const char *terminal_path;
  uint32_t fill;
};

// Exit status when a setting cannot be understood.
#define VIRTUAL_FB_EXIT_BAD_SETTING 2
// Exit status when the pan limit ends the process.
#define VIRTUAL_FB_EXIT_PAN_LIMIT 3

// Reads the settings; on a bad value, says which and ends the process with
// VIRTUAL_FB_EXIT_BAD_SETTING.
void read_settings(struct settings *s);
