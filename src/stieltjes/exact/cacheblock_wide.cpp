// Wide-range fallback of the exact kernels: the pair terms in x87 extended precision,
// whose exponent range holds d*d + eta*eta for any pair of finite doubles, so neither the
// difference nor the weight can overflow. Only elements whose double result came out
// non-finite or may have lost a term (or every element, when eta*eta itself overflows)
// are evaluated here, and the normalised sums of those whose unnormalised sum rounds
// beyond the double range.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <span>
#include <vector>

#include "stieltjes/exact/cacheblock.hpp"
#include "stieltjes/exact/cacheblock_kernels.hpp"

namespace quorvalen::stieltjes::kernels {
namespace {

static_assert(LDBL_MAX_EXP >= 4096, "the wide-range fallback needs an extended exponent range");

struct WideTerm {
  long double re;
  long double im;
};

// (x - l) / ((x - l)^2 + eta^2) and eta / ((x - l)^2 + eta^2).
WideTerm wide_term(double x, double l, double eta) {
  const long double d = static_cast<long double>(x) - static_cast<long double>(l);
  const long double e = eta;
  const long double w = 1.0L / (d * d + e * e);
  return WideTerm{d * w, e * w};
}

}  // namespace

bool weights_overflow(double eta) { return !(eta * eta <= DBL_MAX); }

Reach reach_of(const double* s, std::size_t n, double eta, double h, double pad) {
  Reach r;
  if (n == 0) return r;
  r.lo = s[0];
  r.hi = s[0];
  for (std::size_t j = 1; j < n; ++j) {
    r.lo = std::min(r.lo, s[j]);
    r.hi = std::max(r.hi, s[j]);
  }
  r.eta2 = eta * eta;
  // A window's bounds x - h and x + h are rounded: a source inside may lie up to a
  // rounding of the largest magnitude beyond h.
  const double largest = std::max(std::fabs(r.lo), std::fabs(r.hi)) + h;
  r.window = h > 0.0 ? h + largest * 0x1p-51 : HUGE_VAL;
  r.pad = pad;
  return r;
}

bool loses_terms(const Reach& reach, double x) {
  const double far = std::max(std::fabs(x - reach.lo), std::fabs(x - reach.hi));
  const double d = std::min(far, reach.window) * reach.pad;
  return !(std::fma(d, d, reach.eta2) <= DBL_MAX) || !(d * d + reach.eta2 <= DBL_MAX);
}

namespace {

// The terms of the sources s[lo..hi) that `admits` accepts, summed in index order.
template <class Admits>
WideTerm wide_total(double x, const double* s, std::size_t lo, std::size_t hi, double eta,
                    Admits admits) {
  long double re = 0.0L, im = 0.0L;
  for (std::size_t j = lo; j < hi; ++j) {
    if (!admits(s[j])) continue;
    const WideTerm t = wide_term(x, s[j], eta);
    re += t.re;
    im += t.im;
  }
  return WideTerm{re, im};
}

}  // namespace

Cplx wide_sum_at(double x, const double* s, std::size_t lo, std::size_t hi, double eta) {
  const WideTerm t = wide_total(x, s, lo, hi, eta, [](double) { return true; });
  return Cplx{static_cast<double>(t.re), static_cast<double>(t.im)};
}

Cplx wide_scaled_sum_at(double x, std::span<const double> s, double eta, const WideRule& rule,
                        double scale) {
  const double h = rule.h;
  std::size_t lo = 0, hi = s.size();
  if (rule.window == WideWindow::around_point) {
    const Window win = window_search(s, x - h, x + h);
    lo = win.lo;
    hi = win.hi;
  } else if (rule.window == WideWindow::around_source) {
    // The sources whose windows reach x form one run of the ascending values.
    lo = static_cast<std::size_t>(
        std::partition_point(s.begin(), s.end(), [&](double l) { return l + h < x; }) -
        s.begin());
    hi = static_cast<std::size_t>(
        std::partition_point(s.begin(), s.end(), [&](double l) { return l - h <= x; }) -
        s.begin());
  }
  const bool by_distance = rule.window == WideWindow::within;
  const WideTerm t = wide_total(x, s.data(), lo, std::max(lo, hi), eta, [&](double l) {
    return !by_distance || std::fabs(x - l) <= h;
  });
  const long double f = scale;
  return Cplx{static_cast<double>(t.re * f), static_cast<double>(t.im * f)};
}

void wide_windowed_scatter(const double* l, std::size_t p, double eta, double h, double* re,
                           double* im) {
  const std::span<const double> values(l, p);
  std::vector<long double> acc_re(p, 0.0L), acc_im(p, 0.0L);
  for (std::size_t i = 0; i < p; ++i) {
    const Window win = window_search(values, l[i] - h, l[i] + h);
    for (std::size_t k = win.lo; k < win.hi; ++k) {
      const WideTerm t = wide_term(l[k], l[i], eta);
      acc_re[k] += t.re;
      acc_im[k] += t.im;
    }
  }
  for (std::size_t k = 0; k < p; ++k) {
    re[k] = static_cast<double>(acc_re[k]);
    im[k] = static_cast<double>(acc_im[k]);
  }
}

}  // namespace quorvalen::stieltjes::kernels
