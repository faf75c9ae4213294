// SPDX-License-Identifier: MIT
// fb_pan_timing's verdict on synthetic records: each kind of display, the
// words a user reads and the exit status; the figures it prints; where the
// pans go.
#include "verdict.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

// `count' calls that each took `duration' ms, returning `interval' ms apart;
// the call after them failed with `error' where there is one.
series calls(double duration, double interval, int count = pan_count,
             int error = 0) {
  series s = {};
  for (int i = 0; i < count; i++)
    s.durations[i] = duration;
  for (int i = 0; i + 1 < count; i++)
    s.intervals[i] = interval;
  s.count = count;
  s.error = error;
  return s;
}

// Pans after a pause (the first, the third, ...) and between them.
series paused_calls(double paused, double unpaused, int count = pan_count,
                    int error = 0) {
  series s = calls(0, paused + unpaused, count, error);
  for (int i = 0; i < count; i++)
    s.durations[i] = i % 2 ? unpaused : paused;
  return s;
}

series failing(int error) { return calls(0, 0, 0, error); }

// Three buffers of 48 rows, the display found on the first: the pans go
// to rows 48 and 0 in turn.
measurement display(series pans, series paused, series waits) {
  measurement m = {};
  m.plan = plan_pans(48, 144, 0);
  m.ypanstep = 1;
  m.pans = pans;
  m.pause_us = pause_before_pans(m);
  m.paused_pans = paused;
  m.waits = waits;
  m.panned = true;
  return m;
}

// What the pans and waits do at 60 Hz.
const series blank = calls(16.67, 16.67);
const series after_pauses = paused_calls(8.33, 16.67);
const series none = {};
const series at_once = calls(0.05, 0.06);
const series enotty = failing(ENOTTY);

std::string words(const measurement &m) {
  char text[512];
  word_verdict(judge(m), text, sizeof text);
  return text;
}

struct verdict_case {
  const char *name;
  measurement record;
  exit_status status;
  std::string text;
};

void PrintTo(const verdict_case &c, std::ostream *os) { *os << c.name; }

class Verdicts : public testing::TestWithParam<verdict_case> {};

TEST_P(Verdicts, SayWhatTheDisplayDoes) {
  const verdict_case &c = GetParam();
  EXPECT_EQ(words(c.record), c.text);
  EXPECT_EQ(judge(c.record).status, c.status);
}

const char tearing[] = "; a frame can show parts of two buffers (tearing)";
const std::string not_synced = "not synced: a pan takes ";
const std::string at_once_pans = "not synced: a pan returns at once ";

// A series whose durations alternate, so that its median (of an even
// count) lies between the two middle values.
series alternating(double a, double b, double interval) {
  series s = calls(a, interval);
  for (int i = 1; i < pan_count; i += 2)
    s.durations[i] = b;
  return s;
}

measurement restore_failed() {
  measurement m = display(blank, after_pauses, blank);
  m.restore_error = EINVAL;
  return m;
}

// One buffer: the pans go to the offset found, and nothing can tear.
measurement one_buffer(series pans, series paused, series waits) {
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

const std::string synced_60 =
    "synced: each pan waits for the vertical blank, every 16.7 ms (60 Hz); a "
    "frame shows one whole buffer";

INSTANTIATE_TEST_SUITE_P(
    Records, Verdicts,
    testing::Values(
        verdict_case{"pans_and_waits_at_the_blank",
                     display(blank, after_pauses, blank), measured, synced_60},
        // On a loaded machine a pan after a pause can take as long as one
        // without: the waits, returning as often as the pans, still tell.
        verdict_case{"pans_as_often_as_the_waits_a_pause_or_not",
                     display(blank, paused_calls(16.6, 16.67), blank), measured,
                     synced_60},
        verdict_case{
            "pans_within_a_quarter_of_the_waits_period",
            display(calls(20, 20), paused_calls(20, 20), blank), measured,
            "synced: each pan waits for the vertical blank, every 20.0 ms "
            "(50 Hz); a frame shows one whole buffer"},
        verdict_case{
            "pans_less_after_a_pause_and_no_wait_for_vsync",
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
        verdict_case{
            "pans_and_waits_at_the_blank_called_late",
            display(calls(8.67, 16.67), after_pauses, calls(8.67, 16.67)),
            measured, synced_60},
        verdict_case{"pans_and_waits_at_once",
                     display(alternating(0.1, 0.2, 0.2), none, at_once),
                     measured,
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
                     display(at_once, none, calls(16.67, 0, 1, EBUSY)),
                     measured,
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
                     one_buffer(calls(3, 3), paused_calls(3, 3), enotty),
                     measured,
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
                     display(calls(100.2, 100.2), none, calls(100, 100)),
                     measured,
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
                     display(calls(12, 12), paused_calls(6, 12), blank),
                     measured,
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
        verdict_case{"a_pan_refused_with_no_vertical_pan_step",
                     without_ypanstep(), not_timed,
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
                     display(calls(16.67, 16.67, 6, EBUSY), none, blank),
                     not_timed,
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
                     synced_60}),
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
  pans.intervals[5] = 25.3;
  pans.intervals[6] = 8.05;
  measurement m = display(pans, paused_calls(8.33, 16.67, 5, EBUSY), none);
  const figures f = figures_of(m);
  EXPECT_EQ(f.pans.count, 20);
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
  EXPECT_EQ(f.waits.count, 0);
  EXPECT_EQ(f.wait_intervals.count, 0);
}

TEST(Figures, MedianOfAnEvenCountIsMidwayBetweenTheMiddleTwo) {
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
  EXPECT_EQ(pause_before_pans(display(blank, none, none)), 8335u);
  EXPECT_EQ(pause_before_pans(display(calls(2, 2), none, none)), 1000u);
  EXPECT_EQ(pause_before_pans(display(calls(1.9, 2), none, none)), 0u);
  EXPECT_EQ(pause_before_pans(display(calls(90, 90), none, none)), 0u);
  EXPECT_EQ(
      pause_before_pans(display(calls(16.67, 16.67, 19, EBUSY), none, none)),
      0u);
}

struct plan_case {
  const char *name;
  uint32_t yres, yres_virtual, yoffset;
  pan_plan plan;
};

void PrintTo(const plan_case &c, std::ostream *os) { *os << c.name; }

class Plans : public testing::TestWithParam<plan_case> {};

TEST_P(Plans, PanBetweenTheFirstTwoBuffersFirstToTheOneNotShown) {
  const plan_case &c = GetParam();
  const pan_plan plan = plan_pans(c.yres, c.yres_virtual, c.yoffset);
  EXPECT_EQ(plan.buffers, c.plan.buffers);
  EXPECT_EQ(plan.offsets[0], c.plan.offsets[0]);
  EXPECT_EQ(plan.offsets[1], c.plan.offsets[1]);
}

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

} // namespace
