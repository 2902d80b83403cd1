// Cyclic threshold Jacobi eigensolver of the cleaning pipeline.
//
// The rotations, their order and their arithmetic are the method's. What this file
// chooses is the order in which the independent entry updates of a rotation, and of
// consecutive rotations, are carried out: every entry gets the same operations, on the
// same operands, in the same order as when each rotation is carried out at once, so every
// bit of the result is the method's. The sweep keeps only the upper triangle of a current
// (see ColumnParts; the lower one is mirrored at the end), and defers three kinds of work:
//  - the eigenvectors: no rotation reads them, so the rotations are logged (p, q, s, tau)
//    and replayed on blocks of kLanes rows of v at a time (replay), each row getting them
//    in the order made, from the cache instead of from memory;
//  - the rows of a that the sweep has finished (above row p): no later rotation of the
//    sweep reads them either, and the replay updates them with v;
//  - within the rotations of one row p, the part that runs down a column (ColumnParts).
// The working copy of v is transposed, so that its columns are contiguous rows.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/interrupt.hpp"
#include "common/invariant.hpp"
#include "common/multiversion.hpp"
#include "pipeline/cleaning.hpp"

// The vector helpers pass vectors by value; they are always inlined, so the baseline ABI
// of a 64-byte vector never matters.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace quorvalen::pipeline {
namespace {

bool is_symmetric(const double* a, std::size_t n, std::size_t ld, InterruptPoll& poll) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j)
      if (std::bit_cast<std::uint64_t>(a[i * ld + j]) !=
          std::bit_cast<std::uint64_t>(a[j * ld + i]))
        return false;
    poll.throw_if_stopped();
  }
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

// Eight-lane double vectors (GCC vector extensions): lane-wise, correctly rounded
// operations, the same bits in every instruction-set copy.
using v8d = double __attribute__((vector_size(64)));
using v8l = long long __attribute__((vector_size(64)));
constexpr std::size_t kVec = 8;

