// Four-lane double vectors (GCC vector extensions) for the hot loops. Every operation is
// lane-wise and correctly rounded, so a loop written with them gives the same bits in the
// baseline, AVX2 and AVX-512 copies of a QV_MULTIVERSION function.
#pragma once

#include <cmath>
#include <cstring>

#include "common/multiversion.hpp"

// The helpers pass vectors by value; they are always inlined, so the baseline ABI of a
// 32-byte vector argument never matters.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace quorvalen::stieltjes::vec {
// Internal linkage on purpose: every translation unit gets its own copies, so no copy built
// for one instruction set can stand in for another's (and vector returns keep their ABI).
namespace {

using v4d = double __attribute__((vector_size(32)));
using v4i = long long __attribute__((vector_size(32)));

QV_ALWAYS_INLINE v4d splat(double x) { return v4d{x, x, x, x}; }

QV_ALWAYS_INLINE v4d load4(const double* p) {
  v4d v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

QV_ALWAYS_INLINE void store4(double* p, v4d v) { std::memcpy(p, &v, sizeof v); }

// Lane-wise fma(a, b, c); one vfmadd in the v3/v4 copies.
QV_ALWAYS_INLINE v4d fma4(v4d a, v4d b, v4d c) {
  v4d r;
  for (int i = 0; i < 4; ++i) r[i] = std::fma(a[i], b[i], c[i]);
  return r;
}

// (a0 a1 a2 a3), (b..), (c..), (d..) -> (a0 b0 c0 d0), (a1 b1 c1 d1), ...
QV_ALWAYS_INLINE void transpose4(v4d& a, v4d& b, v4d& c, v4d& d) {
  const v4d t0 = __builtin_shuffle(a, b, v4i{0, 4, 2, 6});
  const v4d t1 = __builtin_shuffle(a, b, v4i{1, 5, 3, 7});
  const v4d t2 = __builtin_shuffle(c, d, v4i{0, 4, 2, 6});
  const v4d t3 = __builtin_shuffle(c, d, v4i{1, 5, 3, 7});
  a = __builtin_shuffle(t0, t2, v4i{0, 1, 4, 5});
  b = __builtin_shuffle(t1, t3, v4i{0, 1, 4, 5});
  c = __builtin_shuffle(t0, t2, v4i{2, 3, 6, 7});
  d = __builtin_shuffle(t1, t3, v4i{2, 3, 6, 7});
}

}  // namespace
}  // namespace quorvalen::stieltjes::vec

#pragma GCC diagnostic pop
