// SPDX-License-Identifier: MIT
#include "mappings.h"

#include "fbdev_model.h"
#include "real.h"

#include <errno.h>
#include <sys/mman.h>

static long page_size;

// The pages from start to end still mapped, and the guard page after them
// (NULL for none, as for a mapping at a fixed address); start NULL for a
// free slot.
static struct {
  char *start, *end;
  char *guard;
} mappings[MAX_MAPPINGS];

void mappings_start(long size) { page_size = size; }

// The first free place, MAX_MAPPINGS for none.
static size_t free_slot(void) {
  size_t slot = 0;
  while (slot < MAX_MAPPINGS && mappings[slot].start)
    slot++;
  return slot;
}

char *mappings_end_of_pages(void *address, size_t length) {
  const uintptr_t from = (uintptr_t)address;
  const uint64_t pages = fbdev_whole_pages(length, (uint64_t)page_size);
  return (char *)(pages > UINTPTR_MAX - from ? UINTPTR_MAX
                                             : from + (uintptr_t)pages);
}

void mappings_forget(char *start, char *end) {
  for (size_t i = 0; i < MAX_MAPPINGS; i++)
    if (mappings[i].guard && mappings[i].guard >= start &&
        mappings[i].guard < end)
      mappings[i].guard = NULL; // no longer the stand-in's page
  for (size_t i = 0; i < MAX_MAPPINGS; i++) {
    char *const first = mappings[i].start, *const last = mappings[i].end;
    if (!first || end <= first || start >= last)
      continue;
    if (start <= first && end >= last) {
      if (mappings[i].guard)
        real_munmap(mappings[i].guard, (size_t)page_size);
      mappings[i].start = NULL;
    } else if (start <= first) {
      mappings[i].start = end;
    } else if (end >= last) {
      mappings[i].end = start;
    } else {
      // A hole in the middle: the pages after it become a mapping of their
      // own, with the guard page. Without a free slot they stay counted
      // here, and are forgotten with the rest.
      size_t k = 0;
      while (k < MAX_MAPPINGS && mappings[k].start)
        k++;
      if (k == MAX_MAPPINGS)
        continue;
      mappings[k].start = end;
      mappings[k].end = last;
      mappings[k].guard = mappings[i].guard;
      mappings[i].end = start;
      mappings[i].guard = NULL;
    }
  }
}

bool mappings_cover(const char *start, const char *end) {
  for (size_t i = 0; i < MAX_MAPPINGS; i++)
    if (mappings[i].start && start < mappings[i].end && end > mappings[i].start)
      return true;
  return false;
}

void *mappings_map(void *address, size_t length, int prot, int flags,
                   int memory_fd, int64_t offset, bool fixed, int *error) {
  if (free_slot() == MAX_MAPPINGS) {
    *error = ENOMEM;
    return MAP_FAILED;
  }
  const int type = flags & MAP_TYPE;
  const int shared_flags =
      (flags & ~MAP_TYPE) | (type == MAP_PRIVATE ? MAP_PRIVATE : MAP_SHARED);
  const size_t mapped = (size_t)fbdev_whole_pages(length, (uint64_t)page_size);
  const size_t guard = fixed ? 0 : (size_t)page_size;
  void *result;
  if (fixed) {
    result = real_mmap(address, length, prot, shared_flags, memory_fd,
                       (off_t)offset);
    if (result == MAP_FAILED)
      *error = errno;
  } else {
    // Reserve the mapping and a page more, inaccessible, then put the
    // device memory over all but that last page.
    void *base = real_mmap(address, mapped + guard, PROT_NONE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
      *error = errno;
      return MAP_FAILED;
    }
    result = real_mmap(base, mapped, prot, shared_flags | MAP_FIXED, memory_fd,
                       (off_t)offset);
    if (result == MAP_FAILED) {
      *error = errno;
      real_munmap(base, mapped + guard);
    }
  }
  if (result == MAP_FAILED)
    return result;
  mappings_forget(result, mappings_end_of_pages(result, length));
  // Looked for again: a mapping that this one split may have taken the
  // place. Without one it stays untracked, as a split half does.
  const size_t slot = free_slot();
  if (slot < MAX_MAPPINGS) {
    mappings[slot].start = result;
    mappings[slot].end = (char *)result + mapped;
    mappings[slot].guard = guard ? mappings[slot].end : NULL;
  }
  return result;
}
