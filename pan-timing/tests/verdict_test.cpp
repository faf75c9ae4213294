// SPDX-License-Identifier: MIT
// fb_pan_timing's verdict on synthetic records: each kind of display, the
// words a user reads and the exit status; the figures it prints; where the
// pans go.
#include "verdict.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

// `count' calls that each took `duration' ms, returning `interval' ms apart;
// the call after them failed with `error' where there is one.
series calls(double duration, double interval, int count = pan_count,
             int error = 0) {
  // Unlike time_calls, this does not limit count, so a caller must pass pan_count at most.
  series s = {};
  for (int i = 0; i < count; i++)
    s.durations[i] = duration;
  // One interval fewer than there are calls: 20 calls have 19, and a count of 0 or 1 has none.
  for (int i = 0; i + 1 < count; i++)
    s.intervals[i] = interval;
  s.count = count;
  s.error = error;
  return s;
}

// Pans after a pause (the first, the third, ...) and between them.
series paused_calls(double paused, double unpaused, int count = pan_count,
                    int error = 0) {
  // This sets the count, the error and the intervals; the durations, 0 so far, are filled in
  // below.
  series s = calls(0, paused + unpaused, count, error);
  // Even indices are the paused ones, as in time_calls, which pauses before calls 0, 2, 4 and so
  // on. The two must agree, or the figures would mix the two kinds.
  for (int i = 0; i < count; i++)
    s.durations[i] = i % 2 ? unpaused : paused;
  return s;
}

// The state time_calls leaves when its very first call fails: nothing counted, and the error set.
series failing(int error) { return calls(0, 0, 0, error); }

// Three buffers of 48 rows, the display found on the first: the pans go
// to rows 48 and 0 in turn.
measurement display(series pans, series paused, series waits) {
  measurement m = {};
  m.plan = plan_pans(48, 144, 0);
  m.ypanstep = 1;
  m.pans = pans;
  // Must come after the pans are set, since the pause is worked out from their median, as in main:
  // 16.67 ms gives 8335 us.
  m.pause_us = pause_before_pans(m);
  m.paused_pans = paused;
  m.waits = waits;
  // The display has moved, and restore_error stays 0 from the initialiser, as when the offset went
  // back without an error.
  m.panned = true;
  return m;
}

// What the pans and waits do at 60 Hz.
const series blank = calls(16.67, 16.67);
// The pause uses up half the frame, so the pan after it waits only for the rest, 8.33 ms. The next
// pan starts at a blank and waits a whole frame, 16.67 ms.
const series after_pauses = paused_calls(8.33, 16.67);
// A series that was not run: no calls and no error. This is how main leaves the paused pans when
// the pause is 0; a refused series differs by its error.
const series none = {};
const series at_once = calls(0.05, 0.06);
const series enotty = failing(ENOTTY);

// The buffer has the size of main's, so a case sees the text exactly as the tool would print it
// after "verdict: ".
std::string words(const measurement &m) {
  char text[512];
  word_verdict(judge(m), text, sizeof text);
  return text;
}

// The cases fill these fields by position, so their order matters. The name becomes part of the
// test's name: GoogleTest wants it unique in the suite and made of letters, digits and
// underscores.
struct verdict_case {
  const char *name;
  measurement record;
  exit_status status;
  std::string text;
};

// GoogleTest finds this through the type's namespace and uses it to show the parameter; without it
// a failure would list the raw bytes of the record.
void PrintTo(const verdict_case &c, std::ostream *os) { *os << c.name; }

class Verdicts : public testing::TestWithParam<verdict_case> {};

// Neither check is fatal, so the status is still compared when the words differ. The two can
// disagree on purpose: the case whose offset was not put back keeps the synced text but has the
// status not_timed.
TEST_P(Verdicts, SayWhatTheDisplayDoes) {
  const verdict_case &c = GetParam();
  EXPECT_EQ(words(c.record), c.text);
  EXPECT_EQ(judge(c.record).status, c.status);
}

// Ends the not-synced texts of displays with more than one buffer. The one-buffer cases leave it
// out, which checks that the verdict does not speak of tearing there.
const char tearing[] = "; a frame can show parts of two buffers (tearing)";
// A std::string, like the next one, so that + joins the pieces of an expected text; two plain
// literals or arrays could not be added.
const std::string not_synced = "not synced: a pan takes ";
const std::string at_once_pans = "not synced: a pan returns at once ";

// A series whose durations alternate, so that its median (of an even
// count) lies between the two middle values.
series alternating(double a, double b, double interval) {
  // With a = 0.1 and b = 0.2, ten of the twenty durations have each value, so the middle two are
  // 0.1 and 0.2 and the median is 0.15, a figure that no single call took.
  series s = calls(a, interval);
  for (int i = 1; i < pan_count; i += 2)
    s.durations[i] = b;
  return s;
}

// Everything measured is as on a synced display; only the pan back failed. So any change in the
// result comes from restore_error alone.
measurement restore_failed() {
  measurement m = display(blank, after_pauses, blank);
  m.restore_error = EINVAL;
  return m;
}

// One buffer: the pans go to the offset found, and nothing can tear.
measurement one_buffer(series pans, series paused, series waits) {
  // display works out the pause from the pans, and then only the plan is replaced: 48 rows of 48
  // hold one buffer, and both offsets are 0.
  measurement m = display(pans, paused, waits);
  m.plan = plan_pans(48, 48, 0);
  return m;
}

// Two buffers, the fewest a program flips between.
measurement two_buffers(series pans, series paused, series waits) {
  measurement m = display(pans, paused, waits);
  m.plan = plan_pans(48, 96, 0);
  return m;
}

// Like the case of the first pan refused, but with a step of 0, which adds the words on ypanstep
// to the verdict.
measurement without_ypanstep() {
  measurement m = display(failing(EINVAL), none, enotty);
  m.ypanstep = 0;
  return m;
}

// Steps the pans do not take: a display that does not wrap, whose driver
// has only a wrap step, and one that wraps, with only a pan step.
measurement only_a_ywrapstep() {
  measurement m = without_ypanstep();
  m.ywrapstep = 1;
  return m;
}

