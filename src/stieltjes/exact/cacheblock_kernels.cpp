// The vectorised loops of the exact kernels. Four-lane vectors of doubles (GCC vector
// extensions) map onto AVX2/AVX-512 registers in the x86-64-v3/v4 copies and onto SSE2
// pairs in the baseline copy; lanes are always independent elements.
#include "stieltjes/exact/cacheblock_kernels.hpp"
#include "stieltjes/exact/vec4.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

#include "common/multiversion.hpp"
#include "stieltjes/exact/cacheblock.hpp"

// Vectors are passed only between always-inlined helpers, never across a call boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace quorvalen::stieltjes::kernels {
namespace {

using namespace vec;

QV_ALWAYS_INLINE double weight(double d, double eta2) { return 1.0 / std::fma(d, d, eta2); }

// Queries per vectorised group of the per-query loops: two vectors of four.
constexpr std::size_t kGroup = 8;

}  // namespace

// Blocks of four rows b..e-1. Inside a block its own pairs; then, for full blocks, the
// columns right of it four at a time, then the last (< 4) columns singly.
QV_MULTIVERSION void symmetric_sums(const double* l, std::size_t p, double eta, double* re,
                                    double* im) {
  const double eta2 = eta * eta;
  for (std::size_t b = 0; b < p; b += 4) {
    const std::size_t e = std::min(b + 4, p);
    double R[4] = {0.0, 0.0, 0.0, 0.0};
    double I[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t a = b; a + 1 < e; ++a) {
      for (std::size_t k = a + 1; k < e; ++k) {
        const double d = l[a] - l[k];
        const double w = weight(d, eta2);
        const double dw = d * w;
        const double ew = eta * w;
        R[a - b] += dw;
        I[a - b] += ew;
        re[k] = re[k] - dw;
        im[k] = im[k] + ew;
      }
    }
    std::size_t c = e;
    if (e - b == 4) {
      // Lanes of U_a, V_a: the four columns of a group, for row a. Row sums need the
      // columns of each row in ascending order, so they run on the transposes (lanes =
      // rows); the column sums combine the rows in order on the untransposed lanes.
      const v4d x0 = splat(l[b]), x1 = splat(l[b + 1]), x2 = splat(l[b + 2]),
                x3 = splat(l[b + 3]);
      const v4d ve = splat(eta), ve2 = splat(eta2), one = splat(1.0), zero = splat(0.0);
      v4d rows_re = {R[0], R[1], R[2], R[3]};
      v4d rows_im = {I[0], I[1], I[2], I[3]};
      for (; c + 4 <= p; c += 4) {
        const v4d cols = load4(l + c);
        const v4d d0 = x0 - cols, d1 = x1 - cols, d2 = x2 - cols, d3 = x3 - cols;
        const v4d w0 = one / fma4(d0, d0, ve2), w1 = one / fma4(d1, d1, ve2),
                  w2 = one / fma4(d2, d2, ve2), w3 = one / fma4(d3, d3, ve2);
        v4d u0 = d0 * w0, u1 = d1 * w1, u2 = d2 * w2, u3 = d3 * w3;
        v4d v0 = ve * w0, v1 = ve * w1, v2 = ve * w2, v3 = ve * w3;
        v4d cre = zero - u0;
        cre = cre - u1;
        cre = cre - u2;
        cre = cre - u3;
        // 0 + v0 is v0 bit for bit: eta*w is never -0.
        v4d cim = v0;
        cim = cim + v1;
        cim = cim + v2;
        cim = cim + v3;
        store4(re + c, cre + load4(re + c));
        store4(im + c, cim + load4(im + c));
        transpose4(u0, u1, u2, u3);
        transpose4(v0, v1, v2, v3);
        rows_re = rows_re + u0;
        rows_re = rows_re + u1;
        rows_re = rows_re + u2;
        rows_re = rows_re + u3;
        rows_im = rows_im + v0;
        rows_im = rows_im + v1;
        rows_im = rows_im + v2;
        rows_im = rows_im + v3;
      }
      for (int t = 0; t < 4; ++t) {
        R[t] = rows_re[t];
        I[t] = rows_im[t];
      }
    }
    for (std::size_t k = c; k < p; ++k) {
      for (std::size_t a = b; a < e; ++a) {
        const double d = l[a] - l[k];
        const double w = weight(d, eta2);
        const double dw = d * w;
        const double ew = eta * w;
        re[k] = re[k] - dw;
        im[k] = im[k] + ew;
        R[a - b] += dw;
        I[a - b] += ew;
      }
    }
    for (std::size_t a = b; a < e; ++a) {
      re[a] = R[a - b] + re[a];
      im[a] = I[a - b] + im[a];
    }
  }
}

