// The window search of the cut-off kernels.
#include "stieltjes/detail/sums.hpp"

namespace quorvalen::stieltjes {
namespace {

// base + 1 when v[base] passes, else base, after halving n while it exceeds 1; the same
// probes for both tests, so count_below <= count_at_most for any input order.
template <class Test>
std::size_t search(std::span<const double> v, Test passes) {
  std::size_t base = 0;
  std::size_t n = v.size();
  if (n == 0) return 0;
  while (n > 1) {
    const std::size_t half = n / 2;
    if (passes(v[base + half])) base += half;
    n -= half;
  }
  return passes(v[base]) ? base + 1 : base;
}

}  // namespace

std::size_t count_below(std::span<const double> values, double key) {
  return search(values, [key](double v) { return v < key; });
}

std::size_t count_at_most(std::span<const double> values, double key) {
  return search(values, [key](double v) { return v <= key; });
}

Window window_search(std::span<const double> values, double lower_key, double upper_key) {
  return Window{count_below(values, lower_key), count_at_most(values, upper_key)};
}

}  // namespace quorvalen::stieltjes
