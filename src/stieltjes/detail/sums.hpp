// The small types every kernel family shares: a pair of unnormalised sum vectors and the
// cut-off window of an evaluation point.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace quorvalen::stieltjes {

// Two vectors of unnormalised sums, indexed like the values.
struct SumPair {
  std::vector<double> re;
  std::vector<double> im;
};

// The index range [lo, hi) of the ascending values within the closed interval
// [x - h, x + h]: lo = the number of values below lower_key, hi = the number of values at
// most upper_key, both found by the same branch-free binary search, so lo <= hi for any
// input order.
struct Window {
  std::size_t lo;
  std::size_t hi;
};
std::size_t count_below(std::span<const double> values, double key);     // v < key
std::size_t count_at_most(std::span<const double> values, double key);   // v <= key
Window window_search(std::span<const double> values, double lower_key, double upper_key);

}  // namespace quorvalen::stieltjes