// A tile of 32 target rows stays in registers while all sources stream past. A short
// last tile repeats its last row in the spare lanes and stores only its own rows.
QV_MULTIVERSION void tiled_rows(const double* l, std::size_t p, std::size_t row_begin,
                                std::size_t row_end, double eta, double* re, double* im) {
  constexpr std::size_t kTile = 32;
  constexpr std::size_t kVecs = kTile / 4;
  const double eta2 = eta * eta;
  const v4d ve = splat(eta), ve2 = splat(eta2), one = splat(1.0);
  for (std::size_t t0 = row_begin; t0 < row_end; t0 += kTile) {
    const std::size_t nt = std::min(kTile, row_end - t0);
    double xs[kTile];
    for (std::size_t k = 0; k < kTile; ++k) xs[k] = l[t0 + std::min(k, nt - 1)];
    v4d x[kVecs], acc_re[kVecs], acc_im[kVecs];
    for (std::size_t v = 0; v < kVecs; ++v) {
      x[v] = load4(xs + 4 * v);
      acc_re[v] = splat(0.0);
      acc_im[v] = splat(0.0);
    }
    for (std::size_t j = 0; j < p; ++j) {
      const v4d src = splat(l[j]);
#pragma GCC unroll 8
      for (std::size_t v = 0; v < kVecs; ++v) {
        const v4d d = x[v] - src;
        const v4d w = one / fma4(d, d, ve2);
        acc_re[v] = fma4(d, w, acc_re[v]);
        acc_im[v] = fma4(w, ve, acc_im[v]);
      }
    }
    double out_re[kTile], out_im[kTile];
    for (std::size_t v = 0; v < kVecs; ++v) {
      store4(out_re + 4 * v, acc_re[v]);
      store4(out_im + 4 * v, acc_im[v]);
    }
    std::copy(out_re, out_re + nt, re + t0);
    std::copy(out_im, out_im + nt, im + t0);
  }
}

namespace {

// Loads up to kGroup queries into two vectors; missing lanes repeat the last query.
QV_ALWAYS_INLINE void load_group(const double* q, std::size_t count, v4d& x0, v4d& x1) {
  double xs[kGroup];
  for (std::size_t k = 0; k < kGroup; ++k) xs[k] = q[std::min(k, count - 1)];
  x0 = load4(xs);
  x1 = load4(xs + 4);
}

QV_ALWAYS_INLINE void store_group(Cplx* out, std::size_t count, v4d re0, v4d re1, v4d im0,
                                  v4d im1) {
  double r[kGroup], i[kGroup];
  store4(r, re0);
  store4(r + 4, re1);
  store4(i, im0);
  store4(i + 4, im1);
  for (std::size_t k = 0; k < count; ++k) out[k] = Cplx{r[k], i[k]};
}

}  // namespace

