// SPDX-License-Identifier: MIT
// The log: one line a call, "t=SECONDS" on the stand-in's clock and the
// fields given, written at once so that nothing is lost when the process
// dies; and the texts its fields are made of.
#pragma once

#include <linux/fb.h>
#include <stdbool.h>
#include <stddef.h>

// Opens the log (truncated), or ends the process (status 2).
void log_open(const char *path);
// Whether there is a log.
bool log_active(void);
// One line, when there is a log; errno is left as it was.
__attribute__((format(printf, 1, 2))) void log_line(const char *format, ...);

// "0" for no error, else the errno's name ("ENOENT").
const char *log_errno(int error, char buffer[16]);
// The open flags as names joined by '|', with any others in hexadecimal.
void log_open_flags(int flags, char *out, size_t size);
// "PROT_READ|PROT_WRITE", "PROT_NONE", ...
void log_protection(int prot, char *out, size_t size);
// "MAP_SHARED", with any other flags in hexadecimal.
void log_mapping_flags(int flags, char *out, size_t size);
// The fields of the variable screen information that differ between two
// records, as names joined by ','; "-" when none do.
void log_changed_fields(const struct fb_var_screeninfo *a,
                        const struct fb_var_screeninfo *b, char *out,
                        size_t size);