QV_ALWAYS_INLINE v8d load8(const double* p) {
  v8d v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

QV_ALWAYS_INLINE void store8(double* p, const v8d& v) { std::memcpy(p, &v, sizeof v); }

// (x, y) <- (x - s (tau x + y), y + s (x - tau y)) lane by lane.
QV_ALWAYS_INLINE void rotate8(v8d& x, v8d& y, double s, double tau) {
  const v8d xk = x;
  const v8d yk = y;
  x = xk - s * (tau * xk + yk);
  y = yk + s * (xk - tau * yk);
}

// The sweep works on the upper triangle (entries p < q, and the diagonal) only, which
// holds the method's values: every rotation writes the same value to both sides of the
// diagonal, so the lower triangle is a copy, made once at the end (mirror_upper; see join
// for a matrix that is not symmetric). Rotation (p, q) combines, for every k other than p
// and q, the entries {k, p} and {k, q}:
//  - k > q: a[p][k] and a[q][k], along rows p and q (rotate_pair, at once);
//  - p < k < q: a[p][k] and a[k][q], row p against column q (its column part, carried
//    out for a batch of rotations at a time, so that a line of a row k serves the batch);
//  - k < p: a[k][p] and a[k][q], in rows that the sweep has finished (replayed later).
// Deferring the column parts keeps every entry's operations in order. Until the batch is
// carried out, no rotation of the row reads what they write (a[p][k] and a[k][q] with
// p < k < q): a later rotation (p, q') reads its pivot a[p][q'] and, in its row part,
// a[p][k'] and a[q'][k'] for k' > q', entries that only the earlier rotations' row parts
// reach. And the batch gives each entry its operations in the order made: a[k][q] gets
// none in this row of rotations after that of (p, q), and a[p][k] gets those of the
// rotations (p, q'') with q'' < k in their row parts, before, and those with q'' > k in
// their column parts, in order.
constexpr std::size_t kColumnBatch = 8;

struct ColumnParts {
  std::size_t q[kColumnBatch];
  double s[kColumnBatch];
  double tau[kColumnBatch];
  std::size_t count = 0;
};

// Carries out the pending column parts of block p, for eight rows k at a time (row p's
// entries a[p][k] side by side in one vector, a[k][q] gathered from the eight rows); a row
// k gets rotation i only while k < q[i] (the others keep their bits).
QV_ALWAYS_INLINE void flush_columns(double* a, std::size_t ld, std::size_t p,
                                    ColumnParts& cols) {
  const std::size_t m = cols.count;
  if (m == 0) return;
  double* rp = a + p * ld;
  const std::size_t end = cols.q[m - 1];
  std::size_t k = p + 1;
  for (; k + kVec <= end; k += kVec) {
    const v8l row = v8l{0, 1, 2, 3, 4, 5, 6, 7} + static_cast<long long>(k);
    v8d x = load8(rp + k);
    v8d y[kColumnBatch];
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t l = 0; l < kVec; ++l) y[i][l] = a[(k + l) * ld + cols.q[i]];
    for (std::size_t i = 0; i < m; ++i) {
      const v8l keep = row >= static_cast<long long>(cols.q[i]);
      v8d nx = x;
      v8d ny = y[i];
      rotate8(nx, ny, cols.s[i], cols.tau[i]);
      x = keep ? x : nx;
      y[i] = keep ? y[i] : ny;
    }
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t l = 0; l < kVec; ++l) a[(k + l) * ld + cols.q[i]] = y[i][l];
    store8(rp + k, x);
  }
  for (; k < end; ++k) {
    double* rk = a + k * ld;
    double x = rp[k];
    for (std::size_t i = 0; i < m; ++i) {
      if (k >= cols.q[i]) continue;
      const double y = rk[cols.q[i]];
      const double s = cols.s[i], tau = cols.tau[i];
      rk[cols.q[i]] = y + s * (x - tau * y);
      x = x - s * (tau * x + y);
    }
    rp[k] = x;
  }
  cols.count = 0;
}

QV_ALWAYS_INLINE void rotate_upper(double* a, std::size_t n, std::size_t ld, std::size_t p,
                                   std::size_t q, double s, double tau, ColumnParts& cols) {
  rotate_pair(a + p * ld + q + 1, a + q * ld + q + 1, n - q - 1, s, tau);
  cols.q[cols.count] = q;
  cols.s[cols.count] = s;
  cols.tau[cols.count] = tau;
  if (++cols.count == kColumnBatch) flush_columns(a, ld, p, cols);
}

// A matrix that is not symmetric. The method reads columns p and q and writes each result
// to both sides of the diagonal, so once a rotation has involved index i, entries (i, k)
// and (k, i) are equal for good; before, they may differ, and only the column counts (the
// upper triangle stands for both sides only where they are equal). So when a rotation
// first involves i, row i above the diagonal takes column i's entries below it at the
// indices that never joined (the others are equal already; p and q are the rotation's
// own). Until then the lower triangle keeps its input values there.
QV_ALWAYS_INLINE void join(double* a, std::size_t n, std::size_t ld, std::size_t i,
                           std::size_t p, std::size_t q, std::vector<char>& joined) {
  if (joined[i]) return;
  for (std::size_t k = i + 1; k < n; ++k)
    if (!joined[k] && k != p && k != q) a[i * ld + k] = a[k * ld + i];
  joined[i] = 1;
}

// The lower triangle from the upper one, where an index has joined.
QV_ALWAYS_INLINE void mirror_upper(double* a, std::size_t n, std::size_t ld,
                                   const std::vector<char>& joined) {
  constexpr std::size_t kTile = 16;
  for (std::size_t i0 = 0; i0 < n; i0 += kTile)
    for (std::size_t j0 = i0; j0 < n; j0 += kTile)
      for (std::size_t i = i0; i < std::min(i0 + kTile, n); ++i)
        for (std::size_t j = std::max(j0, i + 1); j < std::min(j0 + kTile, n); ++j)
          if (joined[i] | joined[j]) a[j * ld + i] = a[i * ld + j];
}

