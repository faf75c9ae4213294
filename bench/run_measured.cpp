// SPDX-License-Identifier: MIT
// Runs a command and reports what it cost, one "name=value" a line:
//   wall_ns   from just before the command was started until it ended
//   user_us, system_us   its CPU time
//   max_rss_kib          its peak resident memory
//   voluntary, involuntary   its context switches
//   status    its exit status, or 128 + the signal that ended it
// With --log FIFO, it first makes FIFO, a named pipe for the command to write
// lines to, and prints each line as it arrives, after the time since the
// start: "log_ns=NANOSECONDS LINE".
// Usage: run_measured [--log FIFO] COMMAND [ARGUMENT...]

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
// glibc 2.36 (Debian 12) declares pidfd_open without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

extern char **environ;

static int64_t monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

static int64_t microseconds(const timeval &t) {
  return int64_t{t.tv_sec} * 1000000 + t.tv_usec;
}

// Reads what the pipe holds and prints each whole line with the time it came.
static void print_lines(int fd, std::string &pending, int64_t start) {
  char data[4096];
  ssize_t n;
  while ((n = read(fd, data, sizeof data)) > 0) {
    const int64_t now = monotonic_ns() - start;
    pending.append(data, size_t(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::printf("log_ns=%lld %s\n", (long long)now,
                  pending.substr(0, end).c_str());
      pending.erase(0, end + 1);
    }
  }
}

int main(int argc, char **argv) {
  int first = 1;
  const char *fifo = nullptr;
  if (argc > 2 && std::strcmp(argv[1], "--log") == 0) {
    fifo = argv[2];
    first = 3;
  }
  if (argc <= first) {
    std::fprintf(stderr, "usage: run_measured [--log FIFO] COMMAND "
                         "[ARGUMENT...]\n");
    return 2;
  }
  int log_fd = -1;
  if (fifo) {
    unlink(fifo);
    // Opened for writing as well, so that the pipe has a writer all along
    // and the command may open and close it when it likes.
    if (mkfifo(fifo, 0600) != 0 ||
        (log_fd = open(fifo, O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
      std::perror(fifo);
      return 1;
    }
  }

  const int64_t start = monotonic_ns();
  pid_t pid;
  if (posix_spawnp(&pid, argv[first], nullptr, nullptr, argv + first,
                   environ) != 0) {
    std::fprintf(stderr, "run_measured: cannot run %s\n", argv[first]);
    return 127;
  }
  // Lines are printed as they come until the command ends, which its pidfd
  // tells.
  if (log_fd >= 0) {
    std::string pending;
    pollfd waiting[2] = {{log_fd, POLLIN, 0}, {pidfd_open(pid, 0), POLLIN, 0}};
    if (waiting[1].fd < 0) {
      std::perror("run_measured: pidfd_open");
      return 1;
    }
    do {
      poll(waiting, 2, -1);
      print_lines(log_fd, pending, start);
    } while (!(waiting[1].revents & POLLIN));
  }
  int status;
  rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) {
    std::perror("run_measured: wait4");
    return 1;
  }
  const int64_t end = monotonic_ns();
  if (fifo)
    unlink(fifo);

  std::printf("wall_ns=%lld\n", (long long)(end - start));
  std::printf("user_us=%lld\nsystem_us=%lld\n",
              (long long)microseconds(usage.ru_utime),
              (long long)microseconds(usage.ru_stime));
  std::printf("max_rss_kib=%ld\nvoluntary=%ld\ninvoluntary=%ld\n",
              usage.ru_maxrss, usage.ru_nvcsw, usage.ru_nivcsw);
  std::printf("status=%d\n", WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                                 : WEXITSTATUS(status));
  return 0;
}
