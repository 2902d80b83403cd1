// The value-and-derivative kernel: at every value x = l_i of the spectrum
//   G_i = sum_j 1/(x - l_j - i*eta),   D_i = -sum_j 1/(x - l_j - i*eta)^2,
// exactly and serially, every pair formed without fused multiply-adds:
//   d = x - l_j, d2 = d*d, w = 1/(eta2 + d2),
//   G += (d*w, w) (the second part times eta at the end),
//   D -= (w*((d2 - eta2)*w), w*((eta*(d + d))*w)),
// each value taking the sources in ascending order.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/multiversion.hpp"
#include "stieltjes/detail/units.hpp"
#include "stieltjes/exact/cacheblock_kernels.hpp"
#include "stieltjes/stieltjes.hpp"
#include "stieltjes/exact/vec4.hpp"

// Vectors are passed only between always-inlined helpers, never across a call boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace quorvalen::stieltjes {
namespace {

using namespace vec;

constexpr std::size_t kLanes = 4;

struct Consts {
  v4d eta, eta2, one;
};

// Four values (lanes) and their four running sums.
struct Lanes {
  v4d x, td, tw, ure, uim;
};

QV_ALWAYS_INLINE Lanes load_lanes(const double* x, const double* acc, std::size_t n,
                                  std::size_t first) {
  return Lanes{load4(x + first), load4(acc + first), load4(acc + n + first),
               load4(acc + 2 * n + first), load4(acc + 3 * n + first)};
}

QV_ALWAYS_INLINE void store_lanes(const Lanes& a, double* acc, std::size_t n,
                                  std::size_t first) {
  store4(acc + first, a.td);
  store4(acc + n + first, a.tw);
  store4(acc + 2 * n + first, a.ure);
  store4(acc + 3 * n + first, a.uim);
}

// What a pair shares between its two values: the weight w and the derivative terms
// w*((d2 - eta2)*w) (the same for -d) and w*((eta*(d + d))*w) (negated for -d).
struct Shared {
  v4d w, a, b;
};

// The pair (target lanes, one source): its terms added to the target's sums.
QV_ALWAYS_INLINE Shared pair(Lanes& t, v4d src, const Consts& q) {
  const v4d d = t.x - src;
  const v4d d2 = d * d;
  const v4d w = q.one / (q.eta2 + d2);
  const v4d n_re = d2 - q.eta2;
  const v4d n_im = q.eta * (d + d);
  const Shared s{w, w * (n_re * w), w * (n_im * w)};
  t.td = t.td + d * w;
  t.tw = t.tw + w;
  t.ure = t.ure - s.a;
  t.uim = t.uim - s.b;
  return s;
}

// The reverse pairs: target lanes, one source, whose difference d is minus that of the
// shared terms. d*w is formed from d as the per-value loop forms it; subtracting the
// negated imaginary term is adding it.
QV_ALWAYS_INLINE void reverse_pair(Lanes& t, v4d src, v4d w, v4d a, v4d b) {
  const v4d d = t.x - src;
  t.td = t.td + d * w;
  t.tw = t.tw + w;
  t.ure = t.ure - a;
  t.uim = t.uim + b;
}

// Each pair's terms are formed once and used by both of its values: the reverse pair has
// the difference -d exactly, hence the same d*d and weight, the same real derivative
// term and the negated imaginary one, so both values get the bits of the per-value loop.
// Tiles of four values take their own block first, then the blocks after it in
// ascending order; a later block's values take the tile's four through the transposed
// terms, in ascending order. Every value thus meets the sources of earlier tiles, then
// its own, then the later ones: all of them in ascending order. The values are padded to
// a multiple of four with the last one; padded lanes are never read back.
QV_MULTIVERSION void value_and_derivative_sums(const double* l, std::size_t p, double eta,
                                               Cplx* g, Cplx* dv) {
  const std::size_t n = (p + kLanes - 1) / kLanes * kLanes;
  std::vector<double> xs(l, l + p), acc(4 * n, 0.0);
  xs.resize(n, l[p - 1]);
  const Consts q{splat(eta), splat(eta * eta), splat(1.0)};
  for (std::size_t i0 = 0; i0 < n; i0 += kLanes) {
    Lanes t = load_lanes(xs.data(), acc.data(), n, i0);
    const v4d tile[kLanes] = {splat(xs[i0]), splat(xs[i0 + 1]), splat(xs[i0 + 2]),
                              splat(xs[i0 + 3])};
    const std::size_t ni = std::min(kLanes, p - i0);
    for (std::size_t j = 0; j < ni; ++j) pair(t, splat(xs[i0 + j]), q);
    for (std::size_t j0 = i0 + kLanes; j0 < n; j0 += kLanes) {
      const std::size_t nj = std::min(kLanes, p - j0);
      v4d w[kLanes], a[kLanes], b[kLanes];
      if (nj == kLanes) {
        for (std::size_t j = 0; j < kLanes; ++j) {
          const Shared s = pair(t, splat(xs[j0 + j]), q);
          w[j] = s.w;
          a[j] = s.a;
          b[j] = s.b;
        }
      } else {
        // The padded sources' terms only feed the padded lanes.
        for (std::size_t j = 0; j < kLanes; ++j) {
          Lanes scratch = t;
          const Shared s = pair(scratch, splat(xs[j0 + j]), q);
          if (j < nj) t = scratch;
          w[j] = s.w;
          a[j] = s.a;
          b[j] = s.b;
        }
      }
      transpose4(w[0], w[1], w[2], w[3]);
      transpose4(a[0], a[1], a[2], a[3]);
      transpose4(b[0], b[1], b[2], b[3]);
      Lanes u = load_lanes(xs.data(), acc.data(), n, j0);
      for (std::size_t i = 0; i < kLanes; ++i) reverse_pair(u, tile[i], w[i], a[i], b[i]);
      store_lanes(u, acc.data(), n, j0);
    }
    store_lanes(t, acc.data(), n, i0);
  }
  for (std::size_t i = 0; i < p; ++i) {
    g[i] = Cplx{acc[i], acc[n + i] * eta};
    dv[i] = Cplx{acc[2 * n + i], acc[3 * n + i]};
  }
}

// Wide-range fallback: the pair terms in x87 extended precision, whose exponent range
// holds d^2 + eta^2 and the squared weights for any finite doubles, rounded once. Used
// where the double arithmetic left the range of doubles even in the kernel's units (an
// eta whose square underflows there); a derivative beyond the range of doubles then rounds
// to infinity, as it should.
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

// The imaginary derivative term carries eta * (d + d). Where that product is subnormal (a
// value a tiny distance from another, against eta) it has lost its digits before the
// weights, up to 1/eta^4 together, scale it; the term can then be all of that part. Such
// values are marked. Only the nearest distinct values need a look: the smallest |d| gives
// the smallest product.
std::vector<char> beside_a_subnormal_product(std::span<const double> v, double eta) {
  std::vector<char> marked(v.size(), 0);
  std::vector<double> s(v.begin(), v.end());
  std::sort(s.begin(), s.end());
  const auto subnormal = [&](double d) { return std::fabs(eta * (d + d)) < DBL_MIN; };
  bool any = false;
  for (std::size_t j = 1; j < s.size() && !any; ++j)
    any = s[j] != s[j - 1] && subnormal(s[j] - s[j - 1]);
  if (!any) return marked;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto above = std::upper_bound(s.begin(), s.end(), v[i]);
    const auto below = std::lower_bound(s.begin(), s.end(), v[i]);
    marked[i] = (above != s.end() && subnormal(*above - v[i])) ||
                (below != s.begin() && subnormal(v[i] - *(below - 1)));
  }
  return marked;
}

}  // namespace

