// Chebyshev treecode. A binary tree over the ascending sources, split at the value
// midpoint of each box; every box carries m proxy charges at the Chebyshev points (second
// kind) of its value range, interpolated from its points (leaves) or from its children's
// proxies (inner boxes) by the barycentric Lagrange formula. A query sums a leaf's points
// exactly and a far box's proxies instead of its points.
//
// Trees of strongly graded spectra are more than a thousand levels deep, so neither the
// build nor the walk recurses: boxes are created in pre-order from an explicit stack, and
// the proxies of the inner boxes are then filled from the last box back to the root (a
// child is always numbered after its parent).
#include "stieltjes/trees/chebcode.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "common/invariant.hpp"
#include "common/multiversion.hpp"
#include "common/pool.hpp"
#include "stieltjes/trees/tree_lanes.hpp"

namespace quorvalen::stieltjes {

ChebPreset cheb_preset(StieltjesMethod method) {
  switch (method) {
    case StieltjesMethod::chebcode: return {11, 0.5, 32};
    case StieltjesMethod::chebcode_fast: return {9, 0.5, 32};
    case StieltjesMethod::chebcode_xtreme: return {11, 0.25, 16};
    case StieltjesMethod::chebcode_balanced: return {11, 0.55, 32};
    default: break;
  }
  broken_invariant("no chebcode preset for this method", __FILE__, __LINE__);
}

namespace {

constexpr std::size_t kMaxNodes = 64;
constexpr std::size_t kChunk = 256;
constexpr std::size_t kInitialStack = 64;

using Scratch = std::array<double, kMaxNodes>;

// Chebyshev points t_k = cos(k*pi/(m-1)), descending from 1 to -1, and their barycentric
// weights 1/2, -1, 1, ..., +-1/2.
struct Interpolation {
  std::size_t m;
  Scratch t{};
  Scratch w{};

  explicit Interpolation(std::size_t nodes) : m(nodes) {
    const double denom = static_cast<double>(m - 1);
    for (std::size_t k = 0; k < m; ++k) {
      t[k] = std::cos(static_cast<double>(k) * std::numbers::pi / denom);
      w[k] = (k % 2 == 0) ? 1.0 : -1.0;
    }
    w[0] = 0.5;
    w[m - 1] = (m % 2 == 1) ? 0.5 : -0.5;
  }
};

// Index where the box [start, end) splits: after its points <= the value midpoint, or at
// the middle index when that leaves one side empty.
std::size_t split_index(const std::vector<double>& pts, std::size_t start, std::size_t end) {
  const double lo = pts[start];
  const double hw = (pts[end - 1] - lo) * 0.5;
  const double mid = lo + hw;
  const auto first = pts.begin() + static_cast<std::ptrdiff_t>(start);
  const auto last = pts.begin() + static_cast<std::ptrdiff_t>(end);
  const auto c = static_cast<std::size_t>(std::upper_bound(first, last, mid) - first);
  return (c == 0 || c == end - start) ? (start + end) / 2 : start + c;
}

// The number of boxes the build creates, so that it can reserve exactly.
std::size_t count_boxes(const std::vector<double>& pts, std::size_t leaf_size) {
  struct Range { std::size_t start, end; };
  std::vector<Range> stack{{0, pts.size()}};
  std::size_t boxes = 0;
  while (!stack.empty()) {
    const Range r = stack.back();
    stack.pop_back();
    ++boxes;
    if (r.end - r.start <= leaf_size) continue;
    const std::size_t split = split_index(pts, r.start, r.end);
    stack.push_back({split, r.end});
    stack.push_back({r.start, split});
  }
  return boxes;
}

// Spreads a charge W onto the box's proxy positions X: (1/s) * (W * a_k) with
// a_k = w_k/diff(k) and s = sum a_k, or all of W onto X_k when diff(k) is zero, diff(k)
// being the charge's position less X_k.
template <class Diff>
void interpolate_charge(Diff diff, double charge, const double* X, const Interpolation& ip,
                        Scratch& scratch) {
  std::array<double, kMaxNodes> a;
  double s = 0.0;
  for (std::size_t k = 0; k < ip.m; ++k) {
    const double d = diff(X[k]);
    if (d == 0.0) {
      scratch[k] += charge;
      return;
    }
    a[k] = ip.w[k] / d;
    s = s + a[k];
  }
  const double inv = 1.0 / s;
  bool finite = std::isfinite(s) && std::isfinite(inv);
  for (std::size_t k = 0; k < ip.m; ++k) {
    a[k] = inv * (charge * a[k]);
    finite = finite && std::isfinite(a[k]);
  }
  if (!finite) {
    // Only a box of subnormal width, or a charge a subnormal distance from a position,
    // overflows the formula; in that limit the whole charge belongs to the nearest
    // position.
    std::size_t nearest = 0;
    for (std::size_t k = 1; k < ip.m; ++k)
      if (std::abs(diff(X[k])) < std::abs(diff(X[nearest]))) nearest = k;
    scratch[nearest] += charge;
    return;
  }
  for (std::size_t k = 0; k < ip.m; ++k) scratch[k] += a[k];
}

// A charge at y: y - X_k.
QV_ALWAYS_INLINE void interpolate_charge(double y, double charge, const double* X,
                                         const Interpolation& ip, Scratch& scratch) {
  interpolate_charge([y](double x) { return y - x; }, charge, X, ip, scratch);
}

// The proxy positions centre + hw * t_k are rounded at the box's magnitude, and a far box
// is used from no nearer than max(eta, hw/theta): the interpolation then errs by up to about
// a twentieth of that rounding over that distance. Where the magnitude exceeds a limit
// times that distance, the box keeps its positions relative to its smallest point instead:
// their differences to the box's points and to queries near it are then exact. For the
// tightest preset (11 nodes, theta 1/4) the limit is 2^20, where the rounding could cost
// about 1e-11 of a term; a preset whose own interpolation error is larger tolerates more
// rounding, and its limit grows with the square root of that error (the rounding's cost
// grows up to about quadratically with the magnitude). A box whose centre overflows keeps
// the plain positions; the sums it makes non-finite are summed again in the wide range.
double interpolation_error(std::uint64_t m, double theta) {
  // The pole at hw/theta from the centre lies on the Bernstein ellipse of radius rho.
  const double z = 1.0 / theta;
  const double rho = z + std::sqrt(z * z - 1.0);
  return std::pow(rho, -static_cast<double>(m - 1));
}

double relative_limit(std::uint64_t m, double theta) {
  return 0x1p20 * std::sqrt(interpolation_error(m, theta) / interpolation_error(11, 0.25));
}

bool keeps_relative_positions(double lo, double hi, double hw, double centre, double theta,
                              double eta, double limit) {
  const double magnitude = std::max(std::fabs(lo), std::fabs(hi));
  return std::isfinite(centre) && magnitude > limit * std::max(eta, hw / theta);
}

std::int32_t box_number(std::size_t k) {
  QV_ASSERT(k <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()),
            "chebcode tree has more boxes than 32-bit numbers hold");
  return static_cast<std::int32_t>(k);
}

}  // namespace

