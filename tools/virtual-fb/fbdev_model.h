// SPDX-License-Identifier: MIT
// The framebuffer device as Linux's framebuffer core answers for it: its
// two screen records, and the kernel's rules for FBIOGET_FSCREENINFO,
// FBIOGET_VSCREENINFO, FBIOPAN_DISPLAY and mmap. Pure functions that return
// 0 or -errno; they read and write nothing but the records given.
#pragma once

#include <linux/fb.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

struct fbdev {
  struct fb_fix_screeninfo fix;
  struct fb_var_screeninfo var; // the device's current record
  bool can_pan;                 // the driver has fb_pan_display
};

// FBIOGET_FSCREENINFO and FBIOGET_VSCREENINFO: the record into out.
int fbdev_get_fix(const struct fbdev *device, struct fb_fix_screeninfo *out);
int fbdev_get_var(const struct fbdev *device, struct fb_var_screeninfo *out);

// FBIOPAN_DISPLAY in two halves, as fb_pan_display() takes it: whether the
// kernel lets the pan asked for through to the driver (-EINVAL when not),
// and the driver's part, which moves the device's offsets (and the wrap
// flag) to the pan's.
int fbdev_check_pan(const struct fbdev *device,
                    const struct fb_var_screeninfo *pan);
void fbdev_apply_pan(struct fbdev *device, const struct fb_var_screeninfo *pan);

// What the driver's mmap allows of memory_size bytes of device memory, in
// pages of page_size, to a descriptor opened with access mode access
// (O_RDONLY, O_WRONLY, O_RDWR): -EINVAL for no length, an offset that is
// negative or not whole pages, an unknown mapping type or more than the
// memory holds from offset; -EACCES for a descriptor opened write-only, or
// for a shared writable mapping of one not opened read-write; -ENOMEM when
// the whole pages, and a guard page when guard, do not fit the address
// space.
int fbdev_check_mmap(uint64_t memory_size, uint64_t page_size, size_t length,
                     int prot, int flags, int access, int64_t offset,
                     bool guard);

// length rounded up to whole pages of page_size.
uint64_t fbdev_whole_pages(uint64_t length, uint64_t page_size);
