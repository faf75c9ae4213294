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

// The log's clock: the monotonic time, or on the fake clock the skipped
// pauses alone, however much real time has passed.
TEST(ClockSums, TheLogsClockIsRealOrTheSkippedPausesAlone) {
  const struct {
    bool fake;
    int64_t elapsed, skipped, time;
  } cases[] = {
      {false, 5 * s, 0, 5 * s},
      {true, 5 * s, 0, 0},
      {true, 5 * s, 7 * s, 7 * s},
      {true, 1, max, max},
  };
  for (const auto &c : cases)
    EXPECT_EQ(clock_time(c.fake, c.elapsed, c.skipped), c.time)
        << (c.fake ? "fake, " : "real, ") << c.elapsed << " + " << c.skipped;
}

// Lets 20 ms of real time pass.
void let_real_time_pass() {
  const timespec pause = {0, 20000000};
  real_nanosleep(&pause, nullptr);
}

// The fake clock skips pauses and moves on by them, up to the longest time,
// and by nothing else: what the program reads of each of its clocks is the
// same before and after real time passes.
TEST(ClockSums, TheFakeClockAddsUpTheSkippedPausesAndNothingElse) {
  real_look_up();
  clock_start(true, 1);
  timespan started[4], now;
  const clockid_t clocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_BOOTTIME,
                              CLOCK_TAI};
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(clock_program_reading(clocks[i], &started[i]));
    // What the clock read at the start: the date on the real-time clock.
    timespec now_real;
    ASSERT_EQ(clock_gettime(clocks[i], &now_real), 0);
    EXPECT_LE(now_real.tv_sec - started[i].sec, 1) << clock_name(clocks[i]);
    EXPECT_GE(now_real.tv_sec - started[i].sec, 0) << clock_name(clocks[i]);
  }
  EXPECT_EQ(clock_wait_ns(3 * s), 0);
  ASSERT_TRUE(clock_skip(3 * s));
  let_real_time_pass();
  EXPECT_EQ(clock_ns(), 3 * s);
  EXPECT_EQ(clock_program_ns(), 3 * s);
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(clock_name(clocks[i]));
    ASSERT_TRUE(clock_program_reading(clocks[i], &now));
    EXPECT_EQ(now.sec, started[i].sec + 3);
    EXPECT_EQ(now.nsec, started[i].nsec);
  }
  // A pause to a time lasts exactly until then.
  ASSERT_TRUE(clock_program_reading(CLOCK_MONOTONIC, &now));
  EXPECT_EQ(
      clock_until_ns(CLOCK_MONOTONIC, clock_pause_ns(now.sec - 2, now.nsec)),
      0);
  EXPECT_EQ(clock_until_ns(CLOCK_MONOTONIC, clock_pause_ns(now.sec + 4, 0)),
            4 * s - now.nsec);
  // The processor-time clocks are the C library's.
  EXPECT_FALSE(clock_program_reading(CLOCK_PROCESS_CPUTIME_ID, &now));
  EXPECT_FALSE(clock_program_reading(CLOCK_MONOTONIC_RAW, &now));
  ASSERT_TRUE(clock_skip(max));
  EXPECT_EQ(clock_ns(), max);
  ASSERT_TRUE(clock_skip(max));
  EXPECT_EQ(clock_ns(), max);
  EXPECT_EQ(clock_program_ns(), max);
  // The real clock skips nothing; at speed 1 the program reads the C
  // library's clocks.
  clock_start(false, 10);
  EXPECT_FALSE(clock_skip(3 * s));
  EXPECT_EQ(clock_wait_ns(3 * s), 3 * s / 10);
  EXPECT_LT(clock_ns(), s);
  EXPECT_TRUE(clock_program_reading(CLOCK_MONOTONIC, &now));
  clock_start(false, 1);
  EXPECT_FALSE(clock_program_reading(CLOCK_MONOTONIC, &now));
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
