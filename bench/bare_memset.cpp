// The least a program can do to fill a framebuffer: map BYTES of a memfd,
// shared, as a framebuffer driver's memory is mapped, and memset them. It
// prints, one "name=value" a line:
//   memset_ns  how long the memset took, page faults included
//   end_ns     CLOCK_MONOTONIC when it was done
// Usage: bare_memset BYTES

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
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_memset BYTES\n");
    return 2;
  }
  const size_t bytes = std::strtoull(argv[1], nullptr, 10);
  const int fd = memfd_create("bare_memset", 0);
  if (fd < 0 || ftruncate(fd, off_t(bytes)) != 0) {
    std::perror("bare_memset: memfd");
    return 1;
  }
  void *memory =
      mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) {
    std::perror("bare_memset: mmap");
    return 1;
  }
  const int64_t start = monotonic_ns();
  std::memset(memory, 0x7f, bytes);
  const int64_t end = monotonic_ns();
  std::printf("memset_ns=%lld\nend_ns=%lld\n", (long long)(end - start),
              (long long)end);
  return 0;
}
