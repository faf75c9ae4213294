// SPDX-License-Identifier: MIT
// The stand-in's clock: the sums of pauses and times, which saturate rather
// than wrap, what is waited and given back at VIRTUAL_FB_SPEED, and pauses
// to a time on the clock they name.
extern "C" {
#include "clock.h"
#include "real.h"
}

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

namespace {

constexpr int64_t max = INT64_MAX;
constexpr int64_t s = NS_PER_S;

TEST(ClockSums, SaturateAtTheLongestTime) {
  const struct {
    int64_t a, b, sum;
  } cases[] = {
      {0, 0, 0},         {3 * s, 500, 3 * s + 500}, {max - 1, 1, max},
      {max - 1, 2, max}, {max, max, max},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " + " << c.b);
    EXPECT_EQ(clock_sum(c.a, c.b), c.sum);
    EXPECT_EQ(clock_sum(c.b, c.a), c.sum);
  }
}

// The fake clock adds skipped pauses to the monotonic time: however long
// they were, a time in the log is never negative.
TEST(ClockSums, TheTimeWithSkippedPausesSaturatesToo) {
  EXPECT_EQ(clock_time(5 * s, 0), 5 * s);
  EXPECT_EQ(clock_time(5 * s, 7 * s), 12 * s);
  EXPECT_EQ(clock_time(5 * s, max), max);
  EXPECT_EQ(clock_time(1, max - 1), max);
}

// The fake clock skips pauses and moves on by them, up to the longest time.
TEST(ClockSums, TheFakeClockAddsUpTheSkippedPauses) {
  real_look_up();
  clock_start(true, 1);
  EXPECT_EQ(clock_wait_ns(3 * s), 0);
  ASSERT_TRUE(clock_skip(3 * s));
  EXPECT_GE(clock_ns(), 3 * s);
  EXPECT_LT(clock_ns(), 4 * s);
  ASSERT_TRUE(clock_skip(max));
  EXPECT_EQ(clock_ns(), max);
  ASSERT_TRUE(clock_skip(max));
  EXPECT_EQ(clock_ns(), max);
  // The real clock skips nothing.
  clock_start(false, 10);
  EXPECT_FALSE(clock_skip(3 * s));
  EXPECT_EQ(clock_wait_ns(3 * s), 3 * s / 10);
  EXPECT_LT(clock_ns(), s);
}

TEST(Pauses, OfATimespecInNanosecondsAtMostTheLongest) {
  const struct {
    int64_t sec, nsec, ns;
  } cases[] = {
      {0, 0, 0},
      {0, 999999999, 999999999},
      {3, 500, 3 * s + 500},
      {9223372035, 999999999, 9223372035999999999},
      {9223372036, 854775807, max},
      {9223372036, 854775808, max},
      {9223372037, 0, max},
      {max, 999999999, max},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.sec << " s " << c.nsec << " ns");
    EXPECT_EQ(clock_pause_ns(c.sec, c.nsec), c.ns);
  }
}

TEST(Pauses, AreShortenedByTheSpeed) {
  EXPECT_EQ(clock_scaled_wait(3 * s, 1), 3 * s);
  EXPECT_EQ(clock_scaled_wait(10 * s, 10), s);
  EXPECT_EQ(clock_scaled_wait(s, 1e3), s / 1000);
  EXPECT_EQ(clock_scaled_wait(max, 1), max);
  EXPECT_EQ(clock_scaled_wait(max, 0.5), max);
}

// A pause a signal ends gives back what is left of it in the program's
// time: at speed 10, half a second of waiting is 5 s of a 10 s pause.
TEST(Pauses, EndedEarlyGiveBackWhatIsLeftInTheProgramsTime) {
  const struct {
    int64_t sec, nsec;
    double speed;
    int64_t waited, left_sec, left_nsec;
  } cases[] = {
      {10, 0, 10, s / 2, 5, 0},
      {10, 0, 1, s / 2, 9, s / 2},
      {5, 0, 1, 3 * s / 10, 4, 7 * s / 10},
      {3, 0, 2, 3 * s / 4, 1, s / 2},
      {1, 999999999, 1, 1, 1, 999999998},
      {2, 100, 10, s, 0, 0}, // all of it has passed
      {0, 0, 1, 5, 0, 0},
      {max, 999999999, 1, 2 * s, max - 2, 999999999},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.sec << " s " << c.nsec << " ns at "
                                    << c.speed << ", " << c.waited << " ns");
    const int64_t passed =
        clock_scaled_passed(c.waited, c.speed, clock_pause_ns(c.sec, c.nsec));
    int64_t left_sec = -1, left_nsec = -1;
    clock_left(c.sec, c.nsec, passed, &left_sec, &left_nsec);
    EXPECT_EQ(left_sec, c.left_sec);
    EXPECT_EQ(left_nsec, c.left_nsec);
  }
}

// A pause to a time on one clock lasts until then on that clock, whatever
// the others read: the real-time clock is decades ahead of the monotonic.
TEST(Pauses, ToATimeLastUntilThenOnTheirOwnClock) {
  real_look_up();
  for (const clockid_t clock :
       {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_BOOTTIME, CLOCK_TAI}) {
    SCOPED_TRACE(clock_name(clock));
    timespec now;
    ASSERT_EQ(clock_gettime(clock, &now), 0);
    const int64_t at = clock_pause_ns(now.tv_sec + 2, now.tv_nsec);
    const int64_t ns = clock_until_ns(clock, at);
    EXPECT_GT(ns, s);
    EXPECT_LE(ns, 2 * s);
    EXPECT_EQ(clock_until_ns(clock, at - 4 * s), 0);
  }
  EXPECT_EQ(clock_until(5 * s, 2 * s), 3 * s);
  EXPECT_EQ(clock_until(2 * s, 5 * s), 0);
}

} // namespace
