// What the Python interface cannot see of the tree methods: the Chebyshev tree evaluated
// at query points other than its sources (the deconvolution's grid), including the far
// test at a positive distance; the chunks of its parallel form; and the structure of the
// Chebyshev and Taylor trees (pre-order numbering, index ranges, charges, moments),
// also for a graded spectrum whose trees are more than a thousand levels deep.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "check.hpp"
#include "common/cplx.hpp"
#include "stieltjes/trees/chebcode.hpp"
#include "stieltjes/trees/treecode.hpp"

namespace {

using namespace quorvalen;
using namespace quorvalen::stieltjes;

using testing::sorted_uniform;

std::vector<double> graded(std::size_t n) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[n - 1 - i] = std::exp(-static_cast<double>(i) / 10.0);
  return v;
}

// sum over sources of 1/(x - l - i*eta), accumulated in long double.
Cplx exact_at(double x, const std::vector<double>& sources, double eta) {
  long double re = 0, im = 0;
  for (double l : sources) {
    const long double d = static_cast<long double>(x) - l;
    const long double w = 1.0L / (d * d + static_cast<long double>(eta) * eta);
    re += d * w;
    im += eta * w;
  }
  return {static_cast<double>(re), static_cast<double>(im)};
}

double rel_err(Cplx a, Cplx b) {
  return std::hypot(a.re - b.re, a.im - b.im) / std::hypot(b.re, b.im);
}

