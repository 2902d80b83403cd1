// Eight-lane vectors of singles (GCC vector extensions): one AVX register in the
// x86-64-v3/v4 copies, two SSE registers in the baseline copy. Lanes are always different
// targets, so every copy gives the bits of the plain per-target loop.
#include "stieltjes/single/single_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/multiversion.hpp"

// Vectors are passed only between always-inlined helpers, never across a call boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace quorvalen::stieltjes::single {
namespace {

using v8f = float __attribute__((vector_size(32)));
using v8i = int __attribute__((vector_size(32)));
using v4f = float __attribute__((vector_size(16)));

constexpr std::size_t kLanes = 8;

// A broadcast (vbroadcastss). Spelled as a shuffle of a short vector: an initialiser of
// eight copies compiles to a chain of inserts in the cloned copies.
QV_ALWAYS_INLINE v8f splat(float x) {
  const v4f v{x};
  return __builtin_shufflevector(v, v, 0, 0, 0, 0, 0, 0, 0, 0);
}

QV_ALWAYS_INLINE v8f load8(const float* p) {
  v8f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

QV_ALWAYS_INLINE void store8(float* p, v8f v) { std::memcpy(p, &v, sizeof v); }

// Lane-wise fmaf(a, b, c); one vfmadd in the v3/v4 copies.
QV_ALWAYS_INLINE v8f fma8(v8f a, v8f b, v8f c) {
  v8f r;
  for (std::size_t i = 0; i < kLanes; ++i) r[i] = std::fmaf(a[i], b[i], c[i]);
  return r;
}

QV_ALWAYS_INLINE v8f weight(v8f d, v8f ve2) { return splat(1.0f) / fma8(d, d, ve2); }

struct Consts {
  v8f ve, ve2, vc, neg_vc;
};

// A pair's terms for eight targets. Outside the cut-off a lane keeps its sums as they
// were (a select, not an added zero, which could turn -0 into +0 or let an overflowed
// weight in).
template <bool kWindowed>
QV_ALWAYS_INLINE void accumulate(v8f d, v8f k, const Consts& q, v8f& re, v8f& im) {
  const v8f next_re = fma8(k, d, re);
  const v8f next_im = fma8(q.ve, k, im);
  if constexpr (kWindowed) {
    const v8i in = (d <= q.vc) & (d >= q.neg_vc);
    re = in ? next_re : re;
    im = in ? next_im : im;
  } else {
    re = next_re;
    im = next_im;
  }
}

template <bool kWindowed>
QV_ALWAYS_INLINE void step(v8f x, v8f src, const Consts& q, v8f& re, v8f& im) {
  const v8f d = x - src;
  accumulate<kWindowed>(d, weight(d, q.ve2), q, re, im);
}

// Rows (r0 .. r7) -> columns: lane b of output a is lane a of input b. Constant shuffles
// (unpack, shufps, vperm2f128 in the AVX copies).
QV_ALWAYS_INLINE void transpose8(v8f (&r)[8]) {
  v8f t[8], u[8];
  for (int k = 0; k < 8; k += 2) {
    t[k] = __builtin_shufflevector(r[k], r[k + 1], 0, 8, 1, 9, 4, 12, 5, 13);
    t[k + 1] = __builtin_shufflevector(r[k], r[k + 1], 2, 10, 3, 11, 6, 14, 7, 15);
  }
  for (int k = 0; k < 8; k += 4) {
    u[k] = __builtin_shufflevector(t[k], t[k + 2], 0, 1, 8, 9, 4, 5, 12, 13);
    u[k + 1] = __builtin_shufflevector(t[k], t[k + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    u[k + 2] = __builtin_shufflevector(t[k + 1], t[k + 3], 0, 1, 8, 9, 4, 5, 12, 13);
    u[k + 3] = __builtin_shufflevector(t[k + 1], t[k + 3], 2, 3, 10, 11, 6, 7, 14, 15);
  }
  for (int k = 0; k < 4; ++k) {
    r[k] = __builtin_shufflevector(u[k], u[k + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    r[k + 4] = __builtin_shufflevector(u[k], u[k + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

// Tiles of 8 * kVecs targets, each taking every source, in groups of four. A short last
// tile repeats its last target in the spare lanes and stores only its own.
template <std::size_t kVecs, bool kWindowed>
QV_ALWAYS_INLINE void tiled(const float* x, std::size_t p, const Consts& q, float* re,
                            float* im) {
  constexpr std::size_t kTile = kLanes * kVecs;
  for (std::size_t t0 = 0; t0 < p; t0 += kTile) {
    const std::size_t nt = std::min(kTile, p - t0);
    float xs[kTile];
    for (std::size_t k = 0; k < kTile; ++k) xs[k] = x[t0 + std::min(k, nt - 1)];
    v8f xt[kVecs], acc_re[kVecs], acc_im[kVecs];
    for (std::size_t v = 0; v < kVecs; ++v) {
      xt[v] = load8(xs + kLanes * v);
      acc_re[v] = splat(0.0f);
      acc_im[v] = splat(0.0f);
    }
    std::size_t j = 0;
    for (; j + 4 <= p; j += 4) {
      const v8f s0 = splat(x[j]), s1 = splat(x[j + 1]), s2 = splat(x[j + 2]),
                s3 = splat(x[j + 3]);
      for (std::size_t v = 0; v < kVecs; ++v) {
        step<kWindowed>(xt[v], s0, q, acc_re[v], acc_im[v]);
        step<kWindowed>(xt[v], s1, q, acc_re[v], acc_im[v]);
        step<kWindowed>(xt[v], s2, q, acc_re[v], acc_im[v]);
        step<kWindowed>(xt[v], s3, q, acc_re[v], acc_im[v]);
      }
    }
    for (; j < p; ++j) {
      const v8f s = splat(x[j]);
      for (std::size_t v = 0; v < kVecs; ++v) step<kWindowed>(xt[v], s, q, acc_re[v], acc_im[v]);
    }
    float out_re[kTile], out_im[kTile];
    for (std::size_t v = 0; v < kVecs; ++v) {
      store8(out_re + kLanes * v, acc_re[v]);
      store8(out_im + kLanes * v, acc_im[v]);
    }
    std::copy(out_re, out_re + nt, re + t0);
    std::copy(out_im, out_im + nt, im + t0);
  }
}

// The same sums with each pair's weight formed once and used by both of its targets: the
// reverse pair has the difference -d exactly, hence the same fmaf(d, d, e2) and the same
// weight, so both targets get the bits of the per-target loop. Tiles of eight targets
// take their own block first (every ordered pair inside it), then the blocks of eight
// after it in ascending order; a later block's targets take the tile's eight sources
// through the transposed weights, in ascending order. Each target thus meets the sources
// of earlier tiles first (as a later block), then its own tile, then the later blocks:
// every source in ascending order. The values are padded to a multiple of eight with the
// last one; padded lanes are never read back.
template <bool kWindowed>
QV_ALWAYS_INLINE void shared(const float* x, std::size_t p, const Consts& q, float* re,
                             float* im) {
  const std::size_t n = (p + kLanes - 1) / kLanes * kLanes;
  std::vector<float> xs(x, x + p), ar(n, 0.0f), ai(n, 0.0f);
  xs.resize(n, x[p - 1]);
  for (std::size_t i0 = 0; i0 < n; i0 += kLanes) {
    const v8f xi = load8(xs.data() + i0);
    v8f ir = load8(ar.data() + i0), ii = load8(ai.data() + i0);
    const std::size_t ni = std::min(kLanes, p - i0);
    for (std::size_t j = 0; j < ni; ++j) step<kWindowed>(xi, splat(xs[i0 + j]), q, ir, ii);
    for (std::size_t j0 = i0 + kLanes; j0 < n; j0 += kLanes) {
      const std::size_t nj = std::min(kLanes, p - j0);
      // Padded sources (j >= nj) get weights too, for the lanes of padded targets.
      v8f k[kLanes];
#pragma GCC unroll 8
      for (std::size_t j = 0; j < kLanes; ++j) {
        const v8f d = xi - splat(xs[j0 + j]);
        k[j] = weight(d, q.ve2);
        if (j < nj) accumulate<kWindowed>(d, k[j], q, ir, ii);
      }
      transpose8(k);
      // Through memory: otherwise the compiler folds the lane reads of the fused
      // multiply-adds through the shuffles and rebuilds every vector lane by lane.
      asm("" : "+m"(k));
      const v8f xj = load8(xs.data() + j0);
      v8f jr = load8(ar.data() + j0), ji = load8(ai.data() + j0);
#pragma GCC unroll 8
      for (std::size_t i = 0; i < kLanes; ++i)
        accumulate<kWindowed>(xj - splat(xs[i0 + i]), k[i], q, jr, ji);
      store8(ar.data() + j0, jr);
      store8(ai.data() + j0, ji);
    }
    store8(ar.data() + i0, ir);
    store8(ai.data() + i0, ii);
  }
  for (std::size_t t = 0; t < p; ++t) {
    re[t] = ar[t];
    im[t] = ai[t];
  }
}

QV_ALWAYS_INLINE void plain(const float* x, std::size_t p, float eta, float e2, bool windowed,
                            float c, float* re, float* im) {
  for (std::size_t t = 0; t < p; ++t) {
    float a = 0.0f, b = 0.0f;
    for (std::size_t j = 0; j < p; ++j) {
      const float d = x[t] - x[j];
      if (windowed && !(std::fabs(d) <= c)) continue;
      const float k = 1.0f / std::fmaf(d, d, e2);
      a = std::fmaf(k, d, a);
      b = std::fmaf(eta, k, b);
    }
    re[t] = a;
    im[t] = b;
  }
}

}  // namespace

QV_MULTIVERSION void all_pairs(const float* x, std::size_t p, float eta, float e2,
                               bool windowed, float c, float* re, float* im) {
  if (p < 4) {
    plain(x, p, eta, e2, windowed, c, re, im);
    return;
  }
  const Consts q{splat(eta), splat(e2), splat(c), splat(-c)};
  if (p <= 256) {
    if (windowed) {
      tiled<4, true>(x, p, q, re, im);
    } else {
      tiled<4, false>(x, p, q, re, im);
    }
  } else if (windowed) {
    shared<true>(x, p, q, re, im);
  } else {
    shared<false>(x, p, q, re, im);
  }
}

}  // namespace quorvalen::stieltjes::single
