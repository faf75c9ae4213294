// SPDX-License-Identifier: MIT
// The display's frame CRCs, read: the one parser of the CRC source's data
// file and of DRM's atomic state (which CRTC is active), and when a buffer
// held on the display has settled. Pure functions over text and records:
// the tool reads the files, these read the text.
#pragma once

#include "verdict.h"

#include <cstddef>

// A line of the data file, its newline taken off: "0xFRAME 0xCRC ...", the
// frame "XXXXXXXXXX" where the driver has no frame counter.
enum class crc_line {
  counted,   // a record with a frame counter
  uncounted, // a record without
  malformed, // no record
};

crc_line parse_crc_line(const char *text, size_t length, crc_frame &out);

// Feeds `length' bytes of the data file, read at read_ms, to the capture:
// each line that ends in them is parsed, the NUL bytes that pad each record
// skipped, a line cut between two reads kept for the next, and each record
// appended to the frames (its counter unwrapped past 2^32, or counted where
// there is none). A line that is no record, or a frame that does not come
// after the last one, is counted as malformed.
void feed_crc(crc_capture &c, const char *bytes, size_t length, double read_ms);

// The CRTC to read: the index of the first CRTC that DRM's atomic state
// (dri/K/state) shows active, a "crtc[ID]: NAME" block with "active=1";
// crtc-0 where none is.
int active_crtc(const char *state);

// What the tool found looking for the device's CRC folder, in order: its
// DRM card in sysfs, debugfs's dri/K (0 or the errno of stat), whether
// /sys/kernel/debug is a debugfs, the CRTC's crc folder (0 or the errno).
struct crc_search {
  bool card;
  int dri_error;
  bool debugfs;
  int crc_error;
};

// scan_out_state::seen where the folder is there, else why not.
scan_out_state crc_search_state(const crc_search &s);

// Whether the frames read after since_ms show one picture: at least
// settled_frames of them, the last settled_frames alike; and how many were
// read since.
struct hold {
  int frames;
  bool settled;
};

hold hold_of(const crc_capture &c, double since_ms);

// Whether two frames show the same picture: the same CRC values.
bool same_picture(const crc_frame &a, const crc_frame &b);

// The pictures the display showed as it was held before the timed pans: of
// offsets[0] (after hold_ms[0]), offsets[1] (after hold_ms[1]) and the
// offset found (before hold_ms[0]), each the latest run of settled_frames
// alike frames; false where one has none.
bool buffer_pictures(const scan_out &s, crc_frame pictures[3]);