// The kernel's arithmetic holds while the distances and eta stay below 2^511 (their
// squares) and eta above 2^-511 (the weights 1/eta^2), with room for many self weights to
// be summed.
constexpr units::Range kDerivativeRange{-480, 500, -500};

ValuesAndDerivatives stieltjes_with_derivative(std::span<const double> values, double eta) {
  const std::size_t p = values.size();
  ValuesAndDerivatives out{std::vector<Cplx>(p), std::vector<Cplx>(p)};
  auto wide = [&](std::size_t i) {
    wide_value_and_derivative(values.data(), p, i, eta, out.values[i], out.derivatives[i]);
  };
  // When eta*eta overflows every weight is lost: the values are summed in the wide range.
  if (!(eta * eta <= DBL_MAX)) {
    for (std::size_t i = 0; i < p; ++i) wide(i);
    return out;
  }
  // Otherwise the kernel runs in units where d^2 + eta^2 fits (a spread or an eta beyond
  // 2^511 would drop terms silently); there the values scale as 2^k, the derivatives as
  // 2^(2k). The units only ever shrink, and only as far as every value stays a normal
  // number, so that no part of a result becomes smaller there than it is and no
  // difference changes: an eta too small for its square is left to the wide range. A
  // value that came out non-finite, that may have dropped a term (a spread too wide
  // against eta for the units) or that lies a tiny distance from another is summed in the
  // wide range: each part exact.
  const int k =
      units::keeping_every_value(values, units::exponent(values, {}, eta, kDerivativeRange));
  std::vector<double> scaled;
  if (k != 0) scaled = units::divided(values, k);
  const std::span<const double> v = k != 0 ? std::span<const double>(scaled) : values;
  const double e = std::ldexp(eta, -k);
  multiversioned(value_and_derivative_sums)(v.data(), p, e, out.values.data(),
                                            out.derivatives.data());
  const kernels::Reach reach = kernels::reach_of(v.data(), p, e);
  const std::vector<char> subnormal_term = beside_a_subnormal_product(v, e);
  for (std::size_t i = 0; i < p; ++i) {
    Cplx& g = out.values[i];
    Cplx& d = out.derivatives[i];
    if (!finite(g) || !finite(d) || kernels::loses_terms(reach, v[i]) || subnormal_term[i]) {
      wide(i);
    } else if (k != 0) {
      g = Cplx{std::ldexp(g.re, -k), std::ldexp(g.im, -k)};
      d = Cplx{std::ldexp(d.re, -2 * k), std::ldexp(d.im, -2 * k)};
    }
  }
  return out;
}

}  // namespace quorvalen::stieltjes
