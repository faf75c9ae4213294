// SPDX-License-Identifier: MIT
// The device's descriptors through the calls that copy and close them:
// each copy of a device descriptor is the device, opened as the first was;
// each one closed (or replaced by a dup2 or dup3 of another file) is
// forgotten, so that the next file given that number is that file. Each is
// logged with the entry point that made or closed it.
#pragma once

// After entry made copy a duplicate of fd (or failed, copy -1): returns copy,
// or -1 with errno EMFILE for a copy of the device past what is tracked.
int descriptors_copied(const char *entry, int fd, int copy);
// Device descriptor fd closed by entry, with the result given.
void descriptors_closed(const char *entry, int fd, int result);
// close_range and closefrom, leaving the stand-in's own descriptors open,
// as the program never opened them.
int descriptors_close_range(unsigned first, unsigned last, int flags);
void descriptors_closefrom(int first);
