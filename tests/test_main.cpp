// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

// Linked with --wrap=main: the start-up code calls this instead of the
// program's main.
extern "C" int __wrap_main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