// One rotation as the sweep made it; nothing else is needed to replay it on other rows.
struct Rotation {
  std::uint32_t p, q;
  double s, tau;
};

// Lanes per block of rows when the recorded rotations are replayed: each replay works on
// a packed copy of n x kLanes values (a few hundred kilobytes), which stays in the cache
// while every rotation of the log passes over it.
constexpr std::size_t kLanes = 16;
// Rotations recorded before they are replayed, per row of the matrix: enough to make a
// pass over the eigenvectors rare, few enough that the log stays in the cache.
constexpr std::size_t kLogPerRow = 64;

static_assert(kLanes % kVec == 0);
constexpr std::size_t kVecs = kLanes / kVec;

// Replays the rotations [r, end), which share p, on the packed rows of one block of
// columns (row j at v_rows + j * kLanes): row p stays in registers meanwhile. With a_rows
// set (row j at a_rows + (j - row0) * kLanes), the same rotations go to a second packed
// block, on its lanes below `live` only (the others keep their bits); the independent
// chains keep the arithmetic units busy.
QV_ALWAYS_INLINE void replay_run(const Rotation* r, const Rotation* end, double* v_rows,
                                 double* a_rows, std::size_t row0, std::size_t live) {
  double* vx_at = v_rows + r->p * kLanes;
  v8d vx[kVecs];
  for (std::size_t i = 0; i < kVecs; ++i) vx[i] = load8(vx_at + i * kVec);
  if (a_rows == nullptr) {
    for (; r != end; ++r) {
      double* vy_at = v_rows + r->q * kLanes;
      for (std::size_t i = 0; i < kVecs; ++i) {
        v8d vy = load8(vy_at + i * kVec);
        rotate8(vx[i], vy, r->s, r->tau);
        store8(vy_at + i * kVec, vy);
      }
    }
  } else {
    double* ax_at = a_rows + (r->p - row0) * kLanes;
    v8d ax[kVecs];
    v8l keep[kVecs];
    for (std::size_t i = 0; i < kVecs; ++i) {
      ax[i] = load8(ax_at + i * kVec);
      const auto base = static_cast<long long>(i * kVec);
      const v8l lane = v8l{0, 1, 2, 3, 4, 5, 6, 7} + base;
      keep[i] = lane >= static_cast<long long>(live);
    }
    for (; r != end; ++r) {
      double* vy_at = v_rows + r->q * kLanes;
      double* ay_at = a_rows + (r->q - row0) * kLanes;
      for (std::size_t i = 0; i < kVecs; ++i) {
        v8d vy = load8(vy_at + i * kVec);
        v8d ay = load8(ay_at + i * kVec);
        rotate8(vx[i], vy, r->s, r->tau);
        const v8d xk = ax[i];
        const v8d yk = ay;
        rotate8(ax[i], ay, r->s, r->tau);
        ax[i] = keep[i] ? xk : ax[i];
        ay = keep[i] ? yk : ay;
        store8(vy_at + i * kVec, vy);
        store8(ay_at + i * kVec, ay);
      }
    }
    for (std::size_t i = 0; i < kVecs; ++i) store8(ax_at + i * kVec, ax[i]);
  }
  for (std::size_t i = 0; i < kVecs; ++i) store8(vx_at + i * kVec, vx[i]);
}

QV_ALWAYS_INLINE void pack(const double* m, std::size_t ld, std::size_t n, std::size_t k0,
                           std::size_t width, double* buf) {
  for (std::size_t j = 0; j < n; ++j) {
    const double* src = m + j * ld + k0;
    double* dst = buf + j * kLanes;
    for (std::size_t l = 0; l < kLanes; ++l) dst[l] = l < width ? src[l] : 0.0;
  }
}

