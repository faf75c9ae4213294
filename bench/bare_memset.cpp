// SPDX-License-Identifier: MIT
// The least a program can do to fill a framebuffer: map BYTES of a memfd,
// shared, as a framebuffer driver's memory is mapped, and memset them. It
// writes a line to LOG, or to standard output, when it has mapped them
// ("event=mapped") and when it is done ("event=done memset_ns=NANOSECONDS",
// how long the memset took, page faults included).
// Usage: bare_memset BYTES [LOG]

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

static int64_t monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

int main(int argc, char **argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: bare_memset BYTES [LOG]\n");
    return 2;
  }
  const size_t bytes = std::strtoull(argv[1], nullptr, 10);
  const int log_fd = argc == 3 ? open(argv[2], O_WRONLY) : STDOUT_FILENO;
  const int fd = memfd_create("bare_memset", 0);
  if (log_fd < 0 || fd < 0 || ftruncate(fd, off_t(bytes)) != 0) {
    std::perror("bare_memset");
    return 1;
  }
  void *memory =
      mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) {
    std::perror("bare_memset: mmap");
    return 1;
  }
  const char mapped[] = "event=mapped\n";
  if (write(log_fd, mapped, sizeof mapped - 1) != sizeof mapped - 1)
    return 1;
  const int64_t start = monotonic_ns();
  std::memset(memory, 0x7f, bytes);
  const int64_t end = monotonic_ns();
  char line[64];
  const int n = std::snprintf(line, sizeof line, "event=done memset_ns=%lld\n",
                              (long long)(end - start));
  return write(log_fd, line, size_t(n)) == n ? 0 : 1;
}
