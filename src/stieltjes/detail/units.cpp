/*
 * Chooses a power-of-two exponent k such that dividing by 2^k brings the exponents of eta and of
 * the values' spread inside a Range. exponent() takes the extent of all values and passes it to
 * choose(), keeping_every_value() can lower k so the smallest non-zero value keeps a normal
 * exponent, and divided() applies ldexp(v, -k).
 */
#include "stieltjes/detail/units.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <initializer_list>
#include <limits>

namespace quorvalen::stieltjes::units {
namespace {

template <class T>
struct Extent {
  // The infinite starts let the first value set both ends; an empty input leaves lo above hi,
  // which choose() turns into 0.
  T lo = HUGE_VAL;
  T hi = -HUGE_VAL;
};

template <class T>
void widen(Extent<T>& e, std::span<const T> v) {
  for (const T x : v) {
    e.lo = std::min(e.lo, x);
    e.hi = std::max(e.hi, x);
  }
}

// Rounds toward minus infinity: -3 gives -2 and 3 gives 1.
int floor_half(int a) { return a >= 0 ? a / 2 : -((1 - a) / 2); }

template <class T>
int choose(const Extent<T>& e, T eta, Range range, int largest_exponent) {
  // Input the kernels answer in their own way (an infinite narrowed value, a zero eta)
  // stays in its units.
  if (!(e.lo <= e.hi && std::isfinite(e.lo) && std::isfinite(e.hi) && eta > 0 &&
        std::isfinite(eta)))
    return 0;
  const T largest = std::max(std::fabs(e.lo), std::fabs(e.hi));
  const T spread = e.hi - e.lo;
  // A spread beyond the largest finite value is about twice the largest magnitude.
  const int spread_exp = !std::isfinite(spread) ? std::ilogb(largest) + 1
                         : spread > 0           ? std::ilogb(spread)
                                                : INT_MIN;
  const int lo = std::ilogb(eta);
  // A zero spread gives INT_MIN, so hi falls back to eta's own exponent.
  const int hi = std::max(lo, spread_exp);
  if (lo >= range.lowest && hi <= range.highest) return 0;
  // When the gap fits, the midpoint is clamped so that lo - k >= range.lowest and hi - k <=
  // range.highest; e.g. lowest -10, highest 10, lo -20 and hi 0 give k = -10. Otherwise the top is
  // brought down to range.highest unless eta would drop below range.floor.
  const int k = hi - lo <= range.highest - range.lowest
                    ? std::clamp(floor_half(lo + hi), hi - range.highest, lo - range.lowest)
                    : std::min(hi - range.highest, lo - range.floor);
  if (k == 0 || largest == 0) return k;
  // Raises k so the largest magnitude ends with an exponent of at most largest_exponent.
  return std::max(k, std::ilogb(largest) - largest_exponent);
}

template <class T>
std::vector<T> divided_by(std::span<const T> v, int k) {
  std::vector<T> out(v.size());
  for (std::size_t j = 0; j < v.size(); ++j) out[j] = std::ldexp(v[j], -k);
  return out;
}

template <class T>
int keeping(std::span<const T> v, int k) {
  // A k of zero or below yields 0.
  if (k <= 0) return 0;
  T smallest = std::numeric_limits<T>::infinity();
  for (const T x : v)
    if (x != 0) smallest = std::min(smallest, std::fabs(x));
  if (!std::isfinite(smallest)) return k;
  // For double, min_exponent is -1021, so a smallest value of 2^-1000 leaves a room of 22.
  const int room = std::ilogb(smallest) - std::numeric_limits<T>::min_exponent + 1;
  return std::max(0, std::min(k, room));
}

}  // namespace

int exponent(std::span<const double> sources, std::span<const double> points, double eta,
             Range range, int largest_exponent) {
  Extent<double> e;
  for (const std::span<const double> v : {sources, points}) widen(e, v);
  return choose(e, eta, range, largest_exponent);
}

int exponent(std::span<const float> sources, float eta, Range range, int largest_exponent) {
  Extent<float> e;
  widen(e, sources);
  return choose(e, eta, range, largest_exponent);
}

int keeping_every_value(std::span<const double> v, int k) { return keeping(v, k); }
int keeping_every_value(std::span<const float> v, int k) { return keeping(v, k); }

std::vector<double> divided(std::span<const double> v, int k) { return divided_by(v, k); }
std::vector<float> divided(std::span<const float> v, int k) { return divided_by(v, k); }

}  // namespace quorvalen::stieltjes::units
