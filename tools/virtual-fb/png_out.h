// SPDX-License-Identifier: MIT
// A PNG of 8-bit RGB rows, written row by row to a file.
#pragma once

#include <stdbool.h>
#include <stdint.h>

struct png_out;

// Starts the file at path, width by height; NULL when it cannot.
struct png_out *png_out_begin(const char *path, uint32_t width,
                              uint32_t height);
// One row of 3 bytes a pixel; false once the PNG cannot be written.
bool png_out_row(struct png_out *out, uint8_t *rgb);
// Ends the PNG (ok false: an earlier part failed) and closes the file.
// Returns whether the whole file was written.
bool png_out_end(struct png_out *out, bool ok);

// Makes the folder dir if need be and tries it by making a file there, or
// ends the process (status 2).
void png_out_check_folder(const char *dir);
