// SPDX-License-Identifier: MIT
// The device's mappings in a process of their own, no preload: each mapping
// the stand-in places has its guard page, which goes with the last of its
// pages and with nothing else, and every page it maps is the program's own
// again once unmapped.
extern "C" {
#include "device_calls.h"
#include "mappings.h"
#include "real.h"
}

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

const size_t page = size_t(sysconf(_SC_PAGESIZE));

// Whether the page at address is mapped, inaccessible or not: as
// /proc/self/maps says, which qemu-user answers for its guest too (its
// mincore refuses inaccessible pages).
bool mapped(const void *address) {
  std::ifstream maps("/proc/self/maps");
  const auto at = reinterpret_cast<uintptr_t>(address);
  unsigned long long start, end;
  char dash;
  std::string rest;
  while (maps >> std::hex >> start >> dash >> end && std::getline(maps, rest))
    if (at >= start && at < end)
      return true;
  return false;
}

class Mappings : public testing::Test {
protected:
  static void SetUpTestSuite() {
    real_look_up();
    mappings_start(long(page));
  }
  void SetUp() override {
    memory = memfd_create("mappings-test", MFD_CLOEXEC);
    ASSERT_GE(memory, 0);
    ASSERT_EQ(ftruncate(memory, off_t(8 * page)), 0);
  }
  void TearDown() override { close(memory); }
  char *map(size_t pages, void *at = nullptr) {
    int error = 0;
    void *m = mappings_map(at, pages * page, PROT_READ | PROT_WRITE,
                           MAP_SHARED | (at ? MAP_FIXED : 0), memory, 0,
                           at != nullptr, &error);
    EXPECT_NE(m, MAP_FAILED) << strerror(error);
    return static_cast<char *>(m);
  }
  int memory = -1;
};

TEST_F(Mappings, PlacedByTheStandInEndInAGuardPage) {
  char *m = map(2);
  EXPECT_TRUE(mapped(m + page));
  EXPECT_TRUE(mapped(m + 2 * page)) << "no guard page";
  ASSERT_EQ(device_munmap(m, 2 * page), 0);
  EXPECT_FALSE(mapped(m + 2 * page)) << "the guard page stayed";
}

// The program's own page right after a mapping at a fixed address is no
// guard of the stand-in's: unmapping the device's pages leaves it.
TEST_F(Mappings, AtAFixedAddressTakeThePagesAskedForAndNoMore) {
  auto *own =
      static_cast<char *>(mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(own, MAP_FAILED);
  std::memset(own, 0x77, 3 * page);
  ASSERT_EQ(map(2, own), own);
  ASSERT_EQ(device_munmap(own, 2 * page), 0);
  ASSERT_TRUE(mapped(own + 2 * page)) << "the program's page was unmapped";
  EXPECT_EQ(own[2 * page], 0x77);
  munmap(own + 2 * page, page);
}

// A hole splits a mapping in two; the guard page is the upper half's, and
// goes only when that half does.
TEST_F(Mappings, SplitByAHoleKeepTheGuardPageWithTheUpperHalf) {
  char *m = map(4);
  char *const guard = m + 4 * page;
  ASSERT_EQ(device_munmap(m + page, page), 0);
  ASSERT_EQ(device_munmap(m, page), 0);
  EXPECT_TRUE(mapped(guard)) << "the lower half took the guard page";
  EXPECT_TRUE(mapped(m + 3 * page));
  ASSERT_EQ(device_munmap(m + 2 * page, 2 * page), 0);
  EXPECT_FALSE(mapped(guard)) << "the upper half left its guard page";
}

// A mapping at a fixed address inside one of the device's splits it too,
// and the upper half still goes with its guard page.
TEST_F(Mappings, AtAFixedAddressInsideAnotherSplitIt) {
  char *m = map(4);
  char *const guard = m + 4 * page;
  ASSERT_EQ(map(1, m + page), m + page);
  ASSERT_EQ(device_munmap(m + 2 * page, 2 * page), 0);
  EXPECT_FALSE(mapped(guard)) << "the upper half left its guard page";
  ASSERT_EQ(device_munmap(m, 2 * page), 0);
}

TEST_F(Mappings, FreeTheirPlacesWhenUnmapped) {
  for (int i = 0; i < 3 * MAX_MAPPINGS; i++) {
    SCOPED_TRACE(i);
    char *m = map(1);
    ASSERT_NE(m, MAP_FAILED);
    ASSERT_EQ(device_munmap(m, page), 0);
  }
  // As many at once as there are places, then none more until one goes.
  char *all[MAX_MAPPINGS];
  for (auto &m : all)
    m = map(1);
  int error = 0;
  EXPECT_EQ(mappings_map(nullptr, page, PROT_READ, MAP_SHARED, memory, 0, false,
                         &error),
            MAP_FAILED);
  EXPECT_EQ(error, ENOMEM);
  ASSERT_EQ(device_munmap(all[0], page), 0);
  all[0] = map(1);
  for (auto *m : all)
    device_munmap(m, page);
}

} // namespace
