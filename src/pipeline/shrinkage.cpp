// Non-linear shrinkage of a spectrum from the empirical Stieltjes transform at its own
// eigenvalues: the RIE / Ledoit-Wolf value of every eigenvalue (with or without the
// trace-preserving rescale) and the direct shrinkage of the precision eigenvalues.
//
// All arithmetic is in the order written, without fused multiply-add; the per-eigenvalue
// loops vectorise across eigenvalues only, so every instruction set gives the same bits.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/invariant.hpp"
#include "common/multiversion.hpp"
#include "common/pool.hpp"
#include "pipeline/pipeline.hpp"

namespace quorvalen::pipeline {
namespace {

using stieltjes::ParallelMode;

QV_ALWAYS_INLINE double rie_xi_den(double lambda, double re, double im, double c) {
  const double u = lambda * c;
  const double a = (1.0 - c) + u * re;
  const double b = u * im;
  return b * b + a * a;
}

QV_ALWAYS_INLINE double rie_xi_of(double lambda, double re, double im, double c) {
  const double den = rie_xi_den(lambda, re, im, c);
  // den <= 0 or NaN: the eigenvalue passes through unchanged.
  return den > 0.0 ? lambda / den : lambda;
}

QV_ALWAYS_INLINE double precision_delta_den(double lambda, double re, double c) {
  return (1.0 - c) + ((c + c) * lambda) * re;
}

QV_ALWAYS_INLINE double precision_delta_of(double lambda, double re, double c) {
  const double den = precision_delta_den(lambda, re, c);
  return den > 0.0 ? lambda / den : lambda;
}

// Where a plain denominator leaves the normal range its squares or products overflowed or
// underflowed, and the plain quotient is wrong (0, inf, or off in its low bits): the
// scaled forms below take over there, and every other value keeps the plain bits.
QV_ALWAYS_INLINE bool in_normal_range(double den) { return den >= DBL_MIN && den <= DBL_MAX; }

// A value as m * 2^e, for results whose plain double would leave the range.
struct Scaled {
  double m;
  int e;
};

QV_ALWAYS_INLINE double to_double(Scaled x) { return std::ldexp(x.m, x.e); }

// The same value with m in [1, 2) (zero, inf and NaN stay as they are).
Scaled normalised(Scaled x) {
  if (x.m == 0.0 || !std::isfinite(x.m)) return x;
  const int k = std::ilogb(x.m);
  return {std::ldexp(x.m, -k), x.e + k};
}

// lambda / ((1 - c + u Re S)^2 + (u Im S)^2), u = lambda c, with a and b of the plain form
// brought to a common power of two 2^(e + e2) first, so that neither square can leave the
// range; the quotient is formed on lambda's mantissa and its power of two kept apart.
Scaled rie_xi_scaled_parts(double lambda, double re, double im, double c) {
  const double u = lambda * c;
  if (u == 0.0 || !std::isfinite(u) || !std::isfinite(re) || !std::isfinite(im))
    return {rie_xi_of(lambda, re, im, c), 0};
  const int ku = std::ilogb(u);
  const double us = std::ldexp(u, -ku);
  const double rest = 1.0 - c;
  int e = std::numeric_limits<int>::min();
  if (rest != 0.0) e = std::max(e, std::ilogb(rest));
  if (re != 0.0) e = std::max(e, ku + std::ilogb(re) + 1);
  if (im != 0.0) e = std::max(e, ku + std::ilogb(im) + 1);
  if (e == std::numeric_limits<int>::min()) return {lambda, 0};  // a true zero denominator
  double a = std::ldexp(rest, -e) + us * std::ldexp(re, ku - e);
  double b = us * std::ldexp(im, ku - e);
  if (a == 0.0 && b == 0.0) return {lambda, 0};
  const int e2 = std::ilogb(std::max(std::fabs(a), std::fabs(b)));
  a = std::ldexp(a, -e2);
  b = std::ldexp(b, -e2);
  const double den = b * b + a * a;
  const int kl = std::ilogb(lambda);
  return {std::ldexp(lambda, -kl) / den, kl - 2 * (e + e2)};
}

double rie_xi_scaled(double lambda, double re, double im, double c) {
  return to_double(rie_xi_scaled_parts(lambda, re, im, c));
}

// rie_xi with its power of two kept apart: where the quotient of a plain denominator
// leaves the range, it is formed on the two mantissas.
Scaled rie_xi_parts(double lambda, double re, double im, double c) {
  const double den = rie_xi_den(lambda, re, im, c);
  if (!in_normal_range(den)) return rie_xi_scaled_parts(lambda, re, im, c);
  const double q = lambda / den;
  if (lambda == 0.0 || in_normal_range(std::fabs(q))) return {q, 0};
  const int kl = std::ilogb(lambda);
  const int kd = std::ilogb(den);
  return {std::ldexp(lambda, -kl) / std::ldexp(den, -kd), kl - kd};
}

// lambda / (1 - c + 2 c lambda Re S) with lambda's exponent taken out first.
double precision_delta_scaled(double lambda, double re, double c) {
  if (lambda == 0.0 || re == 0.0 || c == 0.0 || !std::isfinite(lambda) || !std::isfinite(re))
    return precision_delta_of(lambda, re, c);
  const int kl = std::ilogb(lambda);
  const double ls = std::ldexp(lambda, -kl);
  const double rest = 1.0 - c;
  int e = std::ilogb(c + c) + kl + std::ilogb(re) + 1;
  if (rest != 0.0) e = std::max(e, std::ilogb(rest));
  const double den = std::ldexp(rest, -e) + ((c + c) * ls) * std::ldexp(re, kl - e);
  return den > 0.0 ? std::ldexp(ls / den, kl - e) : lambda;
}

// A negative denominator (-inf included) already gives the pass-through.
QV_ALWAYS_INLINE bool precision_plain_holds(double den) {
  return den < 0.0 || in_normal_range(den);
}

// The plain loops keep their vector lanes; the values whose denominators left the range
// are then redone one by one.
QV_MULTIVERSION void rie_xi_range(const double* values, const Cplx* s, double c, double* out,
                                  std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) out[i] = rie_xi_of(values[i], s[i].re, s[i].im, c);
  for (std::size_t i = begin; i < end; ++i)
    if (!in_normal_range(rie_xi_den(values[i], s[i].re, s[i].im, c)))
      out[i] = rie_xi_scaled(values[i], s[i].re, s[i].im, c);
}

QV_MULTIVERSION void precision_delta_range(const double* values, const Cplx* s, double c,
                                           double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = precision_delta_of(values[i], s[i].re, c);
  for (std::size_t i = 0; i < n; ++i) {
    if (!precision_plain_holds(precision_delta_den(values[i], s[i].re, c)))
      out[i] = precision_delta_scaled(values[i], s[i].re, c);
  }
}

// Left to right from -0.0, so that an all-negative-zero input sums to -0.0.
double plain_sum(std::span<const double> v) {
  double total = -0.0;
  for (const double x : v) total = total + x;
  return total;
}

QV_ALWAYS_INLINE Scaled as_scaled(double x) { return {x, 0}; }
QV_ALWAYS_INLINE Scaled as_scaled(Scaled x) { return x; }

// The power of two of the largest term (0 when every term is zero).
template <class T>
int top_exponent(std::span<const T> v) {
  int top = std::numeric_limits<int>::min();
  for (const T& t : v) {
    const Scaled x = as_scaled(t);
    if (x.m != 0.0 && std::isfinite(x.m)) top = std::max(top, std::ilogb(x.m) + x.e);
  }
  return top == std::numeric_limits<int>::min() ? 0 : top;
}

// The sum in units of the largest term's power of two, left to right from -0.0 as
// plain_sum: it cannot overflow, and the terms lose bits only far below the sum's own
// rounding.
template <class T>
Scaled scaled_sum(std::span<const T> v) {
  const int top = top_exponent(v);
  double total = -0.0;
  for (const T& t : v) {
    const Scaled x = as_scaled(t);
    total = total + std::ldexp(x.m, x.e - top);
  }
  return {total, top};
}

// The same sum with the rounding error of every addition carried along and added at the
// end (Neumaier's compensated sum): where the terms do not cancel it is within about one
// rounding of their exact sum, however many there are.
template <class T>
Scaled compensated_sum(std::span<const T> v) {
  const int top = top_exponent(v);
  double total = -0.0;
  double lost = 0.0;
  for (const T& t : v) {
    const Scaled x = as_scaled(t);
    const double term = std::ldexp(x.m, x.e - top);
    const double next = total + term;
    lost += std::fabs(total) >= std::fabs(term) ? (total - next) + term : (term - next) + total;
    total = next;
  }
  return {total + lost, top};
}

// The plain rescale xi_i = factor * xi_i, factor = trace / total (1 without a positive
// total), in place. It is right to its roundings where the trace, the total, the factor and
// every nonzero value and product stay in the normal range (a zero value gives a zero xi,
// exactly); false where they do not, with xi then partly rescaled.
bool rescale_plain(std::span<const double> values, std::vector<double>& xi, double trace,
                   double total) {
  if (!std::isfinite(trace) || !std::isfinite(total)) return false;
  const double factor = total > 0.0 ? trace / total : 1.0;
  const bool checked = total > 0.0 && trace != 0.0;
  if (checked && !in_normal_range(std::fabs(factor))) return false;
  bool holds = true;
  for (std::size_t i = 0; i < xi.size(); ++i) {
    const double y = factor * xi[i];
    if (checked)
      holds &= values[i] == 0.0 ||
               (in_normal_range(std::fabs(xi[i])) && in_normal_range(std::fabs(y)));
    xi[i] = y;
  }
  return holds;
}

// trace / total (1 without a positive total), the two sums plain or compensated.
Scaled trace_factor(std::span<const double> values, std::span<const Scaled> xi,
                    bool compensated) {
  const Scaled total = compensated ? compensated_sum(xi) : scaled_sum(xi);
  if (!(total.m > 0.0)) return {1.0, 0};
  const Scaled t = normalised(compensated ? compensated_sum(values) : scaled_sum(values));
  const Scaled x = normalised(total);
  return {t.m / x.m, t.e - x.e};
}

QV_ALWAYS_INLINE Scaled times(Scaled factor, Scaled xi) {
  const Scaled x = normalised(xi);
  return normalised({factor.m * x.m, factor.e + x.e});
}

// How far above the largest double a result of the compensated rescale may lie while its
// exact value does not: the roundings of its xi, of the two sums and of the factor, with
// room to spare (2^-48 relative, 3.6e-15).
constexpr double kTopBand = 0x1p-48;

QV_ALWAYS_INLINE bool within_top_band(Scaled y) {
  return std::ldexp(std::fabs(y.m), y.e - DBL_MAX_EXP + 1) <= 2.0 * (1.0 + kTopBand);
}

// xi_i * trace / total with every power of two kept apart until the last step, for the
// spectra where the plain rescale left the range. A result beyond the largest double has
// no finite answer.
std::vector<double> rescale_scaled(std::span<const double> values, const Cplx* s,
                                   std::size_t n, double c) {
  std::vector<Scaled> xi(n);
  for (std::size_t i = 0; i < n; ++i) xi[i] = rie_xi_parts(values[i], s[i].re, s[i].im, c);
  const Scaled factor = trace_factor(values, xi, false);
  std::vector<double> out(n);
  bool beyond = false;
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = to_double(times(factor, xi[i]));
    beyond |= !std::isfinite(out[i]);
  }
  if (!beyond) return out;
  // At the top of the range the p roundings of each plain sum can carry a result past the
  // largest double although its exact value is not (equal values there, whose exact
  // results are the values themselves). Compensated, the sums keep the results to their
  // last few roundings, and a result that many roundings above the largest double is it.
  const Scaled accurate = trace_factor(values, xi, true);
  for (std::size_t i = 0; i < n; ++i) {
    const Scaled y = times(accurate, xi[i]);
    out[i] = to_double(y);
    if (std::isfinite(out[i])) continue;
    if (!within_top_band(y))
      throw std::overflow_error("eigenvalues are too large for the trace-preserving rescale");
    out[i] = std::copysign(DBL_MAX, y.m);
  }
  return out;
}

