// Taylor treecode. Every node keeps the moments M_j = sum (l - centre)^j, j <= 6, of its
// points about their centroid; a node whose interval is short against the regularised
// distance sqrt(d^2 + eta^2) of the query from its centre is summed by the series
// sum_j M_j g^(j+1), g = 1/(d - i*eta), and every other node is opened. Leaves hold one
// point each, so the near field is exact.
//
// Trees of strongly graded spectra are more than a thousand levels deep, so neither the
// build nor the walk recurses: the build numbers the nodes in pre-order from an explicit
// stack and then combines the moments from the last node back to the root (a child is
// always numbered after its parent).
#include "stieltjes/trees/treecode.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "common/invariant.hpp"
#include "common/pool.hpp"

namespace quorvalen::stieltjes {
namespace {

constexpr std::uint64_t kOrder = 6;
constexpr std::size_t kTerms = kOrder + 1;
constexpr std::size_t kInitialStack = 64;

// Below this regularised squared distance the powers g^(j+1), up to g^7, could overflow
// (|g| = 1/sqrt(w)); such a node is opened instead of expanded. Only an eta below about
// 1e-43 ever meets it.
constexpr double kMinSeriesW = 1e-86;

// binom(i, j) at i*7 + j, zero above the diagonal.
struct Binomials {
  std::array<double, kTerms * kTerms> entry{};

  Binomials() {
    for (std::size_t i = 0; i < kTerms; ++i) {
      entry[i * kTerms] = 1.0;
      for (std::size_t j = 1; j <= i; ++j)
        entry[i * kTerms + j] = entry[(i - 1) * kTerms + j - 1] + entry[(i - 1) * kTerms + j];
    }
  }

  double at(std::size_t i, std::size_t j) const {
    const std::size_t k = i * kTerms + j;
    QV_ASSERT(k < entry.size(), "binomial table index out of range");
    return entry[k];
  }
};

// s^e by repeated squaring, s^0 = 1 (also for s = 0).
double integer_power(double s, std::size_t e) {
  double r = 1.0;
  while (true) {
    if (e & 1) r *= s;
    e /= 2;
    if (e == 0) break;
    s *= s;
  }
  return r;
}

std::int32_t node_number(std::size_t k) {
  QV_ASSERT(k <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()),
            "treecode has more nodes than 32-bit node numbers hold");
  return static_cast<std::int32_t>(k);
}

// Adds the moments of `child`, shifted to the centre of `node`.
void shift_moments(TaylorTree& t, std::size_t node, std::size_t child, const Binomials& binom) {
  const double s = t.centre[child] - t.centre[node];
  const double* mc = &t.moments[child * kTerms];
  double* mn = &t.moments[node * kTerms];
  for (std::size_t i = 0; i < kTerms; ++i) {
    double sum = 0.0;
    for (std::size_t j = 0; j <= i; ++j) sum += integer_power(s, i - j) * (mc[j] * binom.at(i, j));
    mn[i] += sum;
  }
}

// A rounded product that the compiler cannot fuse into the addition that uses it. GCC
// recognises the complex product below and emits fused vfmaddsub for it even under
// -ffp-contract=off when it may use FMA instructions.
inline double rounded(double v) {
  asm("" : "+x"(v));
  return v;
}

bool moments_finite(const TaylorTree& t, std::size_t node) {
  const double* m = &t.moments[node * kTerms];
  for (std::size_t j = 0; j < kTerms; ++j)
    if (!std::isfinite(m[j])) return false;
  return true;
}

// Whether the inner node o may be summed by its series at regularised squared distance w.
//
// A node whose points lie in its interval is expanded when theta*w exceeds the squared
// interval length (for theta = 1/4: the interval is shorter than half the distance
// r = sqrt(w)). When a split falls back to the middle index, though, the children keep
// the halves of the interval, and a child's points can lie outside its interval, which
// then says nothing about their spread: a node of the values k and k+1 can have an
// interval of length 1e-3, and a cluster of equal values one that halves with every level
// below it. Such a node is judged by its points instead, as if its interval were centred
// on its centroid and reached its farthest point. Either way its series must be finite.
bool expandable(const TaylorTree& t, std::size_t o, double w, double theta) {
  const double tw = theta * w;
  double len = t.hi[o] - t.lo[o];
  if (t.first[o] < t.lo[o] || t.last[o] > t.hi[o]) {
    const double c = t.centre[o];
    len = 2.0 * std::max(t.last[o] - c, c - t.first[o]);
  }
  return tw > len * len && w >= kMinSeriesW && moments_finite(t, o);
}

}  // namespace

