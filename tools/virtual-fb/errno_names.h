// SPDX-License-Identifier: MIT
// errno values by name, as the settings take them and the log writes them.
#pragma once

// The name of an errno value ("ENOENT"), or its number as text in buffer.
const char *errno_name(int error, char buffer[16]);
// The value of an errno name ("ENOENT"), or 0 for one not known.
int errno_value(const char *name);
