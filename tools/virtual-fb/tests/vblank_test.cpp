// SPDX-License-Identifier: MIT
// The vertical blank's model and the program's clock it runs on: when pans
// and waits for vsync return, and the program's time under the fake clock
// and VIRTUAL_FB_SPEED.
extern "C" {
#include "clock.h"
#include "vblank.h"
}

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

namespace {

constexpr int64_t ms = 1000000;
// 1e9 / 60 is 16666666.67, rounded to the nearest nanosecond, the value vblank_period_ns(60) must
// give below.
constexpr int64_t frame = 16666667; // 60 Hz

// The blank returned lies strictly after the time asked: exactly at one blank, the answer is the
// next, so two waits in a row never end at the same blank. At 5 * frame + 3, five whole periods
// have passed and the sixth ends the wait.
TEST(VerticalBlank, ComesAtEveryMultipleOfThePeriod) {
  struct {
    int64_t now, period, next;
  } cases[] = {
      {0, frame, frame},                 // the first frame's end
      {frame - 1, frame, frame},         // just before a blank
      {frame, frame, 2 * frame},         // at one: the next
      {5 * frame + 3, frame, 6 * frame}, // later
      {7 * ms, 0, 7 * ms},               // no refresh: no wait
      {INT64_MAX - 1, frame, INT64_MAX}, // past the longest time
  };
  for (const auto &c : cases)
    EXPECT_EQ(vblank_next(c.now, c.period), c.next)
        << "at " << c.now << " every " << c.period;
}

// Of the wait modes, VSYNC_TIMEOUT alone changes a pan: the others end it at the next blank, or at
// once with period 0. The timeout counts from the request, whatever the period: 3 ms + 100 ms =
// 103 ms.
TEST(VerticalBlank, APanReturnsAtTheNextBlankOrAfterTheTimeout) {
  struct {
    int64_t period;
    vsync_wait wait;
    int64_t returns; // asked at 3 ms
  } cases[] = {
      {frame, VSYNC_BLANK, frame},      {frame, VSYNC_AT_ONCE, frame},
      {frame, VSYNC_UNKNOWN, frame},    {0, VSYNC_AT_ONCE, 3 * ms},
      {0, VSYNC_UNKNOWN, 3 * ms},       {0, VSYNC_TIMEOUT, 103 * ms},
      {frame, VSYNC_TIMEOUT, 103 * ms},
  };
  for (const auto &c : cases)
    EXPECT_EQ(vblank_pan_returns(3 * ms, c.period, c.wait), c.returns)
        << "every " << c.period << ", wait " << c.wait;
  // One millisecond short of the largest time, adding 100 ms would overflow, so the result stays
  // at INT64_MAX.
  EXPECT_EQ(vblank_pan_returns(INT64_MAX - ms, 0, VSYNC_TIMEOUT), INT64_MAX);
}

// At 20 ms the second frame is under way (16.67 to 33.33 ms), so the next blank is at 2 * frame.
TEST(VerticalBlank, TheWaitForVsyncAsTheDriverAnswersIt) {
  struct {
    int64_t period;
    vsync_wait wait;
    int result;
    int64_t returns; // asked at 20 ms
  } cases[] = {
      {frame, VSYNC_BLANK, 0, 2 * frame},  {frame, VSYNC_AT_ONCE, 0, 20 * ms},
      {0, VSYNC_AT_ONCE, 0, 20 * ms},      {frame, VSYNC_TIMEOUT, 0, 120 * ms},
      {frame, VSYNC_UNKNOWN, -ENOTTY, -1},
  };
  for (const auto &c : cases) {
    // The -1 shows whether the call wrote a time: it must still be there after -ENOTTY.
    int64_t returns = -1;
    EXPECT_EQ(vblank_wait(20 * ms, c.period, c.wait, &returns), c.result);
    EXPECT_EQ(returns, c.returns) << "wait " << c.wait;
  }
}

// Periods round to the nearest nanosecond: 1e9 / 120 = 8333333.33 gives 8333333.
TEST(VerticalBlank, ThePeriodOfARefreshRate) {
  EXPECT_EQ(vblank_period_ns(60), frame);
  EXPECT_EQ(vblank_period_ns(120), 8333333);
  EXPECT_EQ(vblank_period_ns(59.94), 16683350);
  EXPECT_EQ(vblank_period_ns(0), 0);
}

// On the real clock, elapsed time is multiplied by the speed: 1000 at 10 gives 10000. On the fake
// clock, neither elapsed time nor speed counts, so 7 skipped at speed 0.5 stays 7. Results too
// large for the type end at INT64_MAX.
TEST(ProgramClock, RunsAtTheSpeedOrOnTheFakeClockBySkippedPausesAlone) {
  struct {
    bool fake;
    int64_t elapsed;
    double speed;
    int64_t skipped, time;
  } cases[] = {
      {false, 1000, 1, 0, 1000},
      {false, 1000, 10, 0, 10000},
      {false, 1000, 0.5, 0, 500}, // slowed down
      {true, 1000, 1, 3 * ms, 3 * ms},
      {true, 1000, 0.5, 7, 7},
      {false, INT64_MAX / 2, 4, 0, INT64_MAX},
      {true, 1, 1, INT64_MAX, INT64_MAX},
  };
  for (const auto &c : cases)
    EXPECT_EQ(clock_program_time(c.fake, c.elapsed, c.speed, c.skipped), c.time)
        << (c.fake ? "fake, " : "real, ") << c.elapsed << " at " << c.speed
        << " + " << c.skipped;
}

// Nanoseconds that reach a whole second carry into the seconds: 500000000 + 600000000 gives 1 s
// and 100000000 ns.
TEST(ProgramClock, MovesARealTimeOnWholeSeconds) {
  struct {
    int64_t sec, nsec, ahead, out_sec, out_nsec;
  } cases[] = {
      {1, 999999999, 1, 2, 0},
      {1, 5, 3 * int64_t{NS_PER_S} + 7, 4, 12},
      {0, 500000000, 600000000, 1, 100000000},
      {9, 9, 0, 9, 9},
  };
  for (const auto &c : cases) {
    int64_t sec, nsec;
    clock_moved(c.sec, c.nsec, c.ahead, &sec, &nsec);
    EXPECT_EQ(sec, c.out_sec);
    EXPECT_EQ(nsec, c.out_nsec);
  }
}

} // namespace
