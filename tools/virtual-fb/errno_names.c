// SPDX-License-Identifier: MIT
#include "errno_names.h"

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

// Translates errno values to names and back by searching one table, so both directions know the
// same set.
static const struct {
  const char *name;
  int value;
} names[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EINTR", EINTR},
    {"EIO", EIO},       {"ENXIO", ENXIO},   {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM}, {"EACCES", EACCES}, {"EFAULT", EFAULT},
    {"EBUSY", EBUSY},   {"ENODEV", ENODEV}, {"EINVAL", EINVAL},
    {"ENFILE", ENFILE}, {"EMFILE", EMFILE}, {"ENOTTY", ENOTTY},
    {"EROFS", EROFS},   {"ENOSYS", ENOSYS}, {"EOVERFLOW", EOVERFLOW},
};

// The result may be buffer itself, so buffer must live as long as the text is used. The longest
// 32-bit number, -2147483648, takes 12 bytes with its terminator.
const char *errno_name(int error, char buffer[16]) {
  for (size_t i = 0; i < sizeof names / sizeof names[0]; i++)
    if (names[i].value == error)
      return names[i].name;
  snprintf(buffer, 16, "%d", error);
  return buffer;
}

// The match is exact, including case.
int errno_value(const char *name) {
  for (size_t i = 0; i < sizeof names / sizeof names[0]; i++)
    if (!strcmp(name, names[i].name))
      return names[i].value;
  return 0;
}
