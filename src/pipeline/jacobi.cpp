// Cyclic threshold Jacobi eigensolver of the cleaning pipeline.
//
// Layout: the rotations combine columns p and q of a and of v. v is kept transposed
// while rotating, so its columns are contiguous rows. While a is symmetric (bit for bit;
// every rotation writes both sides of the diagonal, so symmetric input stays symmetric),
// rows p and q of a hold exactly the values of columns p and q, and the rotation reads
// and updates them as contiguous rows before mirroring them into the columns. A matrix
// that is not symmetric is rotated through its columns, as the method demands, until the
// rotations have made it symmetric.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "common/invariant.hpp"
#include "common/multiversion.hpp"
#include "pipeline/cleaning.hpp"

namespace quorvalen::pipeline {
namespace {

QV_ALWAYS_INLINE bool is_symmetric(const double* a, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
      if (std::bit_cast<std::uint64_t>(a[i * n + j]) != std::bit_cast<std::uint64_t>(a[j * n + i]))
        return false;
  return true;
}

// Largest magnitude above the diagonal, row by row; a NaN never raises it.
QV_ALWAYS_INLINE double largest_above_diagonal(const double* a, std::size_t n) {
  double amax = 0.0;
  for (std::size_t p = 0; p < n; ++p) {
    const double* row = a + p * n;
    for (std::size_t q = p + 1; q < n; ++q) {
      const double v = std::fabs(row[q]);
      amax = v > amax ? v : amax;
    }
  }
  return amax;
}

// (x, y) <- (x - s (tau x + y), y + s (x - tau y)) on k in [lo, hi): independent lanes.
QV_ALWAYS_INLINE void rotate_pair(double* __restrict x, double* __restrict y, std::size_t lo,
                                  std::size_t hi, double s, double tau) {
  for (std::size_t k = lo; k < hi; ++k) {
    const double xk = x[k];
    const double yk = y[k];
    x[k] = xk - s * (tau * xk + yk);
    y[k] = yk + s * (xk - tau * yk);
  }
}

// Symmetric a: row p holds column p, so the update runs along rows p and q. Only the
// copies that later rotations of this sweep read are written: column q below row p now,
// column p below row p once the block of row p is done (finish_block), and the upper
// triangle of the rows above p when the sweep ends (finish_sweep).
QV_ALWAYS_INLINE void rotate_symmetric(double* a, std::size_t n, std::size_t p, std::size_t q,
                                       double s, double tau) {
  double* rp = a + p * n;
  double* rq = a + q * n;
  rotate_pair(rp, rq, 0, p, s, tau);
  rotate_pair(rp, rq, p + 1, q, s, tau);
  rotate_pair(rp, rq, q + 1, n, s, tau);
  for (std::size_t k = p + 1; k < q; ++k) a[k * n + q] = rq[k];
  for (std::size_t k = q + 1; k < n; ++k) a[k * n + q] = rq[k];
}

QV_ALWAYS_INLINE void finish_block(double* a, std::size_t n, std::size_t p) {
  const double* rp = a + p * n;
  for (std::size_t k = p + 1; k < n; ++k) a[k * n + p] = rp[k];
}

// The lower triangle is current; copy it into the upper one.
QV_ALWAYS_INLINE void finish_sweep(double* a, std::size_t n) {
  constexpr std::size_t kTile = 16;
  for (std::size_t i0 = 0; i0 < n; i0 += kTile)
    for (std::size_t j0 = i0; j0 < n; j0 += kTile)
      for (std::size_t i = i0; i < std::min(i0 + kTile, n); ++i)
        for (std::size_t j = std::max(j0, i + 1); j < std::min(j0 + kTile, n); ++j)
          a[i * n + j] = a[j * n + i];
}

// Any a: read columns p and q, write the results to both sides of the diagonal.
QV_ALWAYS_INLINE void rotate_general(double* a, std::size_t n, std::size_t p, std::size_t q,
                                     double s, double tau) {
  for (std::size_t k = 0; k < n; ++k) {
    if (k == p || k == q) continue;
    const double x = a[k * n + p];
    const double y = a[k * n + q];
    const double nx = x - s * (tau * x + y);
    const double ny = y + s * (x - tau * y);
    a[k * n + p] = nx;
    a[k * n + q] = ny;
    a[p * n + k] = nx;
    a[q * n + k] = ny;
  }
}

// a: n x n row-major; vt: the transpose of the eigenvector matrix (row j = column j).
QV_MULTIVERSION unsigned run_sweeps(double* a, double* vt, std::size_t n) {
  bool symmetric = false;
  unsigned sweeps = 0;
  for (;;) {
    ++sweeps;
    const double amax = largest_above_diagonal(a, n);
    if (amax < kJacobiTolerance) break;
    const double thr = amax * 0.1;
    if (!symmetric) symmetric = is_symmetric(a, n);
    const bool fast = symmetric;
    for (std::size_t p = 0; p + 1 < n; ++p) {
      bool rotated = false;
      for (std::size_t q = p + 1; q < n; ++q) {
        const double apq = a[p * n + q];
        if (thr > std::fabs(apq)) continue;
        const double theta = ((a[q * n + q] - a[p * n + p]) * 0.5) / apq;
        double t = 1.0 / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        if (theta < 0) t = -t;
        const double at = apq * t;
        a[p * n + p] = a[p * n + p] - at;
        a[q * n + q] = at + a[q * n + q];
        a[p * n + q] = 0.0;
        a[q * n + p] = 0.0;
        const double cs = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * cs;
        const double tau = s / (cs + 1.0);
        if (fast) {
          rotate_symmetric(a, n, p, q, s, tau);
        } else {
          rotate_general(a, n, p, q, s, tau);
        }
        rotate_pair(vt + p * n, vt + q * n, 0, n, s, tau);
        rotated = true;
      }
      if (fast && rotated) finish_block(a, n, p);
    }
    if (fast) finish_sweep(a, n);
    if (sweeps == kJacobiMaxSweeps) break;
  }
  return sweeps;
}

Matrix transposed(const Matrix& m) {
  Matrix t(m.cols, m.rows);
  for (std::size_t i = 0; i < m.rows; ++i)
    for (std::size_t j = 0; j < m.cols; ++j) t(j, i) = m(i, j);
  return t;
}

}  // namespace

unsigned jacobi_eigen(Matrix& a, Matrix& v) {
  const std::size_t n = a.rows;
  QV_ASSERT(a.cols == n && v.rows == n && v.cols == n, "jacobi_eigen needs square matrices of one size");
  Matrix vt = transposed(v);
  const unsigned sweeps = run_sweeps(a.data.data(), vt.data.data(), n);
  v = transposed(vt);
  return sweeps;
}

}  // namespace quorvalen::pipeline
