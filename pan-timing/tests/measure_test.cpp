// SPDX-License-Identifier: MIT
// A series of calls timed on a clock of the test's own, and what the tool
// then prints of it: how long each call took, and how far apart they
// returned.
#include "measure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>

namespace {

// The test's clock, in milliseconds, and a display on it whose vertical
// blank comes every 10 ms: a pan returns at the next.
double now;
double stall;      // how long the tool is kept off the processor after...
int stalled_after; // ... this call returns (-1: never)
int failing_call;  // the call that fails (-1: none)

double clock_ms() {
  const double t = now;
  now += stall;
  stall = 0;
  return t;
}

void pause_us(unsigned us) { now += us / 1e3; }

int pan_at_the_blank(int i) {
  if (i == failing_call) {
    errno = EBUSY;
    return -1;
  }
  now = (std::floor(now / 10) + 1) * 10;
  if (i == stalled_after)
    stall = 30;
  return 0;
}

int pan_at_once(int i) {
  now += 0.05;
  if (i == stalled_after)
    stall = 30;
  return 0;
}

class TimeCalls : public testing::Test {
protected:
  void SetUp() override {
    now = 1003; // 3 ms into a frame
    stall = 0;
    stalled_after = -1;
    failing_call = -1;
  }
  series s = {};
};

TEST_F(TimeCalls, PansAtTheBlankReturnAFrameApartAPauseOrNot) {
  now = 1000; // at a blank: a pause of half a frame, then a pan, take one
  time_calls(s, pan_count, {pan_at_the_blank, clock_ms, pause_us}, 5000);
  ASSERT_EQ(s.count, pan_count);
  EXPECT_EQ(s.error, 0);
  for (int i = 0; i < pan_count; i++)
    EXPECT_NEAR(s.durations[i], i % 2 ? 10 : 5, 1e-9) << "pan " << i;
  measurement m = {};
  m.paused_pans = s;
  const figures f = figures_of(m);
  EXPECT_NEAR(f.paused_pans.median, 5, 1e-9);
  EXPECT_NEAR(f.unpaused_pans.median, 10, 1e-9);
  for (int i = 0; i + 1 < pan_count; i++)
    EXPECT_NEAR(s.intervals[i], 10, 1e-9) << "interval " << i;
}

// A machine that keeps the tool off the processor between two pans: the
// pans still return at once, and the interval between them shows the wait.
TEST_F(TimeCalls, IntervalsRunFromOneReturnToTheNext) {
  stalled_after = 5;
  time_calls(s, pan_count, {pan_at_once, clock_ms, pause_us}, 0);
  measurement m = {};
  m.pans = s;
  const figures f = figures_of(m);
  EXPECT_NEAR(f.pans.longest, 0.05, 1e-9);
  EXPECT_NEAR(f.pan_intervals.median, 0.05, 1e-9);
  EXPECT_NEAR(f.pan_intervals.longest, 30.05, 1e-9);
}

// Where each call began, on the same clock: what places the pans among the
// display's frames.
TEST_F(TimeCalls, NoteWhenEachCallIsMadeAfterItsPause) {
  time_calls(s, 3, {pan_at_the_blank, clock_ms, pause_us}, 5000);
  ASSERT_EQ(s.count, 3);
  EXPECT_NEAR(s.starts[0], 1008, 1e-9); // 3 ms into a frame, and the pause
  EXPECT_NEAR(s.starts[1], 1010, 1e-9); // at the blank the first returned
  EXPECT_NEAR(s.starts[2], 1025, 1e-9);
}

TEST_F(TimeCalls, StopAtTheFirstThatFails) {
  failing_call = 6;
  time_calls(s, pan_count, {pan_at_the_blank, clock_ms, pause_us}, 0);
  EXPECT_EQ(s.count, 6);
  EXPECT_EQ(s.error, EBUSY);
  EXPECT_NEAR(s.durations[0], 7, 1e-9);
  EXPECT_NEAR(s.intervals[4], 10, 1e-9);
}

} // namespace
