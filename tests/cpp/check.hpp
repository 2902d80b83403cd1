// A minimal check macro for the C++ tests: report and count failures, exit non-zero.
#pragma once

#include <cstdio>

namespace quorvalen::testing {
inline int& failures() {
  static int count = 0;
  return count;
}
}  // namespace quorvalen::testing

#define CHECK(cond)                                                           \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++::quorvalen::testing::failures();                                     \
    }                                                                         \
  } while (0)

#define TEST_EXIT_CODE() (::quorvalen::testing::failures() == 0 ? 0 : 1)
