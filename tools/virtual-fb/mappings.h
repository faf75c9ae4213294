// SPDX-License-Identifier: MIT
// The device's mappings: the pages of each still mapped, and the
// inaccessible guard page after each that the stand-in placed, so that a
// store past a mapping's last page dies by SIGSEGV. munmap may take pages
// from a mapping's start or end, or split it in two.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define MAX_MAPPINGS 64

void mappings_start(long page_size);
// Maps length bytes of memory_fd from offset, as mmap was asked to: at
// address exactly when fixed (the pages asked for and no more, as the
// program's own memory may come right after them), else where the kernel
// places it, with a guard page after it. Returns the mapping, or MAP_FAILED
// with the error in *error: ENOMEM when every slot is taken.
void *mappings_map(void *address, size_t length, int prot, int flags,
                   int memory_fd, int64_t offset, bool fixed, int *error);
// The pages from start to end are no longer the device's (unmapped, or
// mapped over): a mapping loses them at either end or is split in two, and
// one with no pages left unmaps its guard page. A guard page among them is
// no longer the stand-in's to unmap.
void mappings_forget(char *start, char *end);
// Whether any page from start to end is the device's.
bool mappings_cover(const char *start, const char *end);
// The end of the whole pages from address on that length covers, as the
// kernel counts them, at most the end of the address space.
char *mappings_end_of_pages(void *address, size_t length);
