// SPDX-License-Identifier: MIT
// The device memory: a memfd, or the file VIRTUAL_FB_MEMORY, of smem_len
// bytes rounded up to whole pages, every 32-bit word holding VIRTUAL_FB_FILL
// at first. Made at the first open of the device.
#pragma once

#include "settings.h"

#include <stdint.h>

// Makes it, once; a memory it cannot make ends the process (status 2).
void memory_make(const struct settings *s, long page_size);
// Its descriptor (-1 before it is made) and its length.
int memory_fd(void);
uint64_t memory_size(void);
