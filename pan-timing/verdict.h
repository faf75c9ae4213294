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

enum exit_status { measured = 0, not_timed = 1, bad_usage = 2 };

// One series of timed calls: how long each took, and the interval from one's
// return to the next's (intervals[i - 1] ends at call i), in milliseconds;
// how many returned, and the errno of the one that failed (0: none did).
struct series {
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

enum class outcome {
  cannot_pan,     // a pan was refused
  timed_out,      // the pans, the waits or both end at the kernel's timeout
  at_once,        // the pans return at once
  works,          // they take as long after a pause
  own_work,       // less after a pause, but no vertical-blank interrupt
  something_else, // they wait, but not as often as the blank comes
  synced,         // they wait for the vertical blank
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