// One buffer, found a row down, with no pan step: the pans go there.
measurement one_buffer_a_row_down_without_ypanstep() {
  measurement m = one_buffer(failing(EINVAL), none, enotty);
  m.plan = plan_pans(48, 48, 1);
  m.ypanstep = 0;
  return m;
}

measurement wrapping_without_ywrapstep() {
  measurement m = display(failing(EINVAL), none, enotty);
  m.ywrap = true;
  return m;
}

// A firmware framebuffer: one buffer, no pan step, and no pan at all, even
// to row 0, for which the kernel asks for no pan step.
measurement firmware_framebuffer() {
  measurement m = one_buffer(failing(EINVAL), none, enotty);
  m.ypanstep = 0;
  return m;
}

// 16.67 ms prints as 16.7, and 1000 / 16.67 = 59.99 as 60 Hz.
const std::string synced_60 =
    "synced: each pan waits for the vertical blank, every 16.7 ms (60 Hz); a "
    "frame shows one whole buffer";

// Each a record and its verdict; in an array, as the records are large
// (a whole CRC capture each) for testing::Values's copies on the stack.
const verdict_case records[] = {
    verdict_case{"pans_and_waits_at_the_blank",
                 display(blank, after_pauses, blank), measured, synced_60},
    // On a loaded machine a pan after a pause can take as long as one
    // without: the waits, returning as often as the pans, still tell.
    verdict_case{"pans_as_often_as_the_waits_a_pause_or_not",
                 display(blank, paused_calls(16.6, 16.67), blank), measured,
                 synced_60},
    verdict_case{"pans_within_a_quarter_of_the_waits_period",
                 display(calls(20, 20), paused_calls(20, 20), blank), measured,
                 "synced: each pan waits for the vertical blank, every 20.0 ms "
                 "(50 Hz); a frame shows one whole buffer"},
    verdict_case{"pans_less_after_a_pause_and_no_wait_for_vsync",
                 display(calls(20, 20), paused_calls(10, 20), enotty), measured,
                 "synced: each pan waits for the vertical blank, every 20.0 ms "
                 "(50 Hz); a frame shows one whole buffer"},
    // A wait that fails is no witness: the pauses tell, and the period
    // quoted is that of the pans' returns, not their time.
    verdict_case{
        "pans_less_after_a_pause_and_a_wait_that_fails",
        display(calls(16.3, 16.81), paused_calls(8.1, 16.3), failing(EIO)),
        measured,
        "synced: each pan waits for the vertical blank, every 16.8 ms "
        "(59 Hz); a frame shows one whole buffer"},
    // A loaded machine: the tool takes 8 ms between pans and between
    // waits, each returning a frame after the last.
    verdict_case{"pans_and_waits_at_the_blank_called_late",
                 display(calls(8.67, 16.67), after_pauses, calls(8.67, 16.67)),
                 measured, synced_60},
    verdict_case{"pans_and_waits_at_once",
                 display(alternating(0.1, 0.2, 0.2), none, at_once), measured,
                 (at_once_pans +
                  "(0.15 ms), and the wait for vsync "
                  "returns at once" +
                  tearing)},
    // Waits that return at once, called far apart by a loaded machine:
    // their time is no timeout, nor a wait for the blank.
    verdict_case{"pans_at_once_and_waits_at_once_far_apart",
                 display(at_once, none, calls(1, 100)), measured,
                 (at_once_pans +
                  "(0.05 ms), and the wait for vsync "
                  "returns at once" +
                  tearing)},
    verdict_case{"pans_at_once_and_no_wait_for_vsync",
                 display(at_once, none, enotty), measured,
                 (at_once_pans +
                  "(0.05 ms), and the driver does not "
                  "know the wait for vsync (ENOTTY)" +
                  tearing)},
    verdict_case{"pans_at_once_beside_a_wait_at_the_blank",
                 display(at_once, none, blank), measured,
                 (at_once_pans +
                  "(0.05 ms), and the wait for vsync "
                  "waits for a vertical blank every 16.7 "
                  "ms (60 Hz), which the pans do not wait "
                  "for" +
                  tearing)},
    verdict_case{"pans_at_once_and_a_wait_that_fails",
                 display(at_once, none, failing(EIO)), measured,
                 (at_once_pans +
                  "(0.05 ms), and the wait for vsync "
                  "fails with EIO (Input/output error)" +
                  tearing)},
    // Waits that fail after some returned are no witness either; the
    // one that returned has no interval to quote.
    verdict_case{"pans_at_once_and_a_wait_that_fails_later",
                 display(at_once, none, calls(16.67, 0, 1, EBUSY)), measured,
                 (at_once_pans +
                  "(0.05 ms), and the wait for vsync "
                  "fails with EBUSY (Device or resource "
                  "busy): another program (a compositor) holds the "
                  "display" +
                  tearing)},
    verdict_case{"one_buffer_and_pans_at_once",
                 one_buffer(at_once, none, at_once), measured,
                 at_once_pans + "(0.05 ms), and the wait for vsync "
                                "returns at once"},
    verdict_case{"one_buffer_and_pans_that_work",
                 one_buffer(calls(3, 3), paused_calls(3, 3), enotty), measured,
                 not_synced + "3.00 ms, and 3.00 ms after a pause of "
                              "1.50 ms: it works rather than wait for "
                              "the vertical blank (a copy of the "
                              "buffer, say), and the driver does not "
                              "know the wait for vsync (ENOTTY)"},
    verdict_case{"two_buffers_and_pans_at_once",
                 two_buffers(at_once, none, at_once), measured,
                 (at_once_pans +
                  "(0.05 ms), and the wait for vsync "
                  "returns at once" +
                  tearing)},
    verdict_case{"pans_and_waits_time_out",
                 display(calls(100.2, 100.2), none, calls(100, 100)), measured,
                 "timed out: each pan waits 100 ms, and each wait for "
                 "vsync 100 ms, the kernel's timeout: the vertical-blank "
                 "interrupt does not arrive; look for \"vblank wait "
                 "timed out\" in dmesg"},
    verdict_case{"pans_and_waits_time_out_each_its_own_median",
                 display(calls(100.2, 100.2), none, calls(101.6, 100.3)),
                 measured,
                 "timed out: each pan waits 100 ms, and each wait for "
                 "vsync 102 ms, the kernel's timeout: the vertical-blank "
                 "interrupt does not arrive; look for \"vblank wait "
                 "timed out\" in dmesg"},
    verdict_case{"pans_time_out_and_waits_return_at_once",
                 display(calls(100.2, 100.2), none, at_once), measured,
                 "timed out: each pan waits 100 ms, the kernel's "
                 "timeout: the vertical-blank interrupt does not arrive; "
                 "look for \"vblank wait timed out\" in dmesg"},
    verdict_case{"waits_time_out_and_pans_return_at_once",
                 display(at_once, none, calls(100, 100)), measured,
                 "timed out: each wait for vsync waits 100 ms, the "
                 "kernel's timeout: the vertical-blank interrupt does "
                 "not arrive; look for \"vblank wait timed out\" in "
                 "dmesg"},
    verdict_case{"pans_more_often_than_the_blank",
                 display(calls(12, 12), paused_calls(6, 12), blank), measured,
                 (not_synced +
                  "12.00 ms, one every 12.0 ms, but the "
                  "vertical blank comes every 16.7 ms (60 "
                  "Hz): the pans wait for something else" +
                  tearing)},
    verdict_case{"pans_less_often_than_the_blank",
                 display(calls(21, 21), paused_calls(10.5, 21), blank),
                 measured,
                 (not_synced +
                  "21.00 ms, one every 21.0 ms, but the "
                  "vertical blank comes every 16.7 ms (60 "
                  "Hz): the pans wait for something else" +
                  tearing)},
    // A machine that keeps the tool off the processor between pans:
    // pans that take 5 ms are no timeout, however far apart.
    verdict_case{
        "pans_far_apart_that_take_little_time",
        display(calls(5, 100), paused_calls(2.5, 5), calls(15.9, 16.67)),
        measured,
        (not_synced +
         "5.00 ms, one every 100.0 ms, but the "
         "vertical blank comes every 16.7 ms (60 "
         "Hz): the pans wait for something else" +
         tearing)},
    // The figures of the pans around the pauses, as printed: the pans
    // back to back took less.
    verdict_case{
        "pans_that_work_as_long_after_a_pause",
        display(calls(12.4, 12.4), paused_calls(15.02, 16.21), at_once),
        measured,
        (not_synced +
         "16.21 ms, and 15.02 ms after a pause of "
         "6.20 ms: it works rather than wait for "
         "the vertical blank (a copy of the "
         "buffer, say), and the wait for vsync "
         "returns at once" +
         tearing)},
    verdict_case{"pans_less_after_a_pause_but_the_waits_at_once",
                 display(calls(16, 16.7), paused_calls(8, 16), at_once),
                 measured,
                 (not_synced +
                  "16.00 ms, one every 16.7 ms, but the "
                  "wait for vsync returns at once: the "
                  "driver has no vertical-blank interrupt, "
                  "and its pans wait for its own work (a "
                  "copy of the buffer, say)" +
                  tearing)},
    verdict_case{"the_first_pan_refused",
                 display(failing(EINVAL), none, enotty), not_timed,
                 "cannot pan: the driver refused FBIOPAN_DISPLAY to "
                 "offset 0,48 with EINVAL (Invalid argument); its pans "
                 "cannot be timed"},
    verdict_case{"a_pan_refused_with_no_vertical_pan_step", without_ypanstep(),
                 not_timed,
                 "cannot pan: the driver refused FBIOPAN_DISPLAY to "
                 "offset 0,48 with EINVAL (Invalid argument): it reports "
                 "no vertical pan step (ypanstep 0); its pans cannot be "
                 "timed"},
    verdict_case{"a_pan_refused_with_no_vertical_pan_step_but_a_wrap_step",
                 only_a_ywrapstep(), not_timed,
                 "cannot pan: the driver refused FBIOPAN_DISPLAY to "
                 "offset 0,48 with EINVAL (Invalid argument): it reports "
                 "no vertical pan step (ypanstep 0); its pans cannot be "
                 "timed"},
    verdict_case{"a_wrapping_pan_refused_with_no_wrap_step",
                 wrapping_without_ywrapstep(), not_timed,
                 "cannot pan: the driver refused FBIOPAN_DISPLAY to "
                 "offset 0,48 with EINVAL (Invalid argument): it reports "
                 "no vertical wrap step (ywrapstep 0); its pans cannot be "
                 "timed"},
    verdict_case{"a_pan_to_row_1_refused_with_no_vertical_pan_step",
                 one_buffer_a_row_down_without_ypanstep(), not_timed,
                 "cannot pan: the driver refused FBIOPAN_DISPLAY to "
                 "offset 0,1 with EINVAL (Invalid argument): it reports "
                 "no vertical pan step (ypanstep 0); its pans cannot be "
                 "timed"},
    verdict_case{"a_pan_to_row_0_refused_with_no_vertical_pan_step",
                 firmware_framebuffer(), not_timed,
                 "cannot pan: the driver refused FBIOPAN_DISPLAY to "
                 "offset 0,0 with EINVAL (Invalid argument); its pans "
                 "cannot be timed"},
    verdict_case{"a_later_pan_refused_by_a_held_display",
                 display(calls(16.67, 16.67, 6, EBUSY), none, blank), not_timed,
                 "cannot pan: the driver refused FBIOPAN_DISPLAY to "
                 "offset 0,48 with EBUSY (Device or resource busy): "
                 "another program (a compositor) holds the display; its "
                 "pans cannot be timed"},
    verdict_case{"a_paused_pan_refused",
                 display(blank, paused_calls(8.33, 16.67, 3, EBUSY), blank),
                 not_timed,
                 "cannot pan: the driver refused FBIOPAN_DISPLAY to "
                 "offset 0,0 with EBUSY (Device or resource busy): "
                 "another program (a compositor) holds the display; its "
                 "pans cannot be timed"},
    // The verdict on what was measured stands; the status says the
    // display was left elsewhere.
    verdict_case{"the_offset_not_put_back", restore_failed(), not_timed,
                 synced_60},
};