ChebTree chebcode_build(std::span<const double> ascending, std::uint64_t m, double theta,
                        std::uint64_t leaf_size, double eta) {
  const std::size_t n = ascending.size();
  QV_ASSERT(n >= 1, "chebcode tree over an empty spectrum");
  QV_ASSERT(m >= 2 && m <= kMaxNodes, "chebcode needs 2 to 64 proxies per box");
  QV_ASSERT(theta > 0.0 && leaf_size >= 1, "chebcode needs theta > 0 and leaf_size >= 1");

  ChebTree t;
  t.points.assign(ascending.begin(), ascending.end());
  t.m = m;
  t.theta_sq = theta * theta;
  const Interpolation ip(m);

  const std::size_t boxes = count_boxes(t.points, leaf_size);
  t.lo.reserve(boxes);
  t.hi.reserve(boxes);
  t.start.reserve(boxes);
  t.end.reserve(boxes);
  t.half_width_sq.reserve(boxes);
  t.origin.reserve(boxes);
  t.proxy_pos.reserve(boxes * m);
  t.proxy_weight.reserve(boxes * m);
  t.left.reserve(boxes);
  t.right.reserve(boxes);

  struct Pending {
    std::size_t start, end;
    std::int32_t parent;
    bool is_right;
    bool relative;  // the parent keeps its positions relative to its origin
  };
  std::vector<Pending> stack{{0, n, -1, false, false}};
  Scratch scratch{};
  const double limit = relative_limit(m, theta);
  while (!stack.empty()) {
    const Pending b = stack.back();
    stack.pop_back();
    const std::size_t k = t.lo.size();
    const std::int32_t number = box_number(k);
    const double lo = t.points[b.start];
    const double hi = t.points[b.end - 1];
    const double hw = (hi - lo) * 0.5;
    t.lo.push_back(lo);
    t.hi.push_back(hi);
    t.start.push_back(b.start);
    t.end.push_back(b.end);
    t.half_width_sq.push_back(hw * hw);
    const double centre = (lo + hi) * 0.5;
    const bool relative =
        b.relative || keeps_relative_positions(lo, hi, hw, centre, theta, eta, limit);
    if (relative) {
      t.origin.push_back(lo);
      for (std::size_t j = 0; j < m; ++j) t.proxy_pos.push_back(hw + hw * ip.t[j]);
    } else {
      t.origin.push_back(0.0);
      for (std::size_t j = 0; j < m; ++j) t.proxy_pos.push_back(centre + hw * ip.t[j]);
    }
    t.proxy_weight.insert(t.proxy_weight.end(), m, 0.0);
    t.left.push_back(-1);
    t.right.push_back(-1);
    if (b.parent >= 0) (b.is_right ? t.right : t.left)[static_cast<std::size_t>(b.parent)] = number;

    if (b.end - b.start <= leaf_size) {
      scratch.fill(0.0);
      const double* X = &t.proxy_pos[k * m];
      const double o = t.origin[k];
      for (std::size_t i = b.start; i < b.end; ++i)
        interpolate_charge(t.points[i] - o, 1.0, X, ip, scratch);
      std::copy_n(scratch.begin(), m, t.proxy_weight.begin() + static_cast<std::ptrdiff_t>(k * m));
      continue;
    }
    const std::size_t split = split_index(t.points, b.start, b.end);
    stack.push_back({split, b.end, number, true, relative});
    stack.push_back({b.start, split, number, false, relative});
  }
  QV_ASSERT(t.lo.size() == boxes, "chebcode build created an unexpected number of boxes");

  // Transfer children's proxies to their parents, deepest numbers first.
  for (std::size_t k = boxes; k-- > 0;) {
    if (t.left[k] < 0) continue;
    scratch.fill(0.0);
    const double* X = &t.proxy_pos[k * m];
    for (const std::int32_t child : {t.left[k], t.right[k]}) {
      const auto c = static_cast<std::size_t>(child);
      // A child proxy at Y relative to the child's origin lies at (origin_c - origin_k) + Y
      // relative to the parent's; the origins' difference is exact, and is differenced with
      // the parent's positions before Y is added.
      const double shift = t.origin[c] - t.origin[k];
      const bool plain = t.origin[c] == 0.0 && t.origin[k] == 0.0;
      for (std::size_t j = 0; j < m; ++j) {
        const double W = t.proxy_weight[c * m + j];
        if (W == 0.0) continue;
        const double Y = t.proxy_pos[c * m + j];
        if (plain) {
          interpolate_charge(Y, W, X, ip, scratch);
        } else {
          interpolate_charge([shift, Y](double x) { return (shift - x) + Y; }, W, X, ip, scratch);
        }
      }
    }
    std::copy_n(scratch.begin(), m, t.proxy_weight.begin() + static_cast<std::ptrdiff_t>(k * m));
  }
  if (std::all_of(t.origin.begin(), t.origin.end(), [](double o) { return o == 0.0; }))
    std::vector<double>().swap(t.origin);
  return t;
}

