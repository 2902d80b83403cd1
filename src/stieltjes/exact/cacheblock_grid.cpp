// The blocked kernel at query points off the spectrum: the sums of a set of ascending
// sources (the deconvolution's bulk) at the points of a grid. Two bulk values are held
// fixed while the grid streams past in blocks of 64 points, four points to a vector, so the block's accumulators stay in cache and the two
// weights of a point are independent divisions. Every grid point receives the bulk values
// in ascending index order starting from zero, whichever lane or tail loop takes it, so
// the bits do not depend on the instruction set. The weights are summed alone and
// multiplied by eta once per point at the end.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/multiversion.hpp"
#include "stieltjes/exact/cacheblock.hpp"
#include "stieltjes/exact/vec4.hpp"
#include "stieltjes/exact/cacheblock_kernels.hpp"

// Vectors are passed only between always-inlined helpers, never across a call boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace quorvalen::stieltjes {
namespace {

using namespace vec;

constexpr std::size_t kBlock = 64;
constexpr std::size_t kLanes = 4;

// One bulk value l at four grid points: d = x - l, w = 1/fma(d, d, eta2),
// re = fma(d, w, re), im = im + w. With a window only the lanes with |d| <= t take the
// term (a select keeps the others' sums unchanged; a not-a-number d fails both tests).
template <bool kWindow>
QV_ALWAYS_INLINE void term4(v4d x, double l, v4d ve2, v4d t, v4d& re, v4d& im) {
  const v4d d = x - splat(l);
  const v4d w = splat(1.0) / fma4(d, d, ve2);
  const v4d next_re = fma4(d, w, re);
  const v4d next_im = im + w;
  if constexpr (kWindow) {
    const auto inside = (d <= t) & (d >= -t);
    re = inside ? next_re : re;
    im = inside ? next_im : im;
  } else {
    re = next_re;
    im = next_im;
  }
}

template <bool kWindow>
QV_ALWAYS_INLINE void term1(double x, double l, double eta2, double t, double& re, double& im) {
  const double d = x - l;
  if constexpr (kWindow) {
    if (!(std::fabs(d) <= t)) return;
  }
  const double w = 1.0 / std::fma(d, d, eta2);
  re = std::fma(d, w, re);
  im = im + w;
}

// The `count` (1 or 2) bulk values at l, first before second, added at every grid point.
template <bool kWindow, std::size_t kCount>
QV_ALWAYS_INLINE void sweep(const double* l, const double* x, std::size_t n, double eta2,
                            double t, double* re, double* im) {
  const v4d ve2 = splat(eta2), vt = splat(t);
  for (std::size_t b = 0; b < n; b += kBlock) {
    const std::size_t e = std::min(b + kBlock, n);
    std::size_t g = b;
    for (; g + kLanes <= e; g += kLanes) {
      const v4d xs = load4(x + g);
      v4d r = load4(re + g), i = load4(im + g);
      term4<kWindow>(xs, l[0], ve2, vt, r, i);
      if constexpr (kCount == 2) term4<kWindow>(xs, l[1], ve2, vt, r, i);
      store4(re + g, r);
      store4(im + g, i);
    }
    for (; g < e; ++g) {
      term1<kWindow>(x[g], l[0], eta2, t, re[g], im[g]);
      if constexpr (kCount == 2) term1<kWindow>(x[g], l[1], eta2, t, re[g], im[g]);
    }
  }
}

template <bool kWindow>
QV_ALWAYS_INLINE void all_values(const double* l, std::size_t m, const double* x, std::size_t n,
                                 double eta2, double t, double* re, double* im) {
  std::size_t j = 0;
  for (; j + 2 <= m; j += 2) sweep<kWindow, 2>(l + j, x, n, eta2, t, re, im);
  if (j < m) sweep<kWindow, 1>(l + j, x, n, eta2, t, re, im);
}

// re = sum of d*w and im = sum of w over the bulk at every grid point (both arrive zero).
QV_MULTIVERSION void grid_sums(const double* l, std::size_t m, const double* x, std::size_t n,
                               double eta, bool window, double t, double* re, double* im) {
  const double eta2 = eta * eta;
  if (window) {
    all_values<true>(l, m, x, n, eta2, t, re, im);
  } else {
    all_values<false>(l, m, x, n, eta2, t, re, im);
  }
}

// The wide-range sum at x over the bulk values that the kernel's window test admits.
Cplx wide_window_sum(double x, std::span<const double> bulk, double eta, double t,
                     std::vector<double>& scratch) {
  scratch.clear();
  for (const double l : bulk)
    if (std::fabs(x - l) <= t) scratch.push_back(l);
  return kernels::wide_sum_at(x, scratch.data(), 0, scratch.size(), eta);
}

}  // namespace

std::vector<Cplx> sum_blocked_grid(std::span<const double> bulk, std::span<const double> grid,
                                   double eta, std::optional<double> cutoff) {
  const std::size_t n = grid.size();
  const double t = cutoff ? eta * *cutoff : 0.0;
  std::vector<Cplx> out(n);
  // When eta*eta overflows every weight would be lost: the whole grid goes wide; otherwise
  // the points whose sums are not finite or may have lost a term.
  const bool all_wide = kernels::weights_overflow(eta);
  if (!all_wide) {
    std::vector<double> re(n, 0.0), im(n, 0.0);
    multiversioned(grid_sums)(bulk.data(), bulk.size(), grid.data(), n, eta, cutoff.has_value(),
                              t, re.data(), im.data());
    for (std::size_t k = 0; k < n; ++k) out[k] = Cplx{re[k], eta * im[k]};
  }
  const kernels::Reach reach = kernels::reach_of(bulk.data(), bulk.size(), eta, t);
  std::vector<double> scratch;
  for (std::size_t k = 0; k < n; ++k) {
    if (!all_wide && std::isfinite(out[k].re) && std::isfinite(out[k].im) &&
        !kernels::loses_terms(reach, grid[k]))
      continue;
    out[k] = cutoff ? wide_window_sum(grid[k], bulk, eta, t, scratch)
                    : kernels::wide_sum_at(grid[k], bulk.data(), 0, bulk.size(), eta);
  }
  return out;
}

}  // namespace quorvalen::stieltjes
