// The ordering used by the cleaning pipeline's two sorting passes.
//
// Up to 20 elements it is an insertion sort, so equal elements keep their order. Longer
// sequences are first scanned once: one already in order (ties allowed) is left exactly
// as it is, and one in strictly reversed order is reversed as a whole; anything else is
// sorted without keeping the order of equal elements. The first two rules decide the
// order of equal eigenvalues that callers see (an identity matrix keeps its diagonal
// order), which is why this is not std::sort.
//
// `before(a, b)` is a strict "a goes first"; the comparisons below assert that the keys
// are ordered (a NaN key is a broken invariant).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <utility>

#include "common/invariant.hpp"

namespace quorvalen::pipeline {

inline constexpr std::size_t kInsertionSortMax = 20;

template <class T, class Before>
void unstable_sort(std::span<T> v, Before before) {
  const std::size_t n = v.size();
  if (n < 2) return;
  if (n <= kInsertionSortMax) {
    for (std::size_t i = 1; i < n; ++i) {
      T item = std::move(v[i]);
      std::size_t j = i;
      for (; j > 0 && before(item, v[j - 1]); --j) v[j] = std::move(v[j - 1]);
      v[j] = std::move(item);
    }
    return;
  }
  const bool reversed = before(v[1], v[0]);
  std::size_t run = 2;
  if (reversed) {
    while (run < n && before(v[run], v[run - 1])) ++run;
  } else {
    while (run < n && !before(v[run], v[run - 1])) ++run;
  }
  if (run == n) {
    if (reversed) std::reverse(v.begin(), v.end());
    return;
  }
  std::sort(v.begin(), v.end(), before);
}

inline void check_ordered(double a, double b) {
  QV_ASSERT(!std::isunordered(a, b), "eigenvalues compared while sorting are not ordered (NaN)");
}

inline bool ascending(double a, double b) {
  check_ordered(a, b);
  return a < b;
}

inline bool descending(double a, double b) {
  check_ordered(a, b);
  return b < a;
}

}  // namespace quorvalen::pipeline
