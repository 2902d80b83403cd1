// Exact blocked kernels (the window search; the sums are not built yet).
#include "common/invariant.hpp"
#include "stieltjes/cacheblock.hpp"

namespace quorvalen::stieltjes {
namespace {

// base + 1 when v[base] passes, else base, after halving n while it exceeds 1; the same
// probes for both tests, so count_below <= count_at_most for any input order.
template <class Test>
std::size_t search(std::span<const double> v, Test passes) {
  // Each step keeps the answer in [base, base + n] and probes base + half, which stays below base
  // + n, so no probe leaves the span; the number of steps depends only on the size.
  std::size_t base = 0;
  std::size_t n = v.size();
  // An empty span gives 0 for both counts.
  if (n == 0) return 0;
  while (n > 1) {
    const std::size_t half = n / 2;
    if (passes(v[base + half])) base += half;
    n -= half;
  }
  // With {1, 2, 2, 3} and key 2, the strict test probes indices 2, 1 and 0 and gives 1; the
  // non-strict test probes 2, 3 and 2 and gives 3.
  return passes(v[base]) ? base + 1 : base;
}

}  // namespace

std::size_t count_below(std::span<const double> values, double key) {
  return search(values, [key](double v) { return v < key; });
}

std::size_t count_at_most(std::span<const double> values, double key) {
  return search(values, [key](double v) { return v <= key; });
}

// On ascending values with lower_key <= upper_key, [lo, hi) covers exactly the values in the
// closed interval, since the lower test is strict and the upper is not; in the example above the
// two 2s give {1, 3}.
Window window_search(std::span<const double> values, double lower_key, double upper_key) {
  return Window{count_below(values, lower_key), count_at_most(values, upper_key)};
}

SumPair sum_blocked_symmetric(std::span<const double>, double) { throw NotBuiltYet("sum_blocked_symmetric"); }
std::vector<Cplx> sum_blocked_small(std::span<const double>, double, double) { throw NotBuiltYet("sum_blocked_small"); }
SumPair sum_windowed(std::span<const double>, double, bool, std::uint64_t, std::optional<double>) { throw NotBuiltYet("sum_windowed"); }
std::vector<Cplx> combine_scaled(SumPair&&, double) { throw NotBuiltYet("combine_scaled"); }
SumPair run_blocked(std::span<const double>, double, std::optional<double>, bool) { throw NotBuiltYet("run_blocked"); }
SumPair par_tiled_sums(std::span<const double>, double) { throw NotBuiltYet("par_tiled_sums"); }
std::vector<Cplx> par_exact_sum_at(std::span<const double>, std::span<const double>, double, std::optional<double>) { throw NotBuiltYet("par_exact_sum_at"); }
std::vector<Cplx> par_windowed_sum_at(std::span<const double>, std::span<const double>, double, double) { throw NotBuiltYet("par_windowed_sum_at"); }
std::vector<Cplx> par_method_sum_at(std::span<const double>, std::span<const double>, double, StieltjesMethod, std::optional<double>) { throw NotBuiltYet("par_method_sum_at"); }
Cplx method_sum_at(double, std::span<const double>, double, StieltjesMethod, std::optional<double>) { throw NotBuiltYet("method_sum_at"); }
SumPair par_exact_sums(std::span<const double>, double) { throw NotBuiltYet("par_exact_sums"); }
SumPair par_windowed_sums(std::span<const double>, double, std::optional<double>) { throw NotBuiltYet("par_windowed_sums"); }

}  // namespace quorvalen::stieltjes