bool same_bits(Cplx a, Cplx b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

const StieltjesMethod kPresets[] = {StieltjesMethod::chebcode, StieltjesMethod::chebcode_fast,
                                    StieltjesMethod::chebcode_xtreme,
                                    StieltjesMethod::chebcode_balanced};

// The same bounds as the Python accuracy tests (see test_stieltjes_trees.py).
double bound(StieltjesMethod m) {
  switch (m) {
    case StieltjesMethod::chebcode: return 2e-8;
    case StieltjesMethod::chebcode_fast: return 5e-7;
    case StieltjesMethod::chebcode_xtreme: return 1e-10;
    default: return 5e-8;
  }
}

ChebTree build(const std::vector<double>& v, StieltjesMethod m) {
  const ChebPreset p = cheb_preset(m);
  return chebcode_build(v, p.nodes, p.theta, p.leaf_size);
}

void queries_off_the_sources() {
  const std::vector<double> sources = sorted_uniform(3000, 11, 0.0, 4.0);
  std::vector<double> queries;
  for (int k = 0; k <= 1300; ++k) queries.push_back(-1.0 + 6.0 * k / 1300.0);  // beyond both ends
  for (std::size_t k = 0; k < sources.size(); k += 37) queries.push_back(sources[k]);
  queries.push_back(std::nextafter(sources.front(), -1.0));
  queries.push_back(std::nextafter(sources.back(), 5.0));
  for (const StieltjesMethod m : kPresets) {
    const ChebTree tree = build(sources, m);
    for (const double eta : {0.002, 0.05}) {
      std::vector<std::int32_t> stack;
      std::vector<Cplx> serial;
      double worst = 0.0;
      for (const double x : queries) {
        serial.push_back(chebcode_evaluate(tree, x, eta, stack));
        worst = std::max(worst, rel_err(serial.back(), exact_at(x, sources, eta)));
      }
      CHECK(worst <= bound(m));

      const std::vector<std::vector<Cplx>> chunks = par_chebcode_evaluate(tree, queries, eta);
      CHECK(chunks.size() == (queries.size() + 255) / 256);
      std::size_t k = 0;
      bool identical = true;
      for (std::size_t c = 0; c < chunks.size(); ++c) {
        CHECK(chunks[c].size() == (c + 1 < chunks.size() ? 256 : queries.size() - 256 * c));
        for (const Cplx& v : chunks[c]) identical = identical && same_bits(v, serial[k++]);
      }
      CHECK(k == queries.size());
      CHECK(identical);
    }
  }
}

void single_source() {
  const std::vector<double> one{0.75};
  const ChebTree tree = chebcode_build(one, 9, 0.5, 32);
  CHECK(tree.lo.size() == 1);
  std::vector<std::int32_t> stack;
  for (const double x : {0.75, -3.0, 0.7500001, 1e6}) {
    const double eta = 0.01;
    const double d = x - 0.75;
    const double w = 1.0 / (eta * eta + d * d);
    const Cplx got = chebcode_evaluate(tree, x, eta, stack);
    CHECK(got.re == d * w && got.im == eta * w);
  }
}

// 33 values on [0, 10]: a root of half-width 5 over two leaves. The query 16 lies 6 beyond
// the root; with eta = 8, theta^2 * (6^2 + 8^2) = 0.25 * 100 equals the squared half-width,
// so the root is not far and the leaves are summed exactly; a larger eta takes the proxies.
void far_test_beyond_the_range() {
  std::vector<double> v;
  for (int k = 0; k <= 32; ++k) v.push_back(10.0 * k / 32.0);
  const ChebTree tree = chebcode_build(v, 9, 0.5, 32);
  CHECK(tree.lo.size() == 3 && tree.half_width_sq[0] == 25.0);
  std::vector<std::int32_t> stack;
  const double x = 16.0;
  const Cplx at = chebcode_evaluate(tree, x, 8.0, stack);
  CHECK(rel_err(at, exact_at(x, v, 8.0)) <= 1e-15);
  const double above = std::nextafter(8.0, 9.0);
  const double err = rel_err(chebcode_evaluate(tree, x, above, stack), exact_at(x, v, above));
  CHECK(err > 1e-13 && err <= 1e-4);
}

// Pre-order numbering, split index ranges, leaf sizes and charges that sum to the counts.
void chebyshev_tree_structure(const std::vector<double>& v, StieltjesMethod m) {
  const ChebPreset p = cheb_preset(m);
  const ChebTree t = chebcode_build(v, p.nodes, p.theta, p.leaf_size);
  const std::size_t nodes = t.lo.size();
  CHECK(nodes <= 2 * v.size() - 1);
  CHECK(t.start[0] == 0 && t.end[0] == v.size());
  CHECK(t.proxy_pos.size() == nodes * p.nodes && t.proxy_weight.size() == nodes * p.nodes);
  bool ok = true;
  double worst_charge = 0.0;
  for (std::size_t k = 0; k < nodes; ++k) {
    const std::size_t count = t.end[k] - t.start[k];
    ok = ok && count >= 1 && t.lo[k] == t.points[t.start[k]] && t.hi[k] == t.points[t.end[k] - 1];
    if (t.left[k] < 0) {
      ok = ok && t.right[k] < 0 && count <= p.leaf_size;
    } else {
      const auto l = static_cast<std::size_t>(t.left[k]);
      const auto r = static_cast<std::size_t>(t.right[k]);
      ok = ok && count > p.leaf_size && l == k + 1 && r > l && r < nodes;
      ok = ok && t.start[l] == t.start[k] && t.end[l] == t.start[r] && t.end[r] == t.end[k];
    }
    double charge = 0.0;
    for (std::size_t j = 0; j < p.nodes; ++j) charge += t.proxy_weight[k * p.nodes + j];
    ok = ok && std::isfinite(charge);
    worst_charge = std::max(worst_charge, std::abs(charge - static_cast<double>(count)) / count);
  }
  CHECK(ok);
  CHECK(worst_charge <= 1e-9);
}

// Pre-order numbering, one point per leaf, counts, point ranges and the moments of the
// root.
void taylor_tree_structure(const std::vector<double>& v) {
  const TaylorTree t = treecode_build(v);
  const std::size_t nodes = t.lo.size();
  CHECK(nodes == 2 * v.size() - 1);
  CHECK(t.moments.size() == nodes * 7);
  bool ok = true;
  std::size_t leaves = 0;
  for (std::size_t k = 0; k < nodes; ++k) {
    const double* mk = &t.moments[k * 7];
    if (t.left[k] < 0) {
      ++leaves;
      ok = ok && t.right[k] < 0 && t.count[k] == 1 && mk[0] == 1.0;
      ok = ok && t.first[k] == t.centre[k] && t.last[k] == t.centre[k];
      for (int j = 1; j < 7; ++j) ok = ok && mk[j] == 0.0;
    } else {
      const auto l = static_cast<std::size_t>(t.left[k]);
      const auto r = static_cast<std::size_t>(t.right[k]);
      ok = ok && l == k + 1 && r > l && t.count[k] == t.count[l] + t.count[r];
      ok = ok && mk[0] == static_cast<double>(t.count[k]);
      ok = ok && t.lo[l] == t.lo[k] && t.hi[r] == t.hi[k] && t.hi[l] == t.lo[r];
      ok = ok && t.first[k] == t.first[l] && t.last[l] <= t.first[r] && t.last[k] == t.last[r];
    }
  }
  CHECK(ok);
  CHECK(leaves == v.size());
  // M_2 of the root is the sum of squared deviations from the mean
  long double mean = 0, dev2 = 0;
  for (double x : v) mean += x;
  mean /= v.size();
  for (double x : v) dev2 += (x - mean) * (x - mean);
  CHECK(std::abs(t.moments[2] - static_cast<double>(dev2)) <= 1e-9 * static_cast<double>(dev2));
  CHECK(std::abs(t.moments[1]) <= 1e-9 * std::sqrt(static_cast<double>(dev2) * v.size()));
}

}  // namespace

int main() {
  queries_off_the_sources();
  single_source();
  far_test_beyond_the_range();
  const std::vector<double> uniform = sorted_uniform(5000, 5, -2.0, 3.0);
  const std::vector<double> deep = graded(20000);
  for (const StieltjesMethod m : kPresets) {
    chebyshev_tree_structure(uniform, m);
    chebyshev_tree_structure(deep, m);
  }
  taylor_tree_structure(uniform);
  taylor_tree_structure(deep);
  return TEST_EXIT_CODE();
}