namespace {

// The walk; with `Relative` the far boxes' positions are relative to their origins.
template <bool Relative>
QV_ALWAYS_INLINE Cplx chebcode_walk(const ChebTree& t, double x, double eta,
                                    std::vector<std::int32_t>& stack) {
  const double eta2 = eta * eta;
  const std::size_t m = t.m;
  double re = 0.0;
  double im = 0.0;
  stack.clear();
  stack.push_back(0);
  while (!stack.empty()) {
    const auto f = static_cast<std::size_t>(stack.back());
    stack.pop_back();
    Cplx c;
    if (t.left[f] < 0 && t.right[f] < 0) {
      const std::size_t s = t.start[f];
      c = lanes::leaf_sum(&t.points[s], t.end[f] - s, x, eta, eta2);
    } else {
      const double dist = std::max(std::max(t.lo[f] - x, x - t.hi[f]), 0.0);
      if (!(t.theta_sq * std::fma(dist, dist, eta2) > t.half_width_sq[f])) {
        if (t.right[f] >= 0) stack.push_back(t.right[f]);
        if (t.left[f] >= 0) stack.push_back(t.left[f]);
        continue;
      }
      const double from = Relative ? x - t.origin[f] : x;
      c = lanes::proxy_sum(&t.proxy_pos[f * m], &t.proxy_weight[f * m], m, from, eta, eta2);
    }
    re += c.re;
    im += c.im;
  }
  return {re, im};
}

}  // namespace

QV_MULTIVERSION
Cplx chebcode_evaluate(const ChebTree& t, double x, double eta, std::vector<std::int32_t>& stack) {
  QV_ASSERT(!t.lo.empty(), "chebcode evaluated without a tree");
  return t.origin.empty() ? chebcode_walk<false>(t, x, eta, stack)
                          : chebcode_walk<true>(t, x, eta, stack);
}

std::vector<std::vector<Cplx>> par_chebcode_evaluate(const ChebTree& t,
                                                     std::span<const double> queries,
                                                     double eta) {
  const std::size_t chunks = (queries.size() + kChunk - 1) / kChunk;
  std::vector<std::vector<Cplx>> out(chunks);
  pool::parallel_for(chunks, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      const std::size_t q0 = c * kChunk;
      const std::size_t q1 = std::min(q0 + kChunk, queries.size());
      std::vector<std::int32_t> stack;
      stack.reserve(kInitialStack);
      std::vector<Cplx> values;
      values.reserve(q1 - q0);
      for (std::size_t q = q0; q < q1; ++q)
        values.push_back(multiversioned(chebcode_evaluate)(t, queries[q], eta, stack));
      out[c] = std::move(values);
    }
  });
  return out;
}

}  // namespace quorvalen::stieltjes
