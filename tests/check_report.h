// SPDX-License-Identifier: MIT
// The report a failed check of the program prints, built from the program's
// source so that the tests follow its lines as it changes.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

// The line of the n-th (from 1) "check(condition);" in the program's source.
inline int line_of_check(const std::string &condition, int occurrence = 1) {
  std::ifstream source(ENTRY_SOURCE);
  std::string line;
  const std::string wanted = "check(" + condition + ");";
  for (int number = 1; std::getline(source, line); number++)
    if (line.find(wanted) != std::string::npos && --occurrence == 0)
      return number;
  ADD_FAILURE() << "no " << wanted << " in " << ENTRY_SOURCE;
  return 0;
}

// The C library's assertion report of that check, without the program name
// that leads it and the newline that ends it.
inline std::string check_report(const std::string &condition,
                                int occurrence = 1) {
  return "src/fb_multiple_buffering_example.cpp:" +
         std::to_string(line_of_check(condition, occurrence)) +
         ": main: Assertion `" + condition + "' failed.";
}
