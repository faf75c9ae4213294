// SPDX-License-Identifier: MIT
// fb_pan_timing's judgement: the thresholds, the record of what the tool
// measured, the figures it prints of it, and the one verdict they give.
// Pure functions: the tool measures and prints, these decide.
#pragma once

#include <cstddef>
#include <cstdint>

// How many pans are timed back to back, and again after pauses, and how
// many waits.
constexpr int pan_count = 20;
constexpr int wait_count = 20;
// A pan or wait whose median is this long or longer waits for something: no
// display refreshes faster than 500 Hz, and a pan that only moves an offset
// returns well within a millisecond.
constexpr double waiting_ms = 2.0;
// A median this long or longer is the kernel's 100 ms timeout: the
// vertical-blank interrupt never arrived (no display refreshes below 11 Hz).
constexpr double timeout_ms = 90.0;
// Pans that take time wait for the blank when, after a pause of half their
// time, they take at most this share of what the pans between the pauses
// take: they return at the same blank. Pans that work take as long.
constexpr double paused_share = 0.75;
// Pans that wait for the blank return as often as FBIO_WAITFORVSYNC does,
// where it waits: within a quarter of its period.
constexpr double period_tolerance = 0.25;

static_assert(wait_count <= pan_count);

// The display's own frame CRCs (DRM's CRC interface in debugfs), where the
// device's CRTC has a source. A source that gives no frame for this long
// gives none.
constexpr int crc_silence_ms = 1000;
// A buffer's picture is the CRC its frames show once the display has held it
// for this many frames in a row (a frame read since the pan to it returned
// can still be the last of the one before); each buffer is held for at most
// hold_frames_max frames for it.
constexpr int settled_frames = 2;
constexpr int hold_frames_max = 30;
// Frames read after the pan back, so that the last pans have theirs.
constexpr int frames_after = 3;
// A frame's CRC is read within this share of a frame after the frame
// begins: a pan made later than that before the reading cannot show in it.
// A pan's latency is the frames from the pan to the reading of the first
// frame that shows it, less this share, rounded up.
constexpr double crc_read_share = 0.25;
// By the CRCs, pans are synced when no frame shows parts of two buffers and
// the median pan shows within this many frames (the next frame, or one more
// where the driver gives a frame's CRC once the frame has been sent out).
constexpr int synced_latency_frames = 2;
// The pans are judged by their latency where at least this share of them
// show; fewer were undone by the next before a frame came (pans that return
// at once), or the display stopped following them.
constexpr double shown_share = 0.5;
// The most CRC values of a frame (the kernel's DRM_MAX_CRC_NR), and the
// frames kept (17 s at 60 Hz; the tool's run takes about 2 s).
constexpr int crc_values_max = 10;
constexpr int crc_frames_max = 1024;

enum exit_status { measured = 0, not_timed = 1, bad_usage = 2 };

// One series of timed calls: how long each took, and the interval from one's
// return to the next's (intervals[i - 1] ends at call i), in milliseconds;
// how many returned, and the errno of the one that failed (0: none did).
struct series {
  double starts[pan_count]; // when each call was made, on the same clock
  double durations[pan_count];
  double intervals[pan_count];
  int count;
  int error;
};

// Where the pans go: the virtual height in whole screens, and the offsets
// panned to in turn, between the first two buffers where there are two
// (first to the one not shown), else the offset found, again and again.
struct pan_plan {
  uint32_t buffers;
  uint32_t offsets[2];
};

pan_plan plan_pans(uint32_t yres, uint32_t yres_virtual, uint32_t yoffset);

// One frame's record in the CRC source's data file: its number (the frame
// counter, unwrapped, or counted from the first where the driver gives
// none), its CRC values, and when the tool read it (ms, CLOCK_MONOTONIC).
struct crc_frame {
  int64_t frame;
  int values;
  uint32_t crc[crc_values_max];
  double read_ms;
};

// The frames read, in order, as crc.h's parser leaves them.
struct crc_capture {
  crc_frame frames[crc_frames_max];
  int count;
  int malformed;           // lines that are no record, or a frame again
  bool full;               // frames after crc_frames_max were dropped
  int uncounted;           // records without a frame counter (counted on)
  bool counted;            // the last record had a frame counter
  uint32_t last_counter;   // and this was it
  char pending[128];       // a line not yet ended
  unsigned pending_length; // its length (past pending: too long)
};

// Where the frame CRCs are, or why none were seen.
enum class scan_out_state {
  not_looked,  // --no-crc
  not_drm,     // the device is no DRM device (no fbN/device/drm/cardK)
  not_mounted, // debugfs is not mounted
  not_root,    // debugfs is root's to read
  no_source,   // the CRTC has no crc folder: the driver has no CRC source
  refused,     // the control file could not be opened or written ("auto")
  not_opened,  // the data file could not be opened
  no_frame,    // no frame within crc_silence_ms
  unsettled,   // a buffer held for hold_frames_max frames gave no picture
  not_held,    // a pan to hold a buffer was refused
  stopped,     // the frames stopped (crc_silence_ms) during the run
  ended,       // the data file ended, or could not be read, during the run
  seen,        // frames from the first pan to after the pan back
};

