// Invariants of the exact kernels that the Python interface cannot reach: the per-query
// kernels at query points other than the sources (the bulk deconvolution's use), the
// loop groupings that must not change a value, and the kernels' own edge cases.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "check.hpp"
#include "stieltjes/exact/blocked_autovec.hpp"
#include "stieltjes/exact/cacheblock.hpp"
#include "stieltjes/stieltjes.hpp"

namespace {

using namespace quorvalen;
using namespace quorvalen::stieltjes;

using testing::sorted_uniform;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (!same_bits(a[k], b[k])) return false;
  return true;
}

bool same(const SumPair& a, const SumPair& b) { return same(a.re, b.re) && same(a.im, b.im); }

bool same(const std::vector<Cplx>& a, const std::vector<Cplx>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (!same_bits(a[k].re, b[k].re) || !same_bits(a[k].im, b[k].im)) return false;
  return true;
}

// Ascending plain sums of d*w and of w over [lo, hi), im = eta * sum of w.
Cplx plain_sum(double x, const std::vector<double>& s, std::size_t lo, std::size_t hi,
               double eta, bool fused) {
  double sr = 0.0, sw = 0.0, si = 0.0;
  for (std::size_t j = lo; j < hi; ++j) {
    const double d = x - s[j];
    const double w = fused ? 1.0 / std::fma(d, d, eta * eta) : 1.0 / (d * d + eta * eta);
    sr = sr + d * w;
    sw = sw + w;
    si = si + eta * w;
  }
  return Cplx{sr, fused ? eta * sw : si};
}

Cplx fma_sum(double x, const std::vector<double>& s, std::size_t lo, std::size_t hi, double eta) {
  double re = 0.0, im = 0.0;
  for (std::size_t j = lo; j < hi; ++j) {
    const double d = x - s[j];
    const double w = 1.0 / std::fma(d, d, eta * eta);
    re = std::fma(w, d, re);
    im = std::fma(eta, w, im);
  }
  return Cplx{re, im};
}

void per_query_kernels_at_other_points() {
  const std::vector<double> sources = sorted_uniform(301, 1, 0.0, 4.0);
  std::vector<double> queries = sorted_uniform(77, 2, -0.5, 4.5);
  queries.push_back(sources[10]);  // a query on a source
  std::reverse(queries.begin(), queries.end());  // any query order
  const double eta = 0.03, cutoff = 5.0, h = eta * cutoff;
  const auto all = par_exact_sum_at(queries, sources, eta, std::nullopt);
  const auto win = par_exact_sum_at(queries, sources, eta, cutoff);
  const auto wfma = par_windowed_sum_at(queries, sources, eta, cutoff);
  const auto naive = par_method_sum_at(queries, sources, eta, StieltjesMethod::naive, cutoff);
  bool ok = all.size() == queries.size() && win.size() == queries.size();
  for (std::size_t k = 0; ok && k < queries.size(); ++k) {
    const double x = queries[k];
    const Window w = window_search(sources, x - h, x + h);
    const Cplx e_all = plain_sum(x, sources, 0, sources.size(), eta, true);
    const Cplx e_win = plain_sum(x, sources, w.lo, w.hi, eta, true);
    const Cplx e_fma = fma_sum(x, sources, w.lo, w.hi, eta);
    const Cplx e_naive = plain_sum(x, sources, 0, sources.size(), eta, false);
    ok = same_bits(all[k].re, e_all.re) && same_bits(all[k].im, e_all.im) &&
         same_bits(win[k].re, e_win.re) && same_bits(win[k].im, e_win.im) &&
         same_bits(wfma[k].re, e_fma.re) && same_bits(wfma[k].im, e_fma.im) &&
         same_bits(naive[k].re, e_naive.re) && same_bits(naive[k].im, e_naive.im);
  }
  CHECK(ok);
  CHECK(same(par_autovec_sum_at(queries, sources, eta, cutoff), win));
  CHECK(same(par_autovec_sum_at(queries, sources, eta, std::nullopt), all));

  // The method switch: 0 unfused, 1 and 7..21 fused over all sources (the cut-off
  // ignored), 2..6 windowed when a cut-off is given.
  for (std::size_t code = 0; code < kMethodCount; ++code) {
    const auto m = static_cast<StieltjesMethod>(code);
    const auto with = par_method_sum_at(queries, sources, eta, m, cutoff);
    const auto without = par_method_sum_at(queries, sources, eta, m, std::nullopt);
    const bool windowed = code >= 2 && code <= 6;
    CHECK(same(with, code == 0 ? naive : windowed ? win : all));
    CHECK(same(without, code == 0 ? naive : all));
    // one work item of it, on the calling thread
    bool items = true;
    for (std::size_t k = 0; k < queries.size(); ++k) {
      const Cplx c = method_sum_at(queries[k], sources, eta, m, cutoff);
      items = items && same_bits(c.re, with[k].re) && same_bits(c.im, with[k].im);
    }
    CHECK(items);
  }
}

