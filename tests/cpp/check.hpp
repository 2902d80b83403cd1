// A minimal check macro for the C++ tests: report and count failures, exit non-zero.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

namespace quorvalen::testing {
inline int& failures() {
  static int count = 0;
  return count;
}
// n values uniform in [lo, hi), sorted ascending, reproducible for a seed.
inline std::vector<double> sorted_uniform(std::size_t n, std::uint32_t seed, double lo, double hi) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<double> v(n);
  for (double& x : v) x = u(gen);
  std::sort(v.begin(), v.end());
  return v;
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