QV_MULTIVERSION void fused_sums(const double* q, std::size_t m, const double* s, std::size_t n,
                                double eta, Cplx* out) {
  const double eta2 = eta * eta;
  if (m == 1) {
    const double x = q[0];
    double sr = 0.0, sw = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      const double d = x - s[j];
      const double w = weight(d, eta2);
      sr = sr + d * w;
      sw = sw + w;
    }
    out[0] = Cplx{sr, eta * sw};
    return;
  }
  const v4d ve2 = splat(eta2), one = splat(1.0);
  for (std::size_t i = 0; i < m; i += kGroup) {
    const std::size_t count = std::min(kGroup, m - i);
    v4d x0, x1;
    load_group(q + i, count, x0, x1);
    v4d sr0 = splat(0.0), sr1 = splat(0.0), sw0 = splat(0.0), sw1 = splat(0.0);
    for (std::size_t j = 0; j < n; ++j) {
      const v4d src = splat(s[j]);
      const v4d d0 = x0 - src, d1 = x1 - src;
      const v4d w0 = one / fma4(d0, d0, ve2), w1 = one / fma4(d1, d1, ve2);
      sr0 = sr0 + d0 * w0;
      sr1 = sr1 + d1 * w1;
      sw0 = sw0 + w0;
      sw1 = sw1 + w1;
    }
    const v4d ve = splat(eta);
    store_group(out + i, count, sr0, sr1, ve * sw0, ve * sw1);
  }
}

QV_MULTIVERSION void naive_sums(const double* q, std::size_t m, const double* s, std::size_t n,
                                double eta, Cplx* out) {
  const double eta2 = eta * eta;
  if (m == 1) {
    const double x = q[0];
    double sr = 0.0, si = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      const double d = x - s[j];
      const double w = 1.0 / (d * d + eta2);
      sr = sr + d * w;
      si = si + eta * w;
    }
    out[0] = Cplx{sr, si};
    return;
  }
  const v4d ve = splat(eta), ve2 = splat(eta2), one = splat(1.0);
  for (std::size_t i = 0; i < m; i += kGroup) {
    const std::size_t count = std::min(kGroup, m - i);
    v4d x0, x1;
    load_group(q + i, count, x0, x1);
    v4d sr0 = splat(0.0), sr1 = splat(0.0), si0 = splat(0.0), si1 = splat(0.0);
    for (std::size_t j = 0; j < n; ++j) {
      const v4d src = splat(s[j]);
      const v4d d0 = x0 - src, d1 = x1 - src;
      const v4d w0 = one / (d0 * d0 + ve2), w1 = one / (d1 * d1 + ve2);
      sr0 = sr0 + d0 * w0;
      sr1 = sr1 + d1 * w1;
      si0 = si0 + ve * w0;
      si1 = si1 + ve * w1;
    }
    store_group(out + i, count, sr0, sr1, si0, si1);
  }
}

