// The vector loops of the Chebyshev treecode walk: the exact sum over a leaf's points and
// the sum over a far box's proxy charges.
//
// Both give every term the same scalar arithmetic and add the terms in one fixed order,
// whatever the instruction set: the first 4*floor(n/4) terms in four lanes (term k goes to
// lane k mod 4, each lane adds its terms in ascending k), the lanes combined as
// (l0 + l1) + (l2 + l3), then the remaining terms one by one. The baseline build runs
// the four lanes as two SSE2 pairs, x86-64-v3 and x86-64-v4 as one AVX register (wider
// registers would not help: the divider's throughput per element is the same, and the
// lane sums would cost more). The functions are always inlined into their
// (multiversioned) callers.
#pragma once

#include <cstddef>

#include "common/cplx.hpp"
#include "common/multiversion.hpp"

namespace quorvalen::stieltjes::lanes {

inline constexpr std::size_t kLanes = 4;

using Lanes = double __attribute__((vector_size(kLanes * sizeof(double))));

// Vectors travel by reference only: a vector argument or result would change the
// calling convention between the instruction-set copies.
QV_ALWAYS_INLINE void load(Lanes& v, const double* p) { __builtin_memcpy(&v, p, sizeof v); }

QV_ALWAYS_INLINE void broadcast(Lanes& v, double x) {
  double copies[kLanes];
  for (double& c : copies) c = x;
  load(v, copies);
}

// (l0 + l1) + (l2 + l3).
QV_ALWAYS_INLINE double reduce(const Lanes& v) { return (v[0] + v[1]) + (v[2] + v[3]); }

// The terms of a leaf: (d*w, eta*w), d = x - v, w = 1/(eta2 + d*d).
QV_ALWAYS_INLINE void leaf_terms(const Lanes& v, const Lanes& vx, const Lanes& veta,
                                 const Lanes& veta2, Lanes& re, Lanes& im) {
  const Lanes d = vx - v;
  const Lanes w = 1.0 / (veta2 + d * d);
  re = d * w;
  im = veta * w;
}

// The terms of a proxy sum: W * (d, eta) * (1/(eta2 + d^2)), d = x - X.
QV_ALWAYS_INLINE void proxy_terms(const Lanes& X, const Lanes& W, const Lanes& vx,
                                  const Lanes& veta, const Lanes& veta2, Lanes& re, Lanes& im) {
  const Lanes d = vx - X;
  const Lanes inv = 1.0 / (veta2 + d * d);
  re = (W * d) * inv;
  im = (W * veta) * inv;
}

// sum over the n points v of (d*w, eta*w).
QV_ALWAYS_INLINE Cplx leaf_sum(const double* points, std::size_t n, double x, double eta,
                               double eta2) {
  Lanes vx{}, veta{}, veta2{}, v{}, tr{}, ti{}, re{}, im{};
  broadcast(vx, x);
  broadcast(veta, eta);
  broadcast(veta2, eta2);
  std::size_t k = 0;
  for (; k + kLanes <= n; k += kLanes) {
    load(v, points + k);
    leaf_terms(v, vx, veta, veta2, tr, ti);
    re += tr;
    im += ti;
  }
  double sr = reduce(re);
  double si = reduce(im);
  for (; k < n; ++k) {
    const double d = x - points[k];
    const double w = 1.0 / (eta2 + d * d);
    sr += d * w;
    si += eta * w;
  }
  return {sr, si};
}

// sum over the m proxies of W_k * (d_k, eta) * (1/(eta2 + d_k^2)), d_k = x - X_k.
QV_ALWAYS_INLINE Cplx proxy_sum(const double* pos, const double* weight, std::size_t m,
                                double x, double eta, double eta2) {
  Lanes vx{}, veta{}, veta2{}, X{}, W{}, tr{}, ti{}, re{}, im{};
  broadcast(vx, x);
  broadcast(veta, eta);
  broadcast(veta2, eta2);
  std::size_t k = 0;
  for (; k + kLanes <= m; k += kLanes) {
    load(X, pos + k);
    load(W, weight + k);
    proxy_terms(X, W, vx, veta, veta2, tr, ti);
    re += tr;
    im += ti;
  }
  double sr = reduce(re);
  double si = reduce(im);
  for (; k < m; ++k) {
    const double d = x - pos[k];
    const double inv = 1.0 / (eta2 + d * d);
    sr += (weight[k] * d) * inv;
    si += (weight[k] * eta) * inv;
  }
  return {sr, si};
}

}  // namespace quorvalen::stieltjes::lanes
