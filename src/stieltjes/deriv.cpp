// The value-and-derivative kernel: at every value x = l_i of the spectrum
//   G_i = sum_j 1/(x - l_j - i*eta),   D_i = -sum_j 1/(x - l_j - i*eta)^2,
// exactly and serially, every pair formed without fused multiply-adds:
//   d = x - l_j, d2 = d*d, w = 1/(eta2 + d2),
//   G += (d*w, w) (the second part times eta at the end),
//   D -= (w*((d2 - eta2)*w), w*((eta*(d + d))*w)),
// each value taking the sources in ascending order. Eight values share the vector lanes.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/multiversion.hpp"
#include "stieltjes/stieltjes.hpp"

// Vectors are passed only between always-inlined helpers, never across a call boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace quorvalen::stieltjes {
namespace {

using v4d = double __attribute__((vector_size(32)));

constexpr std::size_t kGroup = 8;

QV_ALWAYS_INLINE v4d splat(double x) { return v4d{x, x, x, x}; }

QV_ALWAYS_INLINE v4d load4(const double* p) {
  v4d v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

struct Lanes {
  v4d x, td, tw, ure, uim;
};

QV_ALWAYS_INLINE void pair(Lanes& a, v4d src, v4d ve, v4d ve2, v4d one) {
  const v4d d = a.x - src;
  const v4d d2 = d * d;
  const v4d w = one / (ve2 + d2);
  a.td = a.td + d * w;
  a.tw = a.tw + w;
  const v4d n_re = d2 - ve2;
  const v4d n_im = ve * (d + d);
  a.ure = a.ure - w * (n_re * w);
  a.uim = a.uim - w * (n_im * w);
}

QV_MULTIVERSION void value_and_derivative_sums(const double* l, std::size_t p, double eta,
                                               Cplx* g, Cplx* dv) {
  const double eta2 = eta * eta;
  const v4d ve = splat(eta), ve2 = splat(eta2), one = splat(1.0), zero = splat(0.0);
  for (std::size_t i = 0; i < p; i += kGroup) {
    const std::size_t count = std::min(kGroup, p - i);
    double xs[kGroup];
    for (std::size_t k = 0; k < kGroup; ++k) xs[k] = l[i + std::min(k, count - 1)];
    Lanes a{load4(xs), zero, zero, zero, zero};
    Lanes b{load4(xs + 4), zero, zero, zero, zero};
    for (std::size_t j = 0; j < p; ++j) {
      const v4d src = splat(l[j]);
      pair(a, src, ve, ve2, one);
      pair(b, src, ve, ve2, one);
    }
    for (std::size_t k = 0; k < count; ++k) {
      const Lanes& h = k < 4 ? a : b;
      const int lane = static_cast<int>(k % 4);
      g[i + k] = Cplx{h.td[lane], h.tw[lane] * eta};
      dv[i + k] = Cplx{h.ure[lane], h.uim[lane]};
    }
  }
}

// Wide-range fallback: the pair terms in x87 extended precision, whose exponent range
// holds d^2 + eta^2 and the squared weights for any finite doubles, rounded once. Used
// where the double arithmetic left the range of doubles (values near the largest
// doubles, an eta whose square overflows or underflows); a derivative beyond the range
// of doubles (eta below about 1e-154) then rounds to infinity, as it should.
static_assert(LDBL_MAX_EXP >= 4096, "the wide-range fallback needs an extended exponent range");

void wide_value_and_derivative(const double* l, std::size_t p, std::size_t i, double eta,
                               Cplx& g, Cplx& dv) {
  const long double e = eta;
  const long double e2 = e * e;
  long double td = 0.0L, tw = 0.0L, ure = 0.0L, uim = 0.0L;
  for (std::size_t j = 0; j < p; ++j) {
    const long double d = static_cast<long double>(l[i]) - static_cast<long double>(l[j]);
    const long double d2 = d * d;
    const long double w = 1.0L / (e2 + d2);
    td += d * w;
    tw += w;
    ure -= w * ((d2 - e2) * w);
    uim -= w * ((e * (d + d)) * w);
  }
  g = Cplx{static_cast<double>(td), static_cast<double>(tw * e)};
  dv = Cplx{static_cast<double>(ure), static_cast<double>(uim)};
}

bool finite(const Cplx& z) { return std::isfinite(z.re) && std::isfinite(z.im); }

}  // namespace

ValuesAndDerivatives stieltjes_with_derivative(std::span<const double> values, double eta) {
  const std::size_t p = values.size();
  ValuesAndDerivatives out{std::vector<Cplx>(p), std::vector<Cplx>(p)};
  // When eta*eta overflows every weight is lost: no double result can be used.
  const bool all_wide = !(eta * eta <= DBL_MAX);
  if (!all_wide)
    value_and_derivative_sums(values.data(), p, eta, out.values.data(), out.derivatives.data());
  for (std::size_t i = 0; i < p; ++i) {
    if (!all_wide && finite(out.values[i]) && finite(out.derivatives[i])) continue;
    wide_value_and_derivative(values.data(), p, i, eta, out.values[i], out.derivatives[i]);
  }
  return out;
}

}  // namespace quorvalen::stieltjes
