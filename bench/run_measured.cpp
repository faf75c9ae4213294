// Runs a command and reports what it cost, one "name=value" a line:
//   start_ns  CLOCK_MONOTONIC just before the command was started
//   wall_ns   from then until it ended
//   user_us, system_us   its CPU time
//   max_rss_kib          its peak resident memory
//   voluntary, involuntary   its context switches
//   status    its exit status, or 128 + the signal that ended it
// Usage: run_measured COMMAND [ARGUMENT...]

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

extern char **environ;

static int64_t monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

static int64_t microseconds(const timeval &t) {
  return int64_t{t.tv_sec} * 1000000 + t.tv_usec;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: run_measured COMMAND [ARGUMENT...]\n");
    return 2;
  }
  const int64_t start = monotonic_ns();
  pid_t pid;
  const int error =
      posix_spawnp(&pid, argv[1], nullptr, nullptr, argv + 1, environ);
  if (error != 0) {
    std::fprintf(stderr, "run_measured: cannot run %s\n", argv[1]);
    return 127;
  }
  int status;
  rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) {
    std::perror("run_measured: wait4");
    return 1;
  }
  const int64_t end = monotonic_ns();
  std::printf("start_ns=%lld\nwall_ns=%lld\n", (long long)start,
              (long long)(end - start));
  std::printf("user_us=%lld\nsystem_us=%lld\n",
              (long long)microseconds(usage.ru_utime),
              (long long)microseconds(usage.ru_stime));
  std::printf("max_rss_kib=%ld\nvoluntary=%ld\ninvoluntary=%ld\n",
              usage.ru_maxrss, usage.ru_nvcsw, usage.ru_nivcsw);
  std::printf("status=%d\n", WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                                 : WEXITSTATUS(status));
  return 0;
}