struct Transform {
  std::vector<Cplx> s;
  std::size_t n;
};

// The transform at every value, regularised for p values unless the configuration fixes
// eta (the dispatcher resolves the method for p).
Transform transform_at_values(std::span<const double> values, const StieltjesConfig& config) {
  const std::size_t p = values.size();
  const double eta = config.eta ? *config.eta : stieltjes::default_eta(p);
  Transform t{stieltjes::evaluate_stieltjes(values, eta, config), 0};
  t.n = std::min(t.s.size(), p);
  return t;
}

}  // namespace

double rie_xi(double lambda, Cplx s, double c) {
  return in_normal_range(rie_xi_den(lambda, s.re, s.im, c)) ? rie_xi_of(lambda, s.re, s.im, c)
                                                            : rie_xi_scaled(lambda, s.re, s.im, c);
}

double precision_delta(double lambda, Cplx s, double c) {
  return precision_plain_holds(precision_delta_den(lambda, s.re, c))
             ? precision_delta_of(lambda, s.re, c)
             : precision_delta_scaled(lambda, s.re, c);
}

double mean_without_overflow(std::span<const double> v) {
  const Scaled sum = scaled_sum(v);
  const double mean = std::ldexp(sum.m / static_cast<double>(v.size()), sum.e);
  // The roundings of the sum cannot take the mean beyond the values (past the largest
  // double, with values at the top of the range).
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return std::clamp(mean, *lo, *hi);
}