// The CRC source and what it gave, with the times that place the pans
// among its frames: before the timed pans, the display was held on the
// first and then the second buffer panned to, each until its picture
// settled.
struct scan_out {
  scan_out_state state;
  int error;        // refused, not_opened, not_held, ended: the errno (0: none)
  char folder[256]; // the crc folder, or the path that was not there
  int card, crtc;   // dri/CARD and crtc-CRTC; -1 where given (--crc)
  double hold_ms[2];   // the calls of the pans to offsets[0] and offsets[1]
  double first_pan_ms; // the first timed pan's call: frames judged from it
  double restore_ms;   // the pan back's call (-1: none)
  // DRM's vblank count of the CRTC just before each pan's call (the frame
  // counter of the CRC records: a pan shows at the earliest in the frame
  // after it), where the card's node answered for every pan (vblanks):
  // of m.pans and m.paused_pans, by index, and of the pan back.
  bool vblanks;
  uint32_t pan_vblanks[2][pan_count];
  uint32_t restore_vblank;
  crc_capture capture;
};

// What the tool found and measured.
struct measurement {
  uint32_t xoffset;             // as found, which every pan keeps
  pan_plan plan;                // the rows panned to
  uint32_t ypanstep, ywrapstep; // the driver's vertical pan steps
  bool ywrap;  // the display wraps (FB_VMODE_YWRAP as found), and so do the
               // pans: their step is ywrapstep
  series pans; // back to back
  unsigned pause_us;  // before every other one of paused_pans
  series paused_pans; // with that pause before the first, the third, ...;
                      // none where the pans took no time or timed out
  series waits;       // FBIO_WAITFORVSYNC, back to back
  bool panned;        // the display may have moved: the offset goes back
  int restore_error;  // the errno of the pan back, 0 where it worked
  scan_out scan;      // the display's frame CRCs, where they were seen
};

// The pause before every other pan of the second series: half the pans'
// median where they take time and do not time out, else 0 (no second
// series).
unsigned pause_before_pans(const measurement &m);

// The median, shortest and longest of `count' values; all 0 for none.
struct summary {
  int count;
  double median, shortest, longest;
};

summary summarise(const double *values, int count);

// The figures the tool prints, each a summary, and the only ones a verdict
// quotes.
struct figures {
  summary pans, pan_intervals;
  summary paused_pans;   // the pans after a pause
  summary unpaused_pans; // the pans between them
  summary waits, wait_intervals;
};

figures figures_of(const measurement &m);

// What the frame CRCs show of the timed pans, where they were seen.
struct scan_out_figures {
  bool judged;           // pictures and frames to judge the pans by
  crc_frame pictures[3]; // of offsets[0], offsets[1], and the offset found
  bool alike;            // the first two alike: no pan can be told
  double period_ms;      // of the frames, from their counters and readings
  int frames;            // read from the first timed pan on
  int torn;              // of those, showing no picture: torn or mixed
  int pans;              // the timed pans
  int shown;             // of those, shown by a frame
  double median_latency; // in frames, of those shown
  int longest_latency;
};

scan_out_figures scan_out_figures_of(const measurement &m);

// The text after "scan-out: ": where the CRCs come from, or why none were
// seen ("not seen: ..."), into `text' (cut to its size).
void word_scan_out(const scan_out &s, char *text, size_t size);

enum class outcome {
  cannot_pan,     // a pan was refused
  timed_out,      // the pans, the waits or both end at the kernel's timeout
  at_once,        // the pans return at once
  works,          // they take as long after a pause
  own_work,       // less after a pause, but no vertical-blank interrupt
  something_else, // they wait, but not as often as the blank comes
  synced,         // they wait for the vertical blank
  // By the frame CRCs, where they were seen and the pans were timed:
  crc_synced, // each pan shows whole, within synced_latency_frames
  crc_late,   // whole, but later
  crc_tears,  // some frame shows neither buffer whole
  crc_unseen, // no frame showed most pans
};

// What the wait for vsync did, where a verdict says so.
enum class wait_outcome {
  unknown, // ENOTTY: the driver does not know it
  fails,   // with another error
  at_once, // returns at once
  waits,   // waits for a blank, every wait_period_ms
};

// The one verdict: its outcome, the figures it quotes (medians the tool
// prints, and the pause), and the exit status: 1 where a pan was refused or
// the offset could not be put back, else 0.
struct verdict {
  outcome kind;
  wait_outcome wait;
  int error;                 // cannot_pan: the pan's; wait fails: the wait's
  uint32_t xoffset, yoffset; // cannot_pan: the offset the pan asked for
  bool no_ypanstep;          // cannot_pan: to a row with no vertical step
  bool ywrap;                // the pans wrap: that step is ywrapstep
  bool pans_timed_out, waits_timed_out;
  bool one_buffer;       // nothing to tear between
  double pan_ms;         // the pans' median
  double pan_period_ms;  // the median interval between their returns
  double paused_ms;      // the median of the pans after a pause
  double unpaused_ms;    // and of those between
  double pause_ms;       // the pause
  double wait_ms;        // the waits' median
  double wait_period_ms; // the median interval between their returns
  scan_out_figures crc;  // crc_*: what the frame CRCs showed
  exit_status status;
};

verdict judge(const measurement &m);

// The verdict in words, the text after "verdict: ", into `text' (cut to
// its size).
void word_verdict(const verdict &v, char *text, size_t size);

// The name of an errno value, as the kernel's headers spell it.
const char *errno_name(int error);

// A line that repeats the command line keeps at most this many characters
// (as the diagnosis cuts its lines), with the count of the rest.
constexpr size_t line_limit = 400;

// Where to cut `text' to keep at most `limit' characters of it, whole
// UTF-8 characters: the bytes kept, and how many characters are left out.
struct text_cut {
  size_t bytes;
  size_t rest;
};

text_cut cut_text(const char *text, size_t limit);
