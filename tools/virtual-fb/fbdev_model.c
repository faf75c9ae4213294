// SPDX-License-Identifier: MIT
#include "fbdev_model.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>

int fbdev_get_fix(const struct fbdev *device, struct fb_fix_screeninfo *out) {
  memcpy(out, &device->fix, sizeof *out);
  return 0;
}

int fbdev_get_var(const struct fbdev *device, struct fb_var_screeninfo *out) {
  memcpy(out, &device->var, sizeof *out);
  return 0;
}

int fbdev_check_pan(const struct fbdev *device,
                    const struct fb_var_screeninfo *pan) {
  const struct fb_fix_screeninfo *fix = &device->fix;
  const struct fb_var_screeninfo *var = &device->var;
  uint32_t yres = var->yres;
  bool refused = false;
  if (pan->yoffset > 0) {
    if (pan->vmode & FB_VMODE_YWRAP) {
      if (!fix->ywrapstep || pan->yoffset % fix->ywrapstep)
        refused = true;
      else
        yres = 0; // a wrapping pan may start on any row
    } else if (!fix->ypanstep || pan->yoffset % fix->ypanstep) {
      refused = true;
    }
  }
  if (pan->xoffset > 0 && (!fix->xpanstep || pan->xoffset % fix->xpanstep))
    refused = true;
  // Unsigned, as the kernel has them: a virtual area smaller than the
  // visible one lets any offset through.
  if (refused || !device->can_pan || pan->yoffset > var->yres_virtual - yres ||
      pan->xoffset > var->xres_virtual - var->xres)
    return -EINVAL;
  return 0;
}

void fbdev_apply_pan(struct fbdev *device,
                     const struct fb_var_screeninfo *pan) {
  device->var.xoffset = pan->xoffset;
  device->var.yoffset = pan->yoffset;
  if (pan->vmode & FB_VMODE_YWRAP)
    device->var.vmode |= FB_VMODE_YWRAP;
  else
    device->var.vmode &= ~(uint32_t)FB_VMODE_YWRAP;
}

uint64_t fbdev_whole_pages(uint64_t length, uint64_t page_size) {
  return (length + page_size - 1) / page_size * page_size;
}

int fbdev_check_mmap(uint64_t memory_size, uint64_t page_size, size_t length,
                     int prot, int flags, int access, int64_t offset,
                     bool guard) {
  const int type = flags & MAP_TYPE;
  if (length == 0 || offset < 0 || (uint64_t)offset % page_size ||
      (type != MAP_SHARED && type != MAP_PRIVATE &&
       type != MAP_SHARED_VALIDATE))
    return -EINVAL;
  // A private mapping is the program's own, which Linux lets it write.
  if (access == O_WRONLY ||
      (type != MAP_PRIVATE && (prot & PROT_WRITE) && access != O_RDWR))
    return -EACCES;
  // The driver maps no more than its memory, whole pages of it.
  if ((uint64_t)offset > memory_size || length > memory_size - (uint64_t)offset)
    return -EINVAL;
  // On a 32-bit machine the whole pages and the guard page must fit too.
  if (fbdev_whole_pages(length, page_size) + (guard ? page_size : 0) > SIZE_MAX)
    return -ENOMEM;
  return 0;
}