TaylorTree treecode_build(std::span<const double> v) {
  const std::size_t p = v.size();
  QV_ASSERT(p >= 1, "treecode over an empty spectrum");
  const double pad = 0.1 * std::max(v[p - 1] - v[0], 1.0);

  TaylorTree t;
  t.order = kOrder;
  const std::size_t nodes = 2 * p;
  t.lo.reserve(nodes);
  t.hi.reserve(nodes);
  t.count.reserve(nodes);
  t.centre.reserve(nodes);
  t.moments.reserve(nodes * kTerms);
  t.left.reserve(nodes);
  t.right.reserve(nodes);
  t.first.reserve(nodes);
  t.last.reserve(nodes);
  const Binomials binom;

  // A node still to be created: its slice of values, its interval, and where its number
  // goes in the parent.
  struct Pending {
    std::size_t begin, end;
    double a, b;
    std::int32_t parent;
    bool is_right;
  };
  std::vector<Pending> stack;
  stack.reserve(kInitialStack);
  stack.push_back({0, p, v[0] - pad, v[p - 1] + pad, -1, false});
  while (!stack.empty()) {
    const Pending n = stack.back();
    stack.pop_back();
    const std::size_t k = t.lo.size();
    const std::int32_t number = node_number(k);
    t.lo.push_back(n.a);
    t.hi.push_back(n.b);
    t.count.push_back(0);
    t.centre.push_back(0.0);
    t.moments.insert(t.moments.end(), kTerms, 0.0);
    t.left.push_back(-1);
    t.right.push_back(-1);
    t.first.push_back(v[n.begin]);
    t.last.push_back(v[n.end - 1]);
    if (n.parent >= 0) (n.is_right ? t.right : t.left)[static_cast<std::size_t>(n.parent)] = number;

    const std::size_t size = n.end - n.begin;
    if (size == 1) {
      t.count[k] = 1;
      t.centre[k] = v[n.begin];
      t.moments[k * kTerms] = 1.0;
      continue;
    }
    const double mid = (n.a + n.b) * 0.5;
    const auto first = v.begin() + static_cast<std::ptrdiff_t>(n.begin);
    const auto last = v.begin() + static_cast<std::ptrdiff_t>(n.end);
    const auto c = static_cast<std::size_t>(std::upper_bound(first, last, mid) - first);
    const std::size_t split = (c == 0 || c == size) ? size / 2 : c;
    // Right pushed first so that the left subtree is numbered first.
    stack.push_back({n.begin + split, n.end, mid, n.b, number, true});
    stack.push_back({n.begin, n.begin + split, n.a, mid, number, false});
  }

  for (std::size_t k = t.lo.size(); k-- > 0;) {
    if (t.left[k] < 0) continue;  // a leaf; inner nodes have both children
    const auto l = static_cast<std::size_t>(t.left[k]);
    const auto r = static_cast<std::size_t>(t.right[k]);
    const std::uint64_t cl = t.count[l];
    const std::uint64_t cr = t.count[r];
    t.count[k] = cl + cr;
    // Equal points have their value as centroid: the weighted mean can round an ulp off
    // it, which far from zero is as wide as eta and would keep the node from ever being
    // expanded.
    t.centre[k] = t.first[k] == t.last[k]
                      ? t.first[k]
                      : (t.centre[l] * static_cast<double>(cl) +
                         t.centre[r] * static_cast<double>(cr)) /
                            static_cast<double>(t.count[k]);
    shift_moments(t, k, l, binom);
    shift_moments(t, k, r, binom);
  }
  return t;
}

Cplx treecode_evaluate(const TaylorTree& t, double x, double eta, double theta,
                       std::vector<std::int32_t>& stack) {
  QV_ASSERT(!t.lo.empty(), "treecode evaluated without a tree");
  const double eta2 = eta * eta;
  double re = 0.0;
  double im = 0.0;
  stack.clear();
  stack.push_back(0);
  while (!stack.empty()) {
    const auto o = static_cast<std::size_t>(stack.back());
    stack.pop_back();
    if (t.count[o] == 0) continue;
    const double d = x - t.centre[o];
    const double w = eta2 + d * d;
    const bool leaf = t.left[o] < 0 && t.right[o] < 0;
    const double* m = &t.moments[o * kTerms];
    if (leaf) {
      // One point: M = (1, 0, ..., 0), so the series is the single term g. The higher
      // powers of g would add nothing but could overflow for a tiny eta.
      const double inv = 1.0 / w;
      re += m[0] * (d * inv);
      im += m[0] * (eta * inv);
      continue;
    }
    if (expandable(t, o, w, theta)) {
      const double inv = 1.0 / w;
      const double gr = d * inv;
      const double gi = eta * inv;
      double pr = gr;
      double pi = gi;
      for (std::size_t j = 0; j < kTerms; ++j) {
        re += m[j] * pr;
        im += m[j] * pi;
        const double nr = rounded(pr * gr) - rounded(pi * gi);
        const double ni = rounded(pr * gi) + rounded(pi * gr);
        pr = nr;
        pi = ni;
      }
      continue;
    }
    if (t.right[o] >= 0) stack.push_back(t.right[o]);
    if (t.left[o] >= 0) stack.push_back(t.left[o]);
  }
  return {re, im};
}

std::vector<Cplx> par_treecode_evaluate(const TaylorTree& t, std::span<const double> queries,
                                        double eta, double theta) {
  std::vector<Cplx> out(queries.size(), Cplx{0.0, 0.0});
  pool::parallel_for(queries.size(), 1, [&](std::size_t begin, std::size_t end) {
    // One stack per piece of the range: every query clears it, so the values are those
    // of a fresh stack per query.
    std::vector<std::int32_t> stack;
    stack.reserve(kInitialStack);
    for (std::size_t q = begin; q < end; ++q) out[q] = treecode_evaluate(t, queries[q], eta, theta, stack);
  });
  return out;
}

}  // namespace quorvalen::stieltjes
