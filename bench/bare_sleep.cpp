// SPDX-License-Identifier: MIT
// How late a plain usleep(3000000) wakes on this machine: sleeps COUNT times
// and writes, for each, "late_ns=NANOSECONDS" past the three seconds.
// Usage: bare_sleep COUNT

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

static int64_t monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_sleep COUNT\n");
    return 2;
  }
  for (int i = std::atoi(argv[1]); i > 0; i--) {
    const int64_t start = monotonic_ns();
    usleep(3000000);
    std::printf("late_ns=%lld\n",
                (long long)(monotonic_ns() - start - 3000000000));
    std::fflush(stdout);
  }
  return 0;
}
