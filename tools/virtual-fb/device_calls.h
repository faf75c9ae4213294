// SPDX-License-Identifier: MIT
// The device's calls, as the entry points hand them over: the call layer
// over the device model (fbdev_model.h). Each is answered by the model,
// unless a fault injected fails it, and recorded (the log, and at each
// accepted pan the picture, its PNG and the terminal).
#pragma once

#include "settings.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

void device_start(const struct settings *s, long page_size);
// Whether path, relative to dirfd, is the device's.
bool device_named(int dirfd, const char *path);
// Each returns as the C library's call does, with errno set on failure.
int device_open(const char *entry, int flags, mode_t mode);
int device_ioctl(const char *entry, int fd, unsigned long request,
                 void *argument);
void *device_mmap(const char *entry, void *address, size_t length, int prot,
                  int flags, int fd, int64_t offset);
// munmap, of any pages: those of the device's mappings are logged.
int device_munmap(void *address, size_t length);