std::vector<double> shrink_rie(std::span<const double> values, double c,
                               const StieltjesConfig& config) {
  if (values.empty()) return {};
  const double trace = plain_sum(values);
  const Transform t = transform_at_values(values, config);

  std::vector<double> xi(t.n);
  if (config.parallel == ParallelMode::on) {
    pool::parallel_for(t.n, 1, [&](std::size_t begin, std::size_t end) {
      multiversioned(rie_xi_range)(values.data(), t.s.data(), c, xi.data(), begin, end);
    });
  } else {
    multiversioned(rie_xi_range)(values.data(), t.s.data(), c, xi.data(), 0, t.n);
  }

  if (!rescale_plain(values.first(t.n), xi, trace, plain_sum(xi)))
    return rescale_scaled(values, t.s.data(), t.n, c);
  return xi;
}

std::vector<double> shrink_ledoit_wolf(std::span<const double> values, double c,
                                       const StieltjesConfig& config) {
  if (values.empty()) return {};
  const Transform t = transform_at_values(values, config);
  std::vector<double> xi(t.n);
  multiversioned(rie_xi_range)(values.data(), t.s.data(), c, xi.data(), 0, t.n);
  return xi;
}

std::vector<double> shrink_precision_direct(std::span<const double> values, double c) {
  if (values.empty()) return {};
  const Transform t = transform_at_values(
      values, stieltjes::stieltjes_config(stieltjes::StieltjesMethod::blocked, ParallelMode::off));
  std::vector<double> delta(t.n);
  multiversioned(precision_delta_range)(values.data(), t.s.data(), c, delta.data(), t.n);
  return delta;
}

}  // namespace quorvalen::pipeline