void per_query_edge_cases() {
  const std::vector<double> sources = {1.0, 2.0, 3.0};
  const std::vector<double> none;
  CHECK(par_exact_sum_at(none, sources, 0.1, std::nullopt).empty());
  for (const auto& r :
       {par_exact_sum_at(sources, none, 0.1, std::nullopt),
        par_windowed_sum_at(sources, none, 0.1, 2.0),
        par_method_sum_at(sources, none, 0.1, StieltjesMethod::naive, std::nullopt)}) {
    CHECK(r.size() == 3);
    for (const Cplx& c : r) CHECK(c.re == 0.0 && c.im == 0.0);
  }
  // farther than h from every source: nothing in the window
  const std::vector<double> far = {10.0};
  for (const auto& r :
       {par_exact_sum_at(far, sources, 0.1, 3.0), par_windowed_sum_at(far, sources, 0.1, 3.0)})
    CHECK(r.size() == 1 && r[0].re == 0.0 && r[0].im == 0.0);
  // a single source equal to the query: im = eta * (1/eta2)
  const double eta = 0.1;
  const std::vector<double> one = {2.5};
  const double expect = eta * (1.0 / (eta * eta));
  for (const auto& r :
       {par_exact_sum_at(one, one, eta, std::nullopt), par_exact_sum_at(one, one, eta, 1.0),
        par_windowed_sum_at(one, one, eta, 1.0),
        par_method_sum_at(one, one, eta, StieltjesMethod::naive, std::nullopt)})
    CHECK(r.size() == 1 && r[0].re == 0.0 && same_bits(r[0].im, expect));
}

void groupings_do_not_change_values() {
  const std::vector<double> v = sorted_uniform(333, 3, 0.0, 2.0);
  const double eta = 0.01, cutoff = 7.0;
  const SumPair ref = sum_windowed(v, eta, false, 1, cutoff);
  const SumPair ref_autovec = blocked_autovec_sums(v, eta, 64, cutoff);
  for (std::uint64_t chunk : {1u, 2u, 3u, 5u, 64u, 1000u}) {
    CHECK(same(sum_windowed(v, eta, true, chunk, cutoff), ref));
    CHECK(same(blocked_autovec_sums(v, eta, chunk, cutoff), ref_autovec));
    CHECK(same(blocked_autovec_sums(v, eta, chunk, std::nullopt),
               blocked_autovec_sums(v, eta, 64, std::nullopt)));
  }
  // without a cut-off the windowed kernel is the symmetric one
  CHECK(same(sum_windowed(v, eta, true, 3, std::nullopt), sum_blocked_symmetric(v, eta)));
  // and without a cut-off the parallel windowed and autovec collectors are par_exact_sums
  CHECK(same(par_windowed_sums(v, eta, std::nullopt), par_exact_sums(v, eta)));
  CHECK(same(par_autovec_sums(v, eta, std::nullopt), par_exact_sums(v, eta)));
}

// The tiled rows take every source in ascending order through fma: so does the serial
// scatter when one window holds every value, for every size (tile and chunk edges).
void tiled_sums_for_every_size() {
  for (std::size_t p : {1u, 2u, 3u, 4u, 5u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 257u, 1000u, 2047u,
                        4099u, 6001u}) {
    const std::vector<double> v = sorted_uniform(p, static_cast<std::uint32_t>(p), -1.0, 1.0);
    CHECK(same(par_tiled_sums(v, 0.02), sum_windowed(v, 0.02, false, 64, 1e300)));
  }
}

void small_and_combine() {
  const std::vector<double> v = sorted_uniform(64, 4, 0.0, 1.0);
  const double inv = 1.0 / 64.0;
  CHECK(same(sum_blocked_small(v, 0.05, inv), combine_scaled(sum_blocked_symmetric(v, 0.05), inv)));
  SumPair uneven{{1.0, 2.0, 3.0}, {4.0, 5.0}};
  const auto c = combine_scaled(std::move(uneven), 0.5);
  CHECK(c.size() == 2 && c[0].re == 0.5 && c[0].im == 2.0 && c[1].re == 1.0 && c[1].im == 2.5);
  CHECK(uneven.re.empty() && uneven.im.empty());  // consumed
}

void dispatcher_empty_input() {
  for (std::size_t code = 0; code < kMethodCount; ++code) {
    for (const ParallelMode mode : {ParallelMode::off, ParallelMode::on, ParallelMode::unspecified})
      CHECK(evaluate_stieltjes({}, 0.1, stieltjes_config(static_cast<StieltjesMethod>(code), mode))
                .empty());
  }
}

}  // namespace

int main() {
  per_query_kernels_at_other_points();
  per_query_edge_cases();
  groupings_do_not_change_values();
  tiled_sums_for_every_size();
  small_and_combine();
  dispatcher_empty_input();
  return TEST_EXIT_CODE();
}
