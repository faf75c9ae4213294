// SPDX-License-Identifier: MIT
#include "descriptors.h"

#include "fd_table.h"
#include "log.h"
#include "real.h"

#include <errno.h>
#include <limits.h>
#include <unistd.h>

// fd is forgotten whatever the result; errno is looked at only when result is not 0.
void descriptors_closed(const char *entry, int fd, int result) {
  fd_forget(fd);
  char error_text[16];
  log_line("call=close entry=%s fd=%d result=%d errno=%s", entry, fd, result,
           log_errno(result ? errno : 0, error_text));
}

int descriptors_copied(const char *entry, int fd, int copy) {
  // A dup2 of a descriptor onto itself closes nothing, so it must not reach the code below that
  // forgets copy.
  if (copy < 0 || copy == fd)
    return copy;
  // The number was the device's until this copy replaced it. This must come before fd_add, or the
  // new entry would be the one forgotten.
  if (fd_is_device(copy))
    descriptors_closed(entry, copy, 0);
  if (!fd_is_device(fd))
    return copy;
  char error_text[16];
  // The kernel has already made the copy, so it is closed again before the failure is reported;
  // errno is set last, after calls that may change it.
  if (copy >= FD_TABLE_SIZE) {
    real_close(copy);
    log_line("call=dup entry=%s fd=%d result=-1 errno=%s", entry, fd,
             log_errno(EMFILE, error_text));
    errno = EMFILE;
    return -1;
  }
  fd_add(copy, fd_access(fd));
  log_line("call=dup entry=%s fd=%d result=%d errno=0", entry, fd, copy);
  return copy;
}

int descriptors_close_range(unsigned first, unsigned last, int flags) {
  if (first > last)
    return real_close_range(first, last, flags); // refused as it is
  // Each own descriptor can split the span once, hence one range more than there are descriptors:
  // own 5 cuts 3 to 10 into 3 to 4 and 6 to 10.
  struct fd_range ranges[MAX_OWN_FDS + 1];
  const size_t n = fd_ranges_not_own(first, last, ranges);
  int result = 0;
  for (size_t i = 0; i < n && result == 0; i++)
    result = real_close_range(ranges[i].first, ranges[i].last, flags);
  // With CLOSE_RANGE_CLOEXEC the descriptors are only marked and stay open, so they stay tracked.
  if (result == 0 && !(flags & (int)CLOSE_RANGE_CLOEXEC))
    for (unsigned fd = first; fd <= last && fd < FD_TABLE_SIZE; fd++)
      if (fd_is_device((int)fd))
        descriptors_closed("close_range", (int)fd, 0);
  return result;
}

void descriptors_closefrom(int first) {
  const unsigned from = first > 0 ? (unsigned)first : 0;
  struct fd_range ranges[MAX_OWN_FDS + 1];
  const size_t n = fd_ranges_not_own(from, UINT_MAX, ranges);
  // Those below the stand-in's own one by one, the rest at once.
  for (size_t i = 0; i + 1 < n; i++)
    for (unsigned fd = ranges[i].first; fd <= ranges[i].last; fd++)
      real_close((int)fd);
  // closefrom has no upper end, so only the last range can be given to it.
  if (n > 0)
    real_closefrom((int)ranges[n - 1].first);
  for (int fd = (int)from; fd < FD_TABLE_SIZE; fd++)
    if (fd_is_device(fd))
      descriptors_closed("closefrom", fd, 0);
}