INSTANTIATE_TEST_SUITE_P(Records, Verdicts, testing::ValuesIn(records),
                         [](const testing::TestParamInfo<verdict_case> &p) {
                           return std::string(p.param.name);
                         });

TEST(Verdicts, AreCutToTheirTextsSize) {
  char text[16];
  word_verdict(judge(display(blank, after_pauses, blank)), text, sizeof text);
  EXPECT_STREQ(text, "synced: each pa");
  // A verdict of several parts is cut as one text.
  word_verdict(judge(display(at_once, none, enotty)), text, sizeof text);
  EXPECT_STREQ(text, "not synced: a p");
}

// Each error the tool can meet, by its name in the kernel's headers, as the
// verdicts and the refusals quote it; any other is "an error".
TEST(Verdicts, NameTheErrorsAsTheHeadersSpellThem) {
#define NAMED(error)                                                           \
  { error, #error }
  const struct {
    int error;
    const char *name;
  } names[] = {
      NAMED(EPERM),      NAMED(ENOENT),    NAMED(EINTR),        NAMED(EIO),
      NAMED(ENXIO),      NAMED(EAGAIN),    NAMED(ENOMEM),       NAMED(EACCES),
      NAMED(EFAULT),     NAMED(EBUSY),     NAMED(ENODEV),       NAMED(ENOTDIR),
      NAMED(EISDIR),     NAMED(EINVAL),    NAMED(ENOTTY),       NAMED(ENOSYS),
      NAMED(EOPNOTSUPP), NAMED(ETIMEDOUT), NAMED(ENAMETOOLONG),
  };
#undef NAMED
  for (const auto &n : names)
    EXPECT_STREQ(errno_name(n.error), n.name);
  EXPECT_STREQ(errno_name(EXDEV), "an error");
}

// A text cut to a number of characters: whole UTF-8 characters kept (é is
// two bytes, € three), and the rest counted in characters.
TEST(Lines, AreCutAfterTheLimitWithTheCountOfTheRest) {
  const struct {
    const char *text;
    size_t limit, bytes, rest;
  } cases[] = {
      {"", 3, 0, 0},
      {"abc", 3, 3, 0},
      {"abcd", 3, 3, 1},
      {"abcdef", 0, 0, 6},
      {"a\u00e9b", 2, 3, 1},
      {"\u00e9\u00e9", 1, 2, 1},
      {"\u20ac\u20ac\u20ac", 2, 6, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" to " << c.limit);
    const text_cut cut = cut_text(c.text, c.limit);
    EXPECT_EQ(cut.bytes, c.bytes);
    EXPECT_EQ(cut.rest, c.rest);
  }
}

// The summaries printed: each series' durations, the intervals between its
// returns (one fewer), and the pans after a pause apart from those between.
TEST(Figures, SummariseWhatWasMeasured) {
  series pans = calls(16.67, 16.67);
  pans.durations[0] = 4.1; // the first pan, from wherever the frame was
  // One return that came 8.63 ms late: its interval grows to 25.3 ms, and the next shrinks to
  // 8.05, as that return is on time again. The two add up to about two frames.
  pans.intervals[5] = 25.3;
  pans.intervals[6] = 8.05;
  // Five paused pans before the refusal are indices 0 to 4: three after a pause (0, 2, 4) and two
  // between (1, 3). That is where the counts of 3 and 2 below come from, and it shows that a
  // series cut short is still summarised.
  measurement m = display(pans, paused_calls(8.33, 16.67, 5, EBUSY), none);
  const figures f = figures_of(m);
  EXPECT_EQ(f.pans.count, 20);
  // One early pan in twenty does not move the middle two values, so the median stays at a whole
  // frame while the shortest shows the outlier.
  EXPECT_DOUBLE_EQ(f.pans.median, 16.67);
  EXPECT_DOUBLE_EQ(f.pans.shortest, 4.1);
  EXPECT_DOUBLE_EQ(f.pans.longest, 16.67);
  EXPECT_EQ(f.pan_intervals.count, 19);
  EXPECT_DOUBLE_EQ(f.pan_intervals.shortest, 8.05);
  EXPECT_DOUBLE_EQ(f.pan_intervals.longest, 25.3);
  EXPECT_EQ(f.paused_pans.count, 3);
  EXPECT_DOUBLE_EQ(f.paused_pans.longest, 8.33);
  EXPECT_EQ(f.unpaused_pans.count, 2);
  EXPECT_DOUBLE_EQ(f.unpaused_pans.shortest, 16.67);
  // An empty series gives a count of 0, on which print_summary prints nothing.
  EXPECT_EQ(f.waits.count, 0);
  EXPECT_EQ(f.wait_intervals.count, 0);
}

TEST(Figures, MedianOfAnEvenCountIsMidwayBetweenTheMiddleTwo) {
  // Out of order on purpose: sorted they are 1, 3, 4, 9, and the middle two give (3 + 4) / 2 =
  // 3.5. The first three alone sort to 1, 4, 9, whose middle is 4. The second call needs the array
  // in its first order, so summarise must not sort it in place.
  const double values[] = {9, 1, 4, 3};
  const summary s = summarise(values, 4);
  EXPECT_DOUBLE_EQ(s.median, 3.5);
  EXPECT_DOUBLE_EQ(s.shortest, 1);
  EXPECT_DOUBLE_EQ(s.longest, 9);
  EXPECT_DOUBLE_EQ(summarise(values, 3).median, 4);
}

// The median of an odd count is the middle value: of the 19 intervals
// between 20 pans, the tenth shortest; of one wait that returned before the
// next failed, its own.
TEST(Figures, MedianOfAnOddCountIsTheMiddleOne) {
  series pans = calls(16.67, 0);
  for (int i = 0; i + 1 < pan_count; i++)
    pans.intervals[i] = 16 + (18 - i) * 0.1; // 17.8 ms down to 16.0
  const figures f = figures_of(display(pans, none, calls(16.67, 0, 1, EBUSY)));
  EXPECT_NEAR(f.pan_intervals.median, 16.9, 1e-9);
  EXPECT_EQ(f.waits.count, 1);
  EXPECT_DOUBLE_EQ(f.waits.median, 16.67);
  EXPECT_EQ(f.wait_intervals.count, 0);
}

// Pans that take time are timed again, after pauses of half their median.
TEST(Pauses, AreHalfTheTimeOfPansThatTakeTime) {
  // Half of 16.67 ms is 8.335 ms, or 8335 us. The lower limit is inclusive: a median of 2 ms still
  // gets a pause and 1.9 does not. At 90 ms the pans count as timed out, and a pause would tell
  // nothing more.
  EXPECT_EQ(pause_before_pans(display(blank, none, none)), 8335u);
  EXPECT_EQ(pause_before_pans(display(calls(2, 2), none, none)), 1000u);
  EXPECT_EQ(pause_before_pans(display(calls(1.9, 2), none, none)), 0u);
  EXPECT_EQ(pause_before_pans(display(calls(90, 90), none, none)), 0u);
  // One pan short of a full series: a driver that refused a pan is not panned again, though the
  // median of the 19 others would call for a pause.
  EXPECT_EQ(
      pause_before_pans(display(calls(16.67, 16.67, 19, EBUSY), none, none)),
      0u);
}

// The screen's rows, the rows in memory and the offset found, then the plan expected of them: the
// number of buffers, and the offsets in the order they are panned to.
struct plan_case {
  const char *name;
  uint32_t yres, yres_virtual, yoffset;
  pan_plan plan;
};

void PrintTo(const plan_case &c, std::ostream *os) { *os << c.name; }

class Plans : public testing::TestWithParam<plan_case> {};

TEST_P(Plans, PanBetweenTheFirstTwoBuffersFirstToTheOneNotShown) {
  const plan_case &c = GetParam();
  // The order of the offsets matters as well as their values: pan(0) takes offsets[0], and if that
  // were the buffer already shown, the first pan would not move the display.
  const pan_plan plan = plan_pans(c.yres, c.yres_virtual, c.yoffset);
  EXPECT_EQ(plan.buffers, c.plan.buffers);
  EXPECT_EQ(plan.offsets[0], c.plan.offsets[0]);
  EXPECT_EQ(plan.offsets[1], c.plan.offsets[1]);
}

// Buffers are whole screens only: 120 / 48 gives 2 and 95 / 48 gives 1. The pans start at row 48
// unless the display was found exactly there, when they start at row 0; offsets 96 and 5 therefore
// give 48 first. With fewer than two buffers both entries repeat the offset found, 7.
INSTANTIATE_TEST_SUITE_P(
    Screens, Plans,
    testing::Values(plan_case{"on_the_first", 48, 144, 0, {3, {48, 0}}},
                    plan_case{"on_the_second", 48, 144, 48, {3, {0, 48}}},
                    plan_case{"on_the_third", 48, 144, 96, {3, {48, 0}}},
                    plan_case{"between_two", 48, 144, 5, {3, {48, 0}}},
                    plan_case{"two_and_a_half", 48, 120, 0, {2, {48, 0}}},
                    plan_case{"one_buffer", 48, 95, 7, {1, {7, 7}}},
                    // A driver that reports no rows: no buffer, no division.
                    plan_case{"no_rows", 0, 144, 7, {0, {7, 7}}}),
    [](const testing::TestParamInfo<plan_case> &p) {
      return std::string(p.param.name);
    });

// The display's own frame CRCs beside the calls' timing: a display that
// sends a frame at each blank, every 16.67 ms from 0, showing the buffer of
// the last pan made before that blank (or `delay' frames before), and gives
// its CRC `crc_after' ms after the blank. The tool held it on rows 48 and
// 0 (the pans' two buffers), six frames each, before the timed pans, which
// come one a frame,
// the paused ones half a frame after a blank (or `spacing' ms apart), then
// the pan back to 0, the offset found. Frame k's counter is first_frame +
// k, and where the tool had DRM's vblank count (vblanks), that of the frame
// begun at each pan's call.
struct crc_display {
  double crc_after = 2; // vkms: as the frame begins
  int delay = 0;
  double spacing = 0;
  bool follows = true;     // the picture follows the pans
  int torn = -1;           // this frame shows no buffer whole
  int blink = 0;           // the cursor on row 0 changes every this many frames
  double burst_ms = 0;     // the frames are read together, this often
  double late_ends_ms = 0; // the first and last two frames read this late
  int slow_pans = 0;       // the first timed pans, shown a frame later
  int frozen_after = -1;   // the display shows no timed pan after this one
  bool vblanks = false;    // the vblank count at each pan's call is had
  int64_t first_frame = 0x45;
  bool uncounted = false;   // the records have no frame counter
  int64_t other_counts = 0; // the vblank counts this far from the frames'
};

const double frame_ms = 1000 / 60.0;
const uint32_t row_0 = 0x78189987, row_48 = 0xf2bebf54;

measurement with_crcs(measurement m, crc_display d) {
  scan_out &s = m.scan;
  s.state = scan_out_state::seen;
  s.card = s.crtc = 0;
  s.hold_ms[0] = 3 * frame_ms + 0.5;
  s.hold_ms[1] = 9 * frame_ms + 0.5;
  s.first_pan_ms = 15 * frame_ms + 0.3;
  struct made {
    double at; // when the display takes it
    uint32_t row;
  } pans[2 * pan_count + 3] = {{s.hold_ms[0], 48}, {s.hold_ms[1], 0}};
  int n = 2;
  double last = s.first_pan_ms;
  int timed_pan = 0;
  for (series *timed : {&m.pans, &m.paused_pans}) {
    const double begin = timed == &m.pans ? 15 * frame_ms : 37 * frame_ms;
    for (int i = 0; i < timed->count; i++) {
      double &at = timed->starts[i];
      if (d.spacing > 0)
        at = s.first_pan_ms + 0.2 + timed_pan * d.spacing;
      else if (timed == &m.pans)
        at = begin + i * frame_ms + 0.5;
      else
        at = begin + (i / 2) * 2 * frame_ms +
             (i % 2 ? frame_ms : frame_ms / 2) + 0.5;
      if (timed_pan <= d.frozen_after || d.frozen_after < 0)
        pans[n++] = {at + (timed_pan < d.slow_pans ? frame_ms : 0),
                     m.plan.offsets[i % 2]};
      timed_pan++;
      last = at;
      s.pan_vblanks[timed == &m.paused_pans][i] =
          uint32_t(d.first_frame + d.other_counts + int64_t(at / frame_ms));
    }
  }
  s.restore_ms = last + 20 * frame_ms;
  s.vblanks = d.vblanks;
  s.restore_vblank = uint32_t(d.first_frame + d.other_counts +
                              int64_t(s.restore_ms / frame_ms));
  if (d.frozen_after < 0)
    pans[n++] = {s.restore_ms, 0};
  crc_capture &c = s.capture;
  for (int k = 0; k * frame_ms < s.restore_ms + 5 * frame_ms; k++) {
    uint32_t row = 0;
    for (int i = 0; i < n; i++)
      if (pans[i].at < (k - d.delay) * frame_ms)
        row = pans[i].row;
    uint32_t crc = row == 48 && d.follows ? row_48 : row_0;
    if (crc == row_0 && d.blink > 0 && k / d.blink % 2)
      crc = 0x5e1ec7ed;
    if (k == d.torn)
      crc = 0xdeadbeef;
    double read = k * frame_ms + d.crc_after;
    if (d.burst_ms > 0 && read > s.first_pan_ms && read < s.restore_ms)
      read = std::ceil(read / d.burst_ms) * d.burst_ms;
    if (k < 2 || (k + 2) * frame_ms >= s.restore_ms + 5 * frame_ms)
      read += d.late_ends_ms;
    c.frames[c.count++] = {d.first_frame + k, 1, {crc}, read};
  }
  c.uncounted = d.uncounted ? c.count : 0;
  return m;
}

// The frames the display sent from the first timed pan on: what the
// verdict counts.
int frames_judged(const measurement &m) {
  int frames = 0;
  for (int i = 0; i < m.scan.capture.count; i++)
    frames += m.scan.capture.frames[i].read_ms >= m.scan.first_pan_ms;
  return frames;
}

class CrcVerdicts : public testing::TestWithParam<verdict_case> {};

// The case's text, "{F}" the frames judged.
TEST_P(CrcVerdicts, SayWhatTheDisplaySentOut) {
  const verdict_case &c = GetParam();
  std::string text = c.text;
  const size_t at = text.find("{F}");
  if (at != std::string::npos)
    text.replace(at, 3, std::to_string(frames_judged(c.record)));
  EXPECT_EQ(words(c.record), text);
  EXPECT_EQ(judge(c.record).status, c.status);
}

measurement with_crcs_stopped() {
  measurement m = with_crcs(display(blank, after_pauses, blank), {});
  m.scan.state = scan_out_state::stopped;
  return m;
}

// A display whose frame's CRC is given two frames after it begins.
crc_display crc_given_late(bool vblanks = false, int64_t first_frame = 0x45,
                           int slow_pans = 0, bool uncounted = false,
                           int64_t other_counts = 0) {
  crc_display d;
  d.crc_after = 2 * frame_ms + 0.2;
  d.spacing = 50;
  d.vblanks = vblanks;
  d.first_frame = first_frame;
  d.slow_pans = slow_pans;
  d.uncounted = uncounted;
  d.other_counts = other_counts;
  return d;
}

const std::string crc_synced =
    "synced: by the display's frame CRCs, each pan shows after a median of ";
const std::string whole = "none of {F} frames shows parts of two buffers";

INSTANTIATE_TEST_SUITE_P(
    Records, CrcVerdicts,
    testing::Values(
        verdict_case{"vkms", with_crcs(display(blank, after_pauses, blank), {}),
                     measured,
                     crc_synced +
                         "1 frames (longest 1) over 40 of 40 pans, "
                         "and " +
                         whole},
        // A frame's CRC that comes once the frame has been sent out: the
        // next frame, read a frame later.
        verdict_case{"crcs_read_at_the_frames_end",
                     with_crcs(display(blank, after_pauses, blank),
                               {frame_ms + 1, 0, 0, true, -1, 0, 0}),
                     measured,
                     crc_synced +
                         "2 frames (longest 2) over 40 of 40 pans, and " +
                         whole},
        // Pans back to back shown a frame later than those after a pause:
        // the median of an even count, midway.
        verdict_case{"half_the_pans_a_frame_later",
                     with_crcs(display(blank, after_pauses, blank),
                               {2, 0, 0, true, -1, 0, 0, 0, 20, -1}),
                     measured,
                     crc_synced +
                         "1.5 frames (longest 2) over 40 of 40 pans, "
                         "and " +
                         whole},
        // A busy machine reads them late and together: each frame is placed
        // by its counter.
        verdict_case{"crcs_read_in_bursts",
                     with_crcs(display(blank, after_pauses, blank),
                               {2, 0, 0, true, -1, 0, 37}),
                     measured,
                     crc_synced +
                         "1 frames (longest 1) over 40 of 40 pans, and " +
                         whole},
        // A frame's CRC given two frames after the frame begins (vkms's
        // worker on a slow machine), pans three frames apart: by the frames'
        // times the pans show late; DRM's vblank count at each pan's call shows
        // each in the next frame, and the pans a frame late as such, past 2^32
        // too. Records without a frame counter, or counts that are not
        // theirs (another CRTC's), are placed by time all the same.
        verdict_case{
            "crcs_given_two_frames_late",
            with_crcs(display(calls(50, 50), paused_calls(50, 50), at_once),
                      crc_given_late()),
            measured,
            "late: by the display's frame CRCs, " + whole +
                ", but each pan shows after a median of 3 frames "
                "(longest 3) over 40 of 40 pans: more than 2 frames "
                "after it is made"},
        verdict_case{
            "crcs_given_two_frames_late_by_the_vblank_count",
            with_crcs(display(calls(50, 50), paused_calls(50, 50), at_once),
                      crc_given_late(true)),
            measured,
            crc_synced + "1 frames (longest 1) over 40 of 40 pans, and " +
                whole},
        verdict_case{
            "half_the_pans_a_frame_later_by_the_count_past_2_32",
            with_crcs(display(calls(50, 50), paused_calls(50, 50), at_once),
                      crc_given_late(true, 0xffffffff - 30, 20)),
            measured,
            crc_synced +
                "1.5 frames (longest 2) over 40 of 40 pans, "
                "and " +
                whole},
        verdict_case{
            "crcs_given_two_frames_late_without_a_counter",
            with_crcs(display(calls(50, 50), paused_calls(50, 50), at_once),
                      crc_given_late(true, 0, 0, true)),
            measured,
            "late: by the display's frame CRCs, " + whole +
                ", but each pan shows after a median of 3 frames "
                "(longest 3) over 40 of 40 pans: more than 2 frames "
                "after it is made"},
        verdict_case{
            "crcs_given_two_frames_late_and_counts_not_theirs",
            with_crcs(display(calls(50, 50), paused_calls(50, 50), at_once),
                      crc_given_late(true, 0x45, 0, false, 100000)),
            measured,
            "late: by the display's frame CRCs, " + whole +
                ", but each pan shows after a median of 3 frames "
                "(longest 3) over 40 of 40 pans: more than 2 frames "
                "after it is made"},
        // Pans three frames apart, that the display shows three frames on:
        // a queue of flips.
        verdict_case{
            "pans_shown_three_frames_on",
            with_crcs(display(calls(50, 50), paused_calls(50, 50), at_once),
                      {2, 2, 50, true, -1, 0, 0}),
            measured,
            "late: by the display's frame CRCs, " + whole +
                ", but each pan shows after a median of 3 frames (longest 3) "
                "over 40 of 40 pans: more than 2 frames after it is made"},
        // The timing said synced: the CRCs say otherwise. The torn frame
        // takes the place of the one that would show a pan, and the next
        // shows the picture of the frame before it: no change, no pan
        // shown.
        verdict_case{
            "a_frame_torn",
            with_crcs(display(blank, after_pauses, blank),
                      {2, 0, 0, true, 21, 0, 0}),
            measured,
            "tears: by the display's frame CRCs, 1 of {F} frames show neither "
            "buffer whole (torn or mixed); each pan shows after a median of "
            "1 frames (longest 1) over 38 of 40 pans"},
        // Pans at once, each undone by the next before a blank.
        verdict_case{
            "pans_at_once_shown_by_no_frame",
            with_crcs(display(at_once, none, at_once),
                      {2, 0, 0.05, true, -1, 0, 0}),
            measured,
            "not shown: by the display's frame CRCs, none of the 20 pans "
            "showed its buffer in the {F} frames after them: the display does "
            "not follow the pans, or each is undone by the next before a "
            "frame shows it (a pan takes 0.05 ms)"},
        // A display that stops following the pans: no torn frame, but the
        // latency of one pan is no verdict.
        verdict_case{
            "a_display_that_stops_after_a_pan",
            with_crcs(display(blank, after_pauses, blank),
                      {2, 0, 0, true, -1, 0, 0, 0, 0, 0}),
            measured,
            "not shown: by the display's frame CRCs, only 1 of the 40 pans "
            "showed its buffer in the {F} frames after them: the display does "
            "not follow the pans, or each is undone by the next before a "
            "frame shows it (a pan takes 16.67 ms)"},
        verdict_case{"a_display_that_tears_and_stops_after_a_pan",
                     with_crcs(display(blank, after_pauses, blank),
                               {2, 0, 0, true, 40, 0, 0, 0, 0, 0}),
                     measured,
                     "tears: by the display's frame CRCs, 1 of {F} frames "
                     "show neither buffer whole (torn or mixed); each pan "
                     "shows after a median of 1 frames (longest 1) over 1 of "
                     "40 pans"},
        verdict_case{"pans_at_once_and_a_frame_torn",
                     with_crcs(display(at_once, none, at_once),
                               {2, 0, 0.05, true, 18, 0, 0}),
                     measured,
                     "tears: by the display's frame CRCs, 1 of {F} frames "
                     "show neither buffer whole (torn or mixed); no frame "
                     "shows a pan's buffer"},
        // Where the CRCs tell nothing, the timing stands: the two buffers
        // alike (the tool paints nothing), a display that does not move
        // being the same to them; the CRCs stopped; the pans timed out; one
        // buffer; a pan refused.
        verdict_case{"buffers_alike",
                     with_crcs(display(blank, after_pauses, blank),
                               {2, 0, 0, false, -1, 0, 0}),
                     measured, synced_60},
        verdict_case{"crcs_stopped", with_crcs_stopped(), measured, synced_60},
        verdict_case{"pans_time_out_beside_crcs",
                     with_crcs(display(calls(100.2, 100.2), none, at_once),
                               {2, 0, 100.2, true, -1, 0, 0}),
                     measured,
                     "timed out: each pan waits 100 ms, the kernel's "
                     "timeout: the vertical-blank interrupt does not arrive; "
                     "look for \"vblank wait timed out\" in dmesg"},
        verdict_case{"one_buffer_beside_crcs",
                     with_crcs(one_buffer(at_once, none, at_once), {}),
                     measured,
                     at_once_pans + "(0.05 ms), and the wait for vsync "
                                    "returns at once"},
        verdict_case{"a_pan_refused_beside_crcs",
                     with_crcs(display(failing(EBUSY), none, enotty), {}),
                     not_timed,
                     "cannot pan: the driver refused FBIOPAN_DISPLAY to "
                     "offset 0,48 with EBUSY (Device or resource busy): "
                     "another program (a compositor) holds the display; its "
                     "pans cannot be timed"}),
    [](const testing::TestParamInfo<verdict_case> &p) {
      return std::string(p.param.name);
    });

// A console bound to the display blinks its cursor on buffer 0: a second
// picture that it holds for frames, not a frame torn; the pans to buffer 0
// that show with it are not told, those to the other buffer are.
TEST(CrcVerdicts, AllowForABlinkingCursor) {
  const verdict v = judge(with_crcs(display(blank, after_pauses, blank),
                                    {2, 0, 0, true, -1, 16, 0}));
  EXPECT_EQ(v.kind, outcome::crc_synced);
  EXPECT_EQ(v.crc.torn, 0);
  EXPECT_EQ(v.crc.median_latency, 1);
  EXPECT_GE(v.crc.shown, 20);
}

// A picture that the display held for two frames in a row is none torn,
// there or elsewhere; one held for a frame is.
TEST(CrcFigures, CountNoPictureHeldForTwoFramesAsTorn) {
  measurement m = with_crcs(display(blank, after_pauses, blank), {});
  crc_capture &c = m.scan.capture;
  // Frames 60 and 61 show row 0, frames 22 and 70 row 48 or 0.
  c.frames[60].crc[0] = c.frames[61].crc[0] = c.frames[22].crc[0] = 0x5e1ec7ed;
  c.frames[70].crc[0] = 0xdeadbeef;
  EXPECT_EQ(scan_out_figures_of(m).torn, 1);
}

// The figures printed of one pan shown, and of pans shown late and at once.
TEST(CrcFigures, GiveTheLatencyOfThePansShown) {
  scan_out_figures f = scan_out_figures_of(with_crcs(
      display(blank, after_pauses, blank), {2, 0, 0, true, -1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(f.shown, 1);
  EXPECT_EQ(f.median_latency, 1);
  EXPECT_EQ(f.longest_latency, 1);
  f = scan_out_figures_of(with_crcs(display(blank, after_pauses, blank),
                                    {2, 0, 0, true, -1, 0, 0, 0, 13, -1}));
  EXPECT_EQ(f.median_latency, 1); // 13 pans of 2 frames, the rest of 1
  EXPECT_EQ(f.longest_latency, 2);
}

// What the frame CRCs showed: the pictures learnt as the display was held,
// and the period of its frames, however late the first and the last were
// read.
TEST(CrcFigures, LearnEachBuffersPictureAndThePeriod) {
  for (double late_ends_ms : {0.0, 9.0}) {
    crc_display d;
    d.late_ends_ms = late_ends_ms;
    const scan_out_figures f =
        scan_out_figures_of(with_crcs(display(blank, after_pauses, blank), d));
    ASSERT_TRUE(f.judged);
    EXPECT_FALSE(f.alike);
    EXPECT_EQ(f.pictures[0].crc[0], row_48);
    EXPECT_EQ(f.pictures[1].crc[0], row_0);
    EXPECT_EQ(f.pictures[2].crc[0], row_0);
    EXPECT_NEAR(f.period_ms, frame_ms, 1e-9) << late_ends_ms;
    EXPECT_EQ(f.pans, 40);
    EXPECT_EQ(f.median_latency, 1);
  }
}

struct scan_out_case {
  const char *name;
  scan_out_state state;
  int error;
  const char *folder;
  int crtc;
  std::string text;
};

void PrintTo(const scan_out_case &c, std::ostream *os) { *os << c.name; }

class ScanOutLines : public testing::TestWithParam<scan_out_case> {};

TEST_P(ScanOutLines, SayWhereTheCrcsAreOrWhyNone) {
  const scan_out_case &c = GetParam();
  scan_out s = {};
  s.state = c.state;
  s.error = c.error;
  snprintf(s.folder, sizeof s.folder, "%s", c.folder);
  s.crtc = c.crtc;
  s.card = c.crtc >= 0 ? 1 : -1;
  char text[512];
  word_scan_out(s, text, sizeof text);
  EXPECT_EQ(text, c.text);
}

const char dri[] = "/sys/kernel/debug/dri/1/crtc-2/crc";

INSTANTIATE_TEST_SUITE_P(
    States, ScanOutLines,
    testing::Values(
        scan_out_case{"found", scan_out_state::seen, 0, dri, 2,
                      "CRCs of crtc-2 in /sys/kernel/debug/dri/1"},
        scan_out_case{"the_first_crtc", scan_out_state::seen, 0,
                      "/sys/kernel/debug/dri/1/crtc-0/crc", 0,
                      "CRCs of crtc-0 in /sys/kernel/debug/dri/1"},
        scan_out_case{"given", scan_out_state::seen, 0, "/tmp/crc", -1,
                      "CRCs in /tmp/crc"},
        scan_out_case{"no_crc", scan_out_state::not_looked, 0, "", -1,
                      "not seen: not looked for (--no-crc)"},
        scan_out_case{"not_drm", scan_out_state::not_drm, 0,
                      "/sys/class/graphics/fb0/device/drm", -1,
                      "not seen: not a DRM device (no "
                      "/sys/class/graphics/fb0/device/drm/card*)"},
        scan_out_case{"not_mounted", scan_out_state::not_mounted, 0,
                      "/sys/kernel/debug", -1,
                      "not seen: debugfs not mounted on /sys/kernel/debug "
                      "(mount -t debugfs none /sys/kernel/debug)"},
        scan_out_case{"not_root", scan_out_state::not_root, 0,
                      "/sys/kernel/debug", -1,
                      "not seen: not root: /sys/kernel/debug is root's to "
                      "read"},
        scan_out_case{"no_source", scan_out_state::no_source, 0, dri, 2,
                      "not seen: the driver has no CRC source (no "
                      "/sys/kernel/debug/dri/1/crtc-2/crc)"},
        scan_out_case{"refused", scan_out_state::refused, EINVAL, dri, 2,
                      "not seen: /sys/kernel/debug/dri/1/crtc-2/crc/control "
                      "could not be set to \"auto\": EINVAL (Invalid "
                      "argument)"},
        scan_out_case{"not_opened", scan_out_state::not_opened, EBUSY, dri, 2,
                      "not seen: /sys/kernel/debug/dri/1/crtc-2/crc/data "
                      "could not be opened: EBUSY (Device or resource "
                      "busy)"},
        scan_out_case{"no_frame", scan_out_state::no_frame, 0, dri, 2,
                      "not seen: no frame within 1 s from "
                      "/sys/kernel/debug/dri/1/crtc-2/crc"},
        scan_out_case{"unsettled", scan_out_state::unsettled, 0, dri, 2,
                      "stopped: a buffer held for 30 frames showed no one "
                      "picture in /sys/kernel/debug/dri/1/crtc-2/crc"},
        scan_out_case{"not_held", scan_out_state::not_held, EBUSY, dri, 2,
                      "stopped: a pan to hold a buffer for its CRC was "
                      "refused with EBUSY (Device or resource busy)"},
        scan_out_case{"stopped", scan_out_state::stopped, 0, dri, 2,
                      "stopped: no frame within 1 s from "
                      "/sys/kernel/debug/dri/1/crtc-2/crc"},
        scan_out_case{"ended", scan_out_state::ended, 0, "/tmp/crc", -1,
                      "stopped: /tmp/crc/data ended"},
        scan_out_case{"unreadable", scan_out_state::ended, EIO, "/tmp/crc", -1,
                      "stopped: /tmp/crc/data could not be read: EIO "
                      "(Input/output error)"}),
    [](const testing::TestParamInfo<scan_out_case> &p) {
      return std::string(p.param.name);
    });

} // namespace
