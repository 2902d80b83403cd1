// HODLR evaluation of T_i = sum_j K(x_i, x_j), K(x, y) = 1/(x - y - i*eta), over an
// ascending spectrum. Boxes of at most leaf_size points are summed densely; every larger
// box splits at its value midpoint, its children are evaluated first (leaves store their
// sums, so this order matters), and then the two off-diagonal blocks are added: the
// upper one (left targets, right sources) from an adaptive cross approximation, the
// lower one from the same factors through K(y, x) = -conj K(x, y).
//
// Value-midpoint splits of a graded spectrum peel off a few points per level, so a serial
// subtree is walked with an explicit stack of boxes rather than by recursion; only the
// fork of the top levels (at most three) nests calls.
#include "stieltjes/trees/hodlr.hpp"

#include <algorithm>
#include <cmath>

#include "common/invariant.hpp"
#include "common/multiversion.hpp"
#include "common/pool.hpp"
#include "stieltjes/trees/tree_lanes.hpp"

namespace quorvalen::stieltjes {
namespace {

using lanes::Lanes;
using lanes::kLanes;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Dense sums of a box: out[i] = sum over j ascending of K(v[i], v[j]), self pair included.
// kLanes targets run side by side, each with its own ascending sum over the sources.
QV_MULTIVERSION
void dense_leaf(const double* v, std::size_t n, double eta, double eta_sq, Cplx* out) {
  Lanes veta{}, veta_sq{}, x{}, y{};
  lanes::broadcast(veta, eta);
  lanes::broadcast(veta_sq, eta_sq);
  for (std::size_t i0 = 0; i0 < n; i0 += kLanes) {
    const std::size_t lanes = std::min(kLanes, n - i0);
    double xs[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) xs[l] = v[i0 + (l < lanes ? l : 0)];
    lanes::load(x, xs);
    Lanes re{};
    Lanes im{};
    for (std::size_t j = 0; j < n; ++j) {
      lanes::broadcast(y, v[j]);
      const Lanes d = x - y;
      const Lanes w = 1.0 / (d * d + veta_sq);
      re += d * w;
      im += veta * w;
    }
    for (std::size_t l = 0; l < lanes; ++l) out[i0 + l] = {re[l], im[l]};
  }
}

struct Residual {
  double norm;        // sum of re^2 + im^2, ascending
  std::size_t pivot;  // the unused index of largest re^2 + im^2, lowest on ties; or kNone
};

// A residual column (along_targets: k runs over the targets, the source is fixed) or row
// (k runs over the sources, the target is fixed) of the block, its kernel values taken
// in units of 1/unit (a power of two; 1 in the plain approximation):
//   out_k = unit * K(.) - sum_{t<r} a_t * b_t[k],  a_t scalars, b_t[k] = b[t*n + k],
// each element taking its terms in ascending t. The range is walked in ascending blocks
// that stay in cache while every term is taken off (and are long enough for the
// prefetcher to follow each term's stream); the norm and the pivot are gathered in the
// same ascending order.
QV_MULTIVERSION
Residual residual(bool along_targets, const double* pts, std::size_t n, double fixed,
                  const HodlrParams& p, double unit, const double* a_re, const double* a_im,
                  const double* b_re, const double* b_im, std::size_t r,
                  const std::vector<char>& used, double* out_re, double* out_im) {
  constexpr std::size_t kBlock = 2048;
  double norm = 0.0;
  double best = -1.0;
  std::size_t at = kNone;
  for (std::size_t k0 = 0; k0 < n; k0 += kBlock) {
    const std::size_t len = std::min(kBlock, n - k0);
    double* cr = out_re + k0;
    double* ci = out_im + k0;
    const double* pk = pts + k0;
    if (along_targets) {
      for (std::size_t k = 0; k < len; ++k) {
        const double d = pk[k] - fixed;
        const double w = unit / (d * d + p.eta_sq);
        cr[k] = d * w;
        ci[k] = p.eta * w;
      }
    } else {
      for (std::size_t k = 0; k < len; ++k) {
        const double d = fixed - pk[k];
        const double w = unit / (d * d + p.eta_sq);
        cr[k] = d * w;
        ci[k] = p.eta * w;
      }
    }
    for (std::size_t t = 0; t < r; ++t) {
      const double ar = a_re[t];
      const double ai = a_im[t];
      const double* br = b_re + t * n + k0;
      const double* bi = b_im + t * n + k0;
      for (std::size_t k = 0; k < len; ++k) {
        cr[k] = cr[k] - (ar * br[k] - ai * bi[k]);
        ci[k] = ci[k] - (ar * bi[k] + ai * br[k]);
      }
    }
    for (std::size_t k = 0; k < len; ++k) {
      const double a = cr[k] * cr[k] + ci[k] * ci[k];
      norm += a;
      if (!used[k0 + k] && a > best) {
        best = a;
        at = k0 + k;
      }
    }
  }
  return {norm, at};
}

struct Cross {
  LowRankBlock block;  // its right factors in units of 1/unit
  bool overflowed;     // the sum S left the double range; block then incomplete
  bool range_out;      // a pivot's square had no finite reciprocal; block then incomplete
  int pivot_exponent;  // ilogb of the first pivot's larger part
  // In a judging run, the number of terms after which a candidate was first within
  // kEnough of the block or of its rows' self terms, or nothing was left; kNone if neither
  // happened (and always outside a judging run).
  std::size_t settled;
};

// Terms whose next candidate is this small against the block (or the self terms of its
// rows) keep the method's normwise bound.
constexpr double kEnough = 1e-7;

// Upper block K(x_i, y_j), x = values[lo, mid), y = values[mid, hi), by adaptive cross
// approximation: rows m = mid - lo, cols nr = hi - mid; kernel values times unit. A run
// that judges a block of `judged` terms ends as soon as it is settled by then.
QV_MULTIVERSION
Cross cross_approximate(const double* x, std::size_t m, const double* y, std::size_t nr,
                        const HodlrParams& p, double unit, std::size_t judged) {
  Cross out{{}, false, false, 0, kNone};
  // Only a judging run tracks when its terms became enough.
  const bool judging = judged != kNone;
  const auto settle = [&](std::size_t terms) {
    if (judging) out.settled = std::min(out.settled, terms);
  };
  // A residual of Frobenius norm F moves a row sum of this block or of its mirror by at
  // most F * sqrt(max(m, nr)): the self term 1/eta of that row on the scale of sqrt(S).
  const double self_scale = (unit / p.eta) / std::sqrt(static_cast<double>(std::max(m, nr)));
  LowRankBlock& b = out.block;
  b.u_re.reserve(p.max_rank * m);
  b.u_im.reserve(p.max_rank * m);
  b.v_re.reserve(p.max_rank * nr);
  b.v_im.reserve(p.max_rank * nr);
  std::vector<double> q_re(nr), q_im(nr), c_re(m), c_im(m);
  // Markers of the used rows and columns: only membership matters. A column is marked as
  // soon as it is chosen; a pass that then stops ends the approximation anyway.
  std::vector<char> used_col(nr, 0), used_row(m, 0);
  // The accepted terms' factors at the pivot column or row.
  QV_ASSERT(p.max_rank <= 64, "hodlr rank limit above 64");
  double sr[64] = {}, si[64] = {};
  double S = 0.0;
  std::size_t r = 0;

  // The first current row is that of i0 = m/2; i0 stays available as a row pivot.
  std::size_t jc = multiversioned(residual)(false, y, nr, x[m / 2], p, unit, sr, si, nullptr,
                                            nullptr, 0, used_col, q_re.data(), q_im.data())
                       .pivot;
  for (std::size_t pass = 0; pass < p.max_rank; ++pass) {
    if (judging && out.settled <= judged) break;
    if (jc == kNone) {
      settle(r);
      break;
    }
    // Sources equal to the pivot's give identical columns, whose residual is zero up to
    // rounding: as pivots they would stop the approximation early (a block of two distinct
    // values would keep one term) or let rounding noise become a term. So do sources a few
    // ulps from it (eigenvalues of a repeated level as an eigensolver returns them): the
    // columns differ by |dy| |K|^2 <= (|dy| / eta) |K|, which within tol * eta is below
    // the tolerance. They carry nothing new, so they count as used with it.
    const double tied = p.tol * p.eta;
    for (std::size_t j = jc; j < nr && y[j] - y[jc] <= tied; ++j) used_col[j] = 1;
    for (std::size_t j = jc; j > 0 && y[jc] - y[j - 1] <= tied; --j) used_col[j - 1] = 1;

    for (std::size_t t = 0; t < r; ++t) {
      sr[t] = b.v_re[t * nr + jc];
      si[t] = b.v_im[t * nr + jc];
    }
    const Residual col = multiversioned(residual)(true, x, m, y[jc], p, unit, sr, si,
                                                  b.u_re.data(), b.u_im.data(), r, used_row,
                                                  c_re.data(), c_im.data());
    const std::size_t ir = col.pivot;
    if (ir == kNone) {
      settle(r);
      break;
    }
    const double pr = c_re[ir];
    const double pim = c_im[ir];
    if (r == 0) out.pivot_exponent = std::ilogb(std::max(std::fabs(pr), std::fabs(pim)));
    const double P = pr * pr + pim * pim;
    if (P == 0.0) settle(r);
    if (P == 0.0 || !std::isfinite(P)) break;
    // A subnormal P (kernel values near 1e-154) has no finite reciprocal. The norms (sums
    // of squares) and S (of fourth powers) have long left the range by then, so the test
    // below could not stop the approximation: whether its terms suffice is judged where
    // they fit.
    const double g = 1.0 / P;
    if (!std::isfinite(g)) {
      out.range_out = true;
      break;
    }

    for (std::size_t t = 0; t < r; ++t) {
      sr[t] = b.u_re[t * m + ir];
      si[t] = b.u_im[t * m + ir];
    }
    const Residual row = multiversioned(residual)(false, y, nr, x[ir], p, unit, sr, si,
                                                  b.v_re.data(), b.v_im.data(), r, used_col,
                                                  q_re.data(), q_im.data());

    const double candidate = (std::sqrt(col.norm) * std::sqrt(row.norm)) / std::sqrt(P);
    if (judging && kEnough * (std::sqrt(S) + self_scale) >= candidate) settle(r);
    if (p.tol * std::sqrt(S) >= candidate) break;
    // S grows as the fourth power of the kernel values: from about 2^256 on it overflows,
    // and the stopping test would then end the approximation after this term.
    const double grown = S + g * (col.norm * row.norm);
    if (std::isinf(grown)) out.overflowed = true;

    const double a = pr * g;
    const double bb = g * (-pim);
    b.u_re.resize((r + 1) * m);
    b.u_im.resize((r + 1) * m);
    double* ur = &b.u_re[r * m];
    double* ui = &b.u_im[r * m];
    for (std::size_t i = 0; i < m; ++i) {
      ur[i] = a * c_re[i] - bb * c_im[i];
      ui[i] = bb * c_re[i] + a * c_im[i];
    }
    b.v_re.insert(b.v_re.end(), q_re.begin(), q_re.end());
    b.v_im.insert(b.v_im.end(), q_im.begin(), q_im.end());
    used_row[ir] = 1;
    S = grown;
    jc = row.pivot;
    ++r;
    if (out.overflowed) break;
  }
  return out;
}

// The power of two 2^-s that brings the block's spread and eta below 2^510, where no
// denominator can overflow; 0 where they are there already, or where eta^2 would then
// underflow.
int coordinate_shift(const double* x, const double* y, std::size_t nr, double eta) {
  const double spread = y[nr - 1] - x[0];
  const int e = std::isfinite(spread)
                    ? std::ilogb(spread)
                    : std::ilogb(std::max(std::fabs(x[0]), std::fabs(y[nr - 1]))) + 1;
  const int s = std::max(e, std::ilogb(eta)) - 509;
  return s > 0 && std::ilogb(eta) - s >= -511 ? s : 0;
}

// The upper block of the box's split. Where the plain approximation's norms leave the
// double range, it runs again with the kernel values in units of its first pivot, where
// every norm fits, and with the coordinates and eta scaled by a power of two where the
// block's far pairs would overflow their denominators (their kernel values are then not
// lost to zeros that no low rank fits); the right factors are brought back (a power of
// two, exact). A plain block that ran out of range only after its terms were enough
// stays as it is.
LowRankBlock upper_block(const double* x, std::size_t m, const double* y, std::size_t nr,
                         const HodlrParams& p) {
  Cross plain = multiversioned(cross_approximate)(x, m, y, nr, p, 1.0, kNone);
  if (!plain.overflowed && !plain.range_out) return std::move(plain.block);
  const std::size_t judged = plain.overflowed ? kNone : plain.block.u_re.size() / m;
  const int shift = coordinate_shift(x, y, nr, p.eta);
  std::vector<double> xs, ys;
  HodlrParams ps = p;
  if (shift > 0) {
    xs.resize(m);
    ys.resize(nr);
    for (std::size_t i = 0; i < m; ++i) xs[i] = std::ldexp(x[i], -shift);
    for (std::size_t j = 0; j < nr; ++j) ys[j] = std::ldexp(y[j], -shift);
    x = xs.data();
    y = ys.data();
    ps.eta = std::ldexp(p.eta, -shift);
    ps.eta_sq = ps.eta * ps.eta;
  }
  // Kernel values in the scaled coordinates are 2^shift times the plain ones.
  const int e = std::clamp(plain.pivot_exponent + shift, -1022, 1022);
  Cross rescaled =
      multiversioned(cross_approximate)(x, m, y, nr, ps, std::ldexp(1.0, -e), judged);
  if (judged != kNone && rescaled.settled <= judged) return std::move(plain.block);
  plain = {};
  for (std::vector<double>* f : {&rescaled.block.v_re, &rescaled.block.v_im})
    for (double& v : *f) v = std::ldexp(v, e - shift);
  return std::move(rescaled.block);
}

// out[offset + i] += sum_t u_t[i] * s_t, s_t = sum_j v_t[j]. With `mirrored` the block
// applied is the lower one, u'_t = -conj v_t and v'_t = conj u_t, read from the upper
// factors (rows and cols are then the lower block's).
QV_MULTIVERSION
void apply_low_rank(const LowRankBlock& block, std::size_t rows, std::size_t cols, bool mirrored,
                    Cplx* out) {
  const std::vector<double>& ur = mirrored ? block.v_re : block.u_re;
  const std::vector<double>& ui = mirrored ? block.v_im : block.u_im;
  const std::vector<double>& vr = mirrored ? block.u_re : block.v_re;
  const std::vector<double>& vi = mirrored ? block.u_im : block.v_im;
  const std::size_t r = ur.size() / std::max<std::size_t>(rows, 1);
  const double sign_u = mirrored ? -1.0 : 1.0;  // re(u') = -v_re
  const double sign_v = mirrored ? -1.0 : 1.0;  // im(v') = -u_im
  for (std::size_t t = 0; t < r; ++t) {
    double sr = 0.0;
    double si = 0.0;
    for (std::size_t j = 0; j < cols; ++j) {
      sr += vr[t * cols + j];
      si += sign_v * vi[t * cols + j];
    }
    const double* a = &ur[t * rows];
    const double* c = &ui[t * rows];
    for (std::size_t i = 0; i < rows; ++i) {
      const double are = sign_u * a[i];
      const double aim = c[i];
      out[i].re += are * sr - aim * si;
      out[i].im += si * are + sr * aim;
    }
  }
}

std::size_t split_index(std::span<const double> v, std::size_t lo, std::size_t hi) {
  const double mv = v[lo] + (v[hi - 1] - v[lo]) * 0.5;
  const auto first = v.begin() + static_cast<std::ptrdiff_t>(lo);
  const auto last = v.begin() + static_cast<std::ptrdiff_t>(hi);
  const auto k = static_cast<std::size_t>(std::upper_bound(first, last, mv) - first);
  return (k == 0 || k == hi - lo) ? (lo + hi) / 2 : lo + k;
}

// The two off-diagonal blocks of the box [lo, hi) split at mid; out is the box's segment.
void add_off_diagonal(std::span<const double> v, std::size_t lo, std::size_t mid, std::size_t hi,
                      const HodlrParams& p, Cplx* out) {
  const std::size_t m = mid - lo;
  const std::size_t nr = hi - mid;
  const LowRankBlock upper = upper_block(&v[lo], m, &v[mid], nr, p);
  multiversioned(apply_low_rank)(upper, m, nr, false, out);
  multiversioned(apply_low_rank)(upper, nr, m, true, out + m);
}

// A whole subtree on the calling thread, in the order of the recursive definition.
void evaluate_serial(std::span<const double> v, std::size_t lo, std::size_t hi,
                     const HodlrParams& p, Cplx* out) {
  struct Box {
    std::size_t lo, hi, mid;
    Cplx* out;
    int stage;  // 0: not split, 1: left child done next, 2: both children done next
  };
  std::vector<Box> stack{{lo, hi, 0, out, 0}};
  while (!stack.empty()) {
    Box& b = stack.back();
    if (b.stage == 0) {
      if (b.hi - b.lo <= p.leaf_size) {
        multiversioned(dense_leaf)(&v[b.lo], b.hi - b.lo, p.eta, p.eta_sq, b.out);
        stack.pop_back();
        continue;
      }
      b.mid = split_index(v, b.lo, b.hi);
      b.stage = 1;
      const Box left{b.lo, b.mid, 0, b.out, 0};
      stack.push_back(left);
    } else if (b.stage == 1) {
      b.stage = 2;
      const Box right{b.mid, b.hi, 0, b.out + (b.mid - b.lo), 0};
      stack.push_back(right);
    } else {
      const Box done = b;
      stack.pop_back();
      add_off_diagonal(v, done.lo, done.mid, done.hi, p, done.out);
    }
  }
}

void hodlr_join(std::span<const double> v, std::size_t lo, std::size_t mid, std::size_t hi,
                const HodlrParams& p, std::uint32_t budget, std::span<Cplx> out) {
  const std::size_t m = mid - lo;
  pool::fork_join([&] { hodlr_evaluate(v, lo, mid, p, budget - 1, out.first(m)); },
                  [&] { hodlr_evaluate(v, mid, hi, p, budget - 1, out.subspan(m)); });
}

}  // namespace

void hodlr_evaluate(std::span<const double> values, std::uint64_t lo, std::uint64_t hi,
                    const HodlrParams& params, std::uint32_t budget, std::span<Cplx> out) {
  QV_ASSERT(lo <= hi && hi <= values.size(), "hodlr box outside the values");
  QV_ASSERT(out.size() >= hi - lo, "hodlr output segment shorter than its box");
  if (hi == lo) return;
  if (budget == 0 || hi - lo <= params.leaf_size) {
    evaluate_serial(values, lo, hi, params, out.data());
    return;
  }
  const std::size_t mid = split_index(values, lo, hi);
  hodlr_join(values, lo, mid, hi, params, budget, out);
  add_off_diagonal(values, lo, mid, hi, params, out.data());
}

}  // namespace quorvalen::stieltjes