namespace {

struct GroupWindows {
  std::size_t lo[kGroup];
  std::size_t hi[kGroup];
  std::size_t union_lo;
  std::size_t union_hi;
  std::size_t total;  // the sum of the window lengths
};

QV_ALWAYS_INLINE GroupWindows group_windows(const double* q, std::size_t count, const double* s,
                                            std::size_t n, double h) {
  GroupWindows g{};
  g.union_lo = n;
  g.union_hi = 0;
  const std::span<const double> sources(s, n);
  for (std::size_t k = 0; k < kGroup; ++k) {
    const double x = q[std::min(k, count - 1)];
    const Window win = window_search(sources, x - h, x + h);
    g.lo[k] = win.lo;
    g.hi[k] = std::max(win.lo, win.hi);
    if (k < count) g.total += g.hi[k] - g.lo[k];
    if (g.lo[k] < g.hi[k]) {
      g.union_lo = std::min(g.union_lo, g.lo[k]);
      g.union_hi = std::max(g.union_hi, g.hi[k]);
    }
  }
  return g;
}

// Whether walking the union of the windows with masked lanes costs no more than about
// twice the windows walked one by one (nearby queries share most of their windows).
QV_ALWAYS_INLINE bool union_pays(const GroupWindows& g, std::size_t count) {
  if (g.union_hi <= g.union_lo) return false;
  const std::size_t span = g.union_hi - g.union_lo;
  return count > 1 && span * kGroup <= 2 * g.total + 8 * kGroup;
}

// One source for a lane group: plain sums (a += d*w, b += w) or fused ones
// (a = fma(w, d, a), b = fma(eta, w, b)).
template <bool kFma>
QV_ALWAYS_INLINE void window_step(v4d d, v4d w, v4d ve, v4d& a, v4d& b) {
  if constexpr (kFma) {
    a = fma4(w, d, a);
    b = fma4(ve, w, b);
  } else {
    a = a + d * w;
    b = b + w;
  }
}

struct GroupSums {
  v4d x0, x1, a0, a1, b0, b1;
};

// Sources [from, to), each lane only inside its own window: a lane outside keeps its sums
// unchanged (a select, not an added zero).
template <bool kFma, bool kMasked>
QV_ALWAYS_INLINE void window_walk(GroupSums& g, const GroupWindows& w, const double* s,
                                  std::size_t from, std::size_t to, v4d ve, v4d ve2) {
  const v4d one = splat(1.0);
  v4i lo0{}, hi0{}, lo1{}, hi1{};
  for (int k = 0; k < 4; ++k) {
    lo0[k] = static_cast<long long>(w.lo[k]);
    hi0[k] = static_cast<long long>(w.hi[k]);
    lo1[k] = static_cast<long long>(w.lo[k + 4]);
    hi1[k] = static_cast<long long>(w.hi[k + 4]);
  }
  for (std::size_t j = from; j < to; ++j) {
    const v4d src = splat(s[j]);
    const v4d d0 = g.x0 - src, d1 = g.x1 - src;
    const v4d w0 = one / fma4(d0, d0, ve2), w1 = one / fma4(d1, d1, ve2);
    if constexpr (kMasked) {
      const long long jj = static_cast<long long>(j);
      const v4i jv = {jj, jj, jj, jj};
      const v4i m0 = (jv >= lo0) & (jv < hi0), m1 = (jv >= lo1) & (jv < hi1);
      v4d a0 = g.a0, b0 = g.b0, a1 = g.a1, b1 = g.b1;
      window_step<kFma>(d0, w0, ve, a0, b0);
      window_step<kFma>(d1, w1, ve, a1, b1);
      g.a0 = m0 ? a0 : g.a0;
      g.b0 = m0 ? b0 : g.b0;
      g.a1 = m1 ? a1 : g.a1;
      g.b1 = m1 ? b1 : g.b1;
    } else {
      window_step<kFma>(d0, w0, ve, g.a0, g.b0);
      window_step<kFma>(d1, w1, ve, g.a1, g.b1);
    }
  }
}

// Per-query sums over each query's window, eight queries at a time when their windows
// overlap enough (the part common to all eight runs unmasked), else one query at a time.
template <bool kFma>
QV_ALWAYS_INLINE void window_sums(const double* q, std::size_t m, const double* s,
                                  std::size_t n, double eta, double h, Cplx* out) {
  const double eta2 = eta * eta;
  const v4d ve = splat(eta), ve2 = splat(eta2);
  for (std::size_t i = 0; i < m; i += kGroup) {
    const std::size_t count = std::min(kGroup, m - i);
    const GroupWindows w = group_windows(q + i, count, s, n, h);
    if (!union_pays(w, count)) {
      for (std::size_t k = 0; k < count; ++k) {
        const double x = q[i + k];
        double a = 0.0, b = 0.0;
        for (std::size_t j = w.lo[k]; j < w.hi[k]; ++j) {
          const double d = x - s[j];
          const double wt = weight(d, eta2);
          if constexpr (kFma) {
            a = std::fma(wt, d, a);
            b = std::fma(eta, wt, b);
          } else {
            a = a + d * wt;
            b = b + wt;
          }
        }
        out[i + k] = kFma ? Cplx{a, b} : Cplx{a, eta * b};
      }
      continue;
    }
    GroupSums g;
    load_group(q + i, count, g.x0, g.x1);
    g.a0 = g.a1 = g.b0 = g.b1 = splat(0.0);
    std::size_t common_lo = 0, common_hi = n;
    for (std::size_t k = 0; k < kGroup; ++k) {
      common_lo = std::max(common_lo, w.lo[k]);
      common_hi = std::min(common_hi, w.hi[k]);
    }
    if (common_lo < common_hi) {
      window_walk<kFma, true>(g, w, s, w.union_lo, common_lo, ve, ve2);
      window_walk<kFma, false>(g, w, s, common_lo, common_hi, ve, ve2);
      window_walk<kFma, true>(g, w, s, common_hi, w.union_hi, ve, ve2);
    } else {
      window_walk<kFma, true>(g, w, s, w.union_lo, w.union_hi, ve, ve2);
    }
    if constexpr (kFma) {
      store_group(out + i, count, g.a0, g.a1, g.b0, g.b1);
    } else {
      store_group(out + i, count, g.a0, g.a1, ve * g.b0, ve * g.b1);
    }
  }
}

}  // namespace