QV_ALWAYS_INLINE void unpack(double* m, std::size_t ld, std::size_t n, std::size_t k0,
                             std::size_t width, const double* buf) {
  for (std::size_t j = 0; j < n; ++j) {
    double* dst = m + j * ld + k0;
    const double* src = buf + j * kLanes;
    for (std::size_t l = 0; l < width; ++l) dst[l] = src[l];
  }
}

// Rows k0 .. k0 + width - 1 of a from column k0 on, transposed: column j at
// buf + (j - k0) * kLanes.
QV_ALWAYS_INLINE void pack_rows(const double* a, std::size_t n, std::size_t ld, std::size_t k0,
                                std::size_t width, double* buf) {
  for (std::size_t l = 0; l < kLanes; ++l) {
    if (l >= width) {
      for (std::size_t j = k0; j < n; ++j) buf[(j - k0) * kLanes + l] = 0.0;
      continue;
    }
    const double* src = a + (k0 + l) * ld;
    for (std::size_t j = k0; j < n; ++j) buf[(j - k0) * kLanes + l] = src[j];
  }
}

QV_ALWAYS_INLINE void unpack_rows(double* a, std::size_t n, std::size_t ld, std::size_t k0,
                                  std::size_t width, const double* buf) {
  for (std::size_t l = 0; l < width; ++l) {
    double* dst = a + (k0 + l) * ld;
    for (std::size_t j = k0; j < n; ++j) dst[j] = buf[(j - k0) * kLanes + l];
  }
}

// What the sweeps need besides the matrices, allocated before them: no exception may leave
// a function with instruction-set copies (GCC's dispatcher to them is taken not to throw).
struct Workspace {
  std::vector<Rotation> log;  // capacity fixed up front, never exceeded
  std::vector<double> vbuf, abuf;
  std::vector<char> joined;
};

// Replays the logged rotations (of one sweep, in the order made) on the rows of vt, and on
// the rows of a that the sweep has finished: rotation (p, q) combines a[k][p] and a[k][q]
// for every k < p, entries that no later rotation of the sweep reads. Every element gets
// the rotations that concern it in the order made, so it ends with the bits it would have
// had if each rotation had been carried out at once; only the order across elements
// changes, a block of kLanes columns of vt (rows of a) at a time.
// Returns true when the poll says stop (the rotations are then partly replayed).
QV_ALWAYS_INLINE bool replay(const std::vector<Rotation>& log, double* a, double* vt,
                             std::size_t n, std::size_t ld, std::vector<double>& vbuf,
                             std::vector<double>& abuf, InterruptPoll& poll) {
  if (log.empty()) return false;
  const Rotation* first = log.data();
  const Rotation* last = first + log.size();
  for (std::size_t k0 = 0; k0 < n; k0 += kLanes) {
    const std::size_t width = std::min(kLanes, n - k0);
    pack(vt, ld, n, k0, width, vbuf.data());
    // The log is ordered by p: a rotation with p <= k0 touches no row of a here, one with p
    // in (k0, k0 + kLanes) the rows below p.
    const bool touches_a = last[-1].p > k0;
    if (touches_a) pack_rows(a, n, ld, k0, width, abuf.data());
    for (const Rotation* r = first; r != last;) {
      const Rotation* end = r;
      while (end != last && end->p == r->p) ++end;
      if (touches_a && r->p > k0) {
        replay_run(r, end, vbuf.data(), abuf.data(), k0, std::min(kLanes, r->p - k0));
      } else {
        replay_run(r, end, vbuf.data(), nullptr, k0, 0);
      }
      r = end;
    }
    unpack(vt, ld, n, k0, width, vbuf.data());
    if (touches_a) unpack_rows(a, n, ld, k0, width, abuf.data());
    if (poll.stop()) return true;
  }
  return false;
}

