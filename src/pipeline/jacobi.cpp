// Cyclic threshold Jacobi eigensolver of the cleaning pipeline.
//
// Layout: the rotations combine columns p and q of a and of v. The working copy of v is
// transposed, so its columns are contiguous rows. While a is symmetric (bit for bit;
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

#include "common/invariant.hpp"
#include "common/multiversion.hpp"
#include "pipeline/cleaning.hpp"

namespace quorvalen::pipeline {
namespace {

QV_ALWAYS_INLINE bool is_symmetric(const double* a, std::size_t n, std::size_t ld) {
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
      if (std::bit_cast<std::uint64_t>(a[i * ld + j]) !=
          std::bit_cast<std::uint64_t>(a[j * ld + i]))
        return false;
  return true;
}

// Largest magnitude above the diagonal, row by row; a NaN never raises it.
QV_ALWAYS_INLINE double largest_above_diagonal(const double* a, std::size_t n, std::size_t ld) {
  double amax = 0.0;
  for (std::size_t p = 0; p < n; ++p) {
    const double* row = a + p * ld;
    for (std::size_t q = p + 1; q < n; ++q) {
      const double v = std::fabs(row[q]);
      amax = v > amax ? v : amax;
    }
  }
  return amax;
}

// (x, y) <- (x - s (tau x + y), y + s (x - tau y)) entry by entry: independent lanes.
QV_ALWAYS_INLINE void rotate_pair(double* __restrict x, double* __restrict y, std::size_t n,
                                  double s, double tau) {
  for (std::size_t k = 0; k < n; ++k) {
    const double xk = x[k];
    const double yk = y[k];
    x[k] = xk - s * (tau * xk + yk);
    y[k] = yk + s * (xk - tau * yk);
  }
}

// Symmetric a: row p holds column p, so the update runs along rows p and q. Rows p and q
// are rewritten whole and the lower triangle stays current throughout; the mirror copies
// in the columns are written only where this sweep reads them again:
//  - column q below row p at once: those rows are read later in the sweep;
//  - column p below row p when the block of row p ends (finish_block): no rotation of the
//    block reads it;
//  - rows above p are not read again in this sweep, so their upper parts are refreshed
//    from the lower triangle when the sweep ends (finish_sweep).
QV_ALWAYS_INLINE void rotate_symmetric(double* a, std::size_t n, std::size_t ld, std::size_t p,
                                       std::size_t q, double s, double tau) {
  double* rp = a + p * ld;
  double* rq = a + q * ld;
  // One pass over whole rows; the four entries at columns p and q, which the rotation
  // leaves alone, are put back afterwards.
  const double pp = rp[p], pq = rp[q], qp = rq[p], qq = rq[q];
  rotate_pair(rp, rq, n, s, tau);
  rp[p] = pp;
  rp[q] = pq;
  rq[p] = qp;
  rq[q] = qq;
  for (std::size_t k = p + 1; k < n; ++k) a[k * ld + q] = rq[k];  // k = q copies onto itself
}

QV_ALWAYS_INLINE void finish_block(double* a, std::size_t n, std::size_t ld, std::size_t p) {
  const double* rp = a + p * ld;
  for (std::size_t k = p + 1; k < n; ++k) a[k * ld + p] = rp[k];
}

// Copies the lower triangle, which is current, into the upper one.
QV_ALWAYS_INLINE void finish_sweep(double* a, std::size_t n, std::size_t ld) {
  constexpr std::size_t kTile = 16;
  for (std::size_t i0 = 0; i0 < n; i0 += kTile)
    for (std::size_t j0 = i0; j0 < n; j0 += kTile)
      for (std::size_t i = i0; i < std::min(i0 + kTile, n); ++i)
        for (std::size_t j = std::max(j0, i + 1); j < std::min(j0 + kTile, n); ++j)
          a[i * ld + j] = a[j * ld + i];
}

// Any a: read columns p and q, write the results to both sides of the diagonal.
QV_ALWAYS_INLINE void rotate_general(double* a, std::size_t n, std::size_t ld, std::size_t p,
                                     std::size_t q, double s, double tau) {
  for (std::size_t k = 0; k < n; ++k) {
    if (k == p || k == q) continue;
    const double x = a[k * ld + p];
    const double y = a[k * ld + q];
    const double nx = x - s * (tau * x + y);
    const double ny = y + s * (x - tau * y);
    a[k * ld + p] = nx;
    a[k * ld + q] = ny;
    a[p * ld + k] = nx;
    a[q * ld + k] = ny;
  }
}

// a: n x n row-major; vt: the transpose of the eigenvector matrix (row j = column j).
QV_MULTIVERSION unsigned run_sweeps(double* a, double* vt, std::size_t n, std::size_t ld) {
  bool symmetric = false;
  unsigned sweeps = 0;
  for (;;) {
    ++sweeps;
    const double amax = largest_above_diagonal(a, n, ld);
    if (amax < kJacobiTolerance) break;
    const double thr = amax * 0.1;
    if (!symmetric) symmetric = is_symmetric(a, n, ld);
    const bool fast = symmetric;
    for (std::size_t p = 0; p + 1 < n; ++p) {
      bool rotated = false;
      for (std::size_t q = p + 1; q < n; ++q) {
        const double apq = a[p * ld + q];
        if (thr > std::fabs(apq)) continue;
        const double theta = ((a[q * ld + q] - a[p * ld + p]) * 0.5) / apq;
        double t = 1.0 / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        if (theta < 0) t = -t;
        const double at = apq * t;
        a[p * ld + p] = a[p * ld + p] - at;
        a[q * ld + q] = at + a[q * ld + q];
        a[p * ld + q] = 0.0;
        a[q * ld + p] = 0.0;
        const double cs = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * cs;
        const double tau = s / (cs + 1.0);
        if (fast) {
          rotate_symmetric(a, n, ld, p, q, s, tau);
        } else {
          rotate_general(a, n, ld, p, q, s, tau);
        }
        rotate_pair(vt + p * ld, vt + q * ld, n, s, tau);
        rotated = true;
      }
      if (fast && rotated) finish_block(a, n, ld, p);
    }
    if (fast) finish_sweep(a, n, ld);
    if (sweeps == kJacobiMaxSweeps) break;
  }
  return sweeps;
}

// Row stride of the working copies: whole cache lines, an odd number of them, so that the
// entries of one column spread over all cache sets (a power-of-two stride would pile a
// column's lines into a few sets).
std::size_t padded_stride(std::size_t n) {
  std::size_t ld = (n + 7) / 8 * 8;
  if ((ld / 8) % 2 == 0) ld += 8;
  return ld;
}

}  // namespace

unsigned jacobi_eigen(Matrix& a, Matrix& v) {
  const std::size_t n = a.rows;
  QV_ASSERT(a.cols == n && v.rows == n && v.cols == n,
            "jacobi_eigen needs square matrices of one size");
  const std::size_t ld = padded_stride(n);
  // Working copies: a with padded rows, v transposed (its columns become rows).
  Matrix wa(n, ld);
  Matrix wvt(n, ld);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      wa(i, j) = a(i, j);
      wvt(j, i) = v(i, j);
    }
  const unsigned sweeps = run_sweeps(wa.data.data(), wvt.data.data(), n, ld);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      a(i, j) = wa(i, j);
      v(i, j) = wvt(j, i);
    }
  return sweeps;
}

}  // namespace quorvalen::pipeline