QV_MULTIVERSION void window_plain_sums(const double* q, std::size_t m, const double* s,
                                       std::size_t n, double eta, double h, Cplx* out) {
  window_sums<false>(q, m, s, n, eta, h, out);
}

QV_MULTIVERSION void window_fma_sums(const double* q, std::size_t m, const double* s,
                                     std::size_t n, double eta, double h, Cplx* out) {
  window_sums<true>(q, m, s, n, eta, h, out);
}

QV_MULTIVERSION void windowed_scatter(const double* l, std::size_t p, double eta, double h,
                                      std::size_t run, double* re, double* im) {
  const double eta2 = eta * eta;
  const std::span<const double> values(l, p);
  for (std::size_t i = 0; i < p; ++i) {
    const double u = l[i];
    const Window win = window_search(values, u - h, u + h);
    for (std::size_t start = win.lo; start < win.hi; start += run) {
      const std::size_t stop = std::min(start + run, win.hi);
      for (std::size_t k = start; k < stop; ++k) {
        const double d = l[k] - u;
        const double w = weight(d, eta2);
        re[k] = std::fma(d, w, re[k]);
        im[k] = std::fma(w, eta, im[k]);
      }
    }
  }
}

}  // namespace quorvalen::stieltjes::kernels

namespace quorvalen::stieltjes::kernels {
namespace {

// Blocks of the shared all-pairs sums: 32 targets against 32 sources. Pass one walks the
// sources of J for the targets of I (four targets a vector) and keeps the weights,
// transposed four by four, as W[i][j]; pass two walks the sources of I for the targets of
// J, reading the same weights as vectors over j.
constexpr std::size_t kBlock = 32;

template <SharedKind K>
QV_ALWAYS_INLINE v4d weight_of(v4d d, v4d ve2, v4d one) {
  if constexpr (K == SharedKind::naive) {
    return one / (d * d + ve2);
  } else {
    return one / fma4(d, d, ve2);
  }
}

template <SharedKind K>
QV_ALWAYS_INLINE void accumulate(v4d d, v4d w, v4d ve, v4d& a, v4d& b) {
  if constexpr (K == SharedKind::tiled) {
    a = fma4(d, w, a);
    b = fma4(w, ve, b);
  } else if constexpr (K == SharedKind::plain) {
    a = a + d * w;
    b = b + w;
  } else {
    a = a + d * w;
    b = b + ve * w;
  }
}

struct Lanes {
  v4d x, a, b;
};

// Four consecutive targets from `first` (fewer at the end of a block: the spare lanes
// repeat the last target and are never stored).
QV_ALWAYS_INLINE Lanes load_lanes(const double* l, const double* a, const double* b,
                                  std::size_t first, std::size_t count) {
  Lanes t;
  if (count == 4) {
    t.x = load4(l + first);
    t.a = load4(a + first);
    t.b = load4(b + first);
    return t;
  }
  for (std::size_t k = 0; k < 4; ++k) {
    const std::size_t i = first + std::min(k, count - 1);
    t.x[k] = l[i];
    t.a[k] = a[i];
    t.b[k] = b[i];
  }
  return t;
}

QV_ALWAYS_INLINE void store_lanes(const Lanes& t, double* a, double* b, std::size_t first,
                                  std::size_t count) {
  if (count == 4) {
    store4(a + first, t.a);
    store4(b + first, t.b);
    return;
  }
  for (std::size_t k = 0; k < count; ++k) {
    a[first + k] = t.a[k];
    b[first + k] = t.b[k];
  }
}

template <SharedKind K>
QV_ALWAYS_INLINE void diagonal_block(const double* l, std::size_t i0, std::size_t ni, double eta,
                                     double* a, double* b) {
  const v4d ve = splat(eta), ve2 = splat(eta * eta), one = splat(1.0);
  for (std::size_t i = 0; i < ni; i += 4) {
    const std::size_t count = std::min<std::size_t>(4, ni - i);
    Lanes t = load_lanes(l, a, b, i0 + i, count);
    for (std::size_t j = 0; j < ni; ++j) {
      const v4d d = t.x - splat(l[i0 + j]);
      accumulate<K>(d, weight_of<K>(d, ve2, one), ve, t.a, t.b);
    }
    store_lanes(t, a, b, i0 + i, count);
  }
}

// Four targets i of I against four sources j of J at a time: the four weight vectors (lanes
// i, one per j) feed the targets i in ascending j; transposed (lanes j, one per i) they
// feed the targets j in ascending i, which have taken every earlier row of I already.
template <SharedKind K>
QV_ALWAYS_INLINE void block_pair(const double* l, std::size_t i0, std::size_t ni, std::size_t j0,
                                 std::size_t nj, double eta, double* a, double* b) {
  constexpr std::size_t kVecs = kBlock / 4;
  const v4d ve = splat(eta), ve2 = splat(eta * eta), one = splat(1.0);
  Lanes tj[kVecs];
  const std::size_t jfull = nj / 4;
  for (std::size_t v = 0; v < jfull; ++v) tj[v] = load_lanes(l, a, b, j0 + 4 * v, 4);
  for (std::size_t i = 0; i < ni; i += 4) {
    const std::size_t count = std::min<std::size_t>(4, ni - i);
    Lanes t = load_lanes(l, a, b, i0 + i, count);
    v4d src[4];
    for (std::size_t k = 0; k < 4; ++k) src[k] = splat(l[i0 + i + std::min(k, count - 1)]);
    for (std::size_t v = 0; v < jfull; ++v) {
      const std::size_t j = j0 + 4 * v;
      const v4d d0 = t.x - splat(l[j]), d1 = t.x - splat(l[j + 1]),
                d2 = t.x - splat(l[j + 2]), d3 = t.x - splat(l[j + 3]);
      v4d w0 = weight_of<K>(d0, ve2, one), w1 = weight_of<K>(d1, ve2, one),
          w2 = weight_of<K>(d2, ve2, one), w3 = weight_of<K>(d3, ve2, one);
      accumulate<K>(d0, w0, ve, t.a, t.b);
      accumulate<K>(d1, w1, ve, t.a, t.b);
      accumulate<K>(d2, w2, ve, t.a, t.b);
      accumulate<K>(d3, w3, ve, t.a, t.b);
      transpose4(w0, w1, w2, w3);
      Lanes& u = tj[v];
      if (count == 4) {
        accumulate<K>(u.x - src[0], w0, ve, u.a, u.b);
        accumulate<K>(u.x - src[1], w1, ve, u.a, u.b);
        accumulate<K>(u.x - src[2], w2, ve, u.a, u.b);
        accumulate<K>(u.x - src[3], w3, ve, u.a, u.b);
      } else {
        const v4d ws[4] = {w0, w1, w2, w3};
        for (std::size_t k = 0; k < count; ++k) accumulate<K>(u.x - src[k], ws[k], ve, u.a, u.b);
      }
    }
    // The last (< 4) sources of J one at a time; their targets take the rows of I singly.
    for (std::size_t j = j0 + 4 * jfull; j < j0 + nj; ++j) {
      const v4d d = t.x - splat(l[j]);
      const v4d w = weight_of<K>(d, ve2, one);
      accumulate<K>(d, w, ve, t.a, t.b);
      for (std::size_t k = 0; k < count; ++k) {
        v4d one_a = splat(a[j]), one_b = splat(b[j]);
        accumulate<K>(splat(l[j]) - src[k], splat(w[k]), ve, one_a, one_b);
        a[j] = one_a[0];
        b[j] = one_b[0];
      }
    }
    store_lanes(t, a, b, i0 + i, count);
  }
  for (std::size_t v = 0; v < jfull; ++v) store_lanes(tj[v], a, b, j0 + 4 * v, 4);
}

// Blocks in row-major order over the upper triangle of the super-block pair: targets of a
// block row take its columns in ascending order, targets of a block column its rows.
template <SharedKind K>
QV_ALWAYS_INLINE void super_pair(const double* l, std::size_t p, std::size_t super,
                                 std::size_t s, std::size_t t, double eta, double* a,
                                 double* b) {
  const std::size_t s0 = s * super, s1 = std::min(s0 + super, p);
  const std::size_t t0 = t * super, t1 = std::min(t0 + super, p);
  for (std::size_t i0 = s0; i0 < s1; i0 += kBlock) {
    const std::size_t ni = std::min(kBlock, s1 - i0);
    for (std::size_t j0 = (s == t ? i0 : t0); j0 < t1; j0 += kBlock) {
      const std::size_t nj = std::min(kBlock, t1 - j0);
      if (j0 == i0) {
        diagonal_block<K>(l, i0, ni, eta, a, b);
      } else {
        block_pair<K>(l, i0, ni, j0, nj, eta, a, b);
      }
    }
  }
}

QV_MULTIVERSION void super_pair_tiled(const double* l, std::size_t p, std::size_t super,
                                      std::size_t s, std::size_t t, double eta, double* a,
                                      double* b) {
  super_pair<SharedKind::tiled>(l, p, super, s, t, eta, a, b);
}

QV_MULTIVERSION void super_pair_plain(const double* l, std::size_t p, std::size_t super,
                                      std::size_t s, std::size_t t, double eta, double* a,
                                      double* b) {
  super_pair<SharedKind::plain>(l, p, super, s, t, eta, a, b);
}

QV_MULTIVERSION void super_pair_naive(const double* l, std::size_t p, std::size_t super,
                                      std::size_t s, std::size_t t, double eta, double* a,
                                      double* b) {
  super_pair<SharedKind::naive>(l, p, super, s, t, eta, a, b);
}

}  // namespace

void shared_super_pair(SharedKind kind, const double* l, std::size_t p, std::size_t super,
                       std::size_t s, std::size_t t, double eta, double* a, double* b) {
  switch (kind) {
    case SharedKind::tiled: multiversioned(super_pair_tiled)(l, p, super, s, t, eta, a, b); break;
    case SharedKind::plain: multiversioned(super_pair_plain)(l, p, super, s, t, eta, a, b); break;
    case SharedKind::naive: multiversioned(super_pair_naive)(l, p, super, s, t, eta, a, b); break;
  }
}

}  // namespace quorvalen::stieltjes::kernels