// a: n x n row-major; vt: the transpose of the eigenvector matrix (row j = column j).
// Returns the number of sweeps begun, or 0 when the poll said stop.
//
// The rotations never read vt, so they are logged and replayed on vt in blocks of
// columns (replay); the same holds for the entries of a in rows above p, which the
// replay updates with vt.
QV_MULTIVERSION unsigned run_sweeps(double* a, double* vt, std::size_t n, std::size_t ld,
                                    double tolerance, Workspace& w, InterruptPoll& poll) {
  std::vector<Rotation>& log = w.log;
  const std::size_t capacity = log.capacity();
  std::vector<char>& joined = w.joined;
  unsigned sweeps = 0;
  for (;;) {
    ++sweeps;
    const double amax = largest_above_diagonal(a, n, ld);
    if (amax < tolerance) break;
    const double thr = amax * 0.1;
    for (std::size_t p = 0; p + 1 < n; ++p) {
      ColumnParts cols;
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
        const double cs = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * cs;
        const double tau = s / (cs + 1.0);
        join(a, n, ld, p, p, q, joined);
        join(a, n, ld, q, p, q, joined);
        rotate_upper(a, n, ld, p, q, s, tau, cols);
        if (log.size() == capacity) {
          if (replay(log, a, vt, n, ld, w.vbuf, w.abuf, poll)) return 0;
          log.clear();
        }
        log.push_back({static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(q), s, tau});
      }
      flush_columns(a, ld, p, cols);
      if (poll.stop()) return 0;
    }
    if (replay(log, a, vt, n, ld, w.vbuf, w.abuf, poll)) return 0;
    log.clear();
    if (sweeps == kJacobiMaxSweeps) break;
  }
  mirror_upper(a, n, ld, joined);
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

double jacobi_tolerance(double largest) {
  if (!(largest > 0.0 && largest < 1.0)) return kJacobiTolerance;
  // A power of two keeps the rotations of a matrix scaled by one the same, bit for bit.
  int e = 0;
  if (std::frexp(largest, &e) == 0.5) --e;  // largest is 2^e itself
  // Never 0: a sweep would rotate entries that are exactly zero.
  return std::max(std::ldexp(kJacobiTolerance, e), std::numeric_limits<double>::denorm_min());
}

unsigned jacobi_eigen(Matrix& a, Matrix& v, InterruptPoll& poll) {
  const std::size_t n = a.rows;
  QV_ASSERT(a.cols == n && v.rows == n && v.cols == n,
            "jacobi_eigen needs square matrices of one size");
  QV_ASSERT(n <= std::numeric_limits<std::uint32_t>::max(), "jacobi_eigen: matrix too large");
  const std::size_t ld = padded_stride(n);
  // Working copies: a with padded rows, v transposed (its columns become rows). The copies
  // and the symmetry test take a large part of a second at n = 4000: they poll by rows.
  Matrix wa(n, ld);
  Matrix wvt(n, ld);
  double largest = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      wa(i, j) = a(i, j);
      wvt(j, i) = v(i, j);
      largest = std::max(largest, std::fabs(a(i, j)));
    }
    poll.throw_if_stopped();
  }
  Workspace w;
  w.log.reserve(std::max<std::size_t>(kLogPerRow * n, 1024));
  w.vbuf.resize(n * kLanes);
  w.abuf.resize(n * kLanes);
  w.joined.assign(n, is_symmetric(wa.data.data(), n, ld, poll) ? 1 : 0);
  const unsigned sweeps =
      multiversioned(run_sweeps)(wa.data.data(), wvt.data.data(), n, ld,
                                 jacobi_tolerance(largest), w, poll);
  if (sweeps == 0) throw Interrupted{};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      a(i, j) = wa(i, j);
      v(i, j) = wvt(j, i);
    }
    poll.throw_if_stopped();
  }
  return sweeps;
}

unsigned jacobi_eigen(Matrix& a, Matrix& v, InterruptCheck interrupted) {
  InterruptPoll poll(interrupted);
  return jacobi_eigen(a, v, poll);
}

}  // namespace quorvalen::pipeline

#pragma GCC diagnostic pop
