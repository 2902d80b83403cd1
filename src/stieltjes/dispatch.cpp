// The Stieltjes dispatcher, both of its entries: at the spectrum's own values
// (evaluate_stieltjes: the road of a method, its serial or parallel form, the one
// normalisation 1/p, the values in input order) and at query points off the spectrum
// (evaluate_stieltjes_at: unnormalised sums in query order). The grid settings, the
// Chebyshev loop and the tree roads' overflow repair serve both.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>

#include "common/invariant.hpp"
#include "common/pool.hpp"
#include "stieltjes/exact/blocked_autovec.hpp"
#include "stieltjes/exact/cacheblock.hpp"
#include "stieltjes/exact/cacheblock_kernels.hpp"
#include "stieltjes/grids/ewald.hpp"
#include "stieltjes/grids/fft_grid.hpp"
#include "stieltjes/grids/fftplan.hpp"
#include "stieltjes/detail/units.hpp"
#include "stieltjes/stieltjes.hpp"
#include "stieltjes/trees/chebcode.hpp"
#include "stieltjes/trees/hodlr.hpp"
#include "stieltjes/trees/treecode.hpp"

namespace quorvalen::stieltjes {
namespace {

using M = StieltjesMethod;
using Values = std::span<const double>;
using kernels::QueryKind;

constexpr double kTreecodeTheta = 0.25;
constexpr std::size_t kInitialStack = 64;

bool on(const StieltjesConfig& config) { return config.parallel == ParallelMode::on; }

void scale_in_place(std::vector<Cplx>& out, double inv_p) {
  for (Cplx& v : out) {
    v.re = v.re * inv_p;
    v.im = v.im * inv_p;
  }
}

bool is_ascending(Values v) {
  for (std::size_t i = 1; i < v.size(); ++i)
    if (!(v[i] >= v[i - 1])) return false;
  return true;
}

std::vector<double> sorted_copy(Values v) {
  std::vector<double> copy(v.begin(), v.end());
  std::sort(copy.begin(), copy.end());
  return copy;
}

// Roads whose kernels take the values as ascending without testing them: every road that
// reads a cut-off window, the grid roads and Ewald. Given another order they run on a
// sorted copy and the results go back to input order, so every road returns the
// transform of the spectrum itself.
bool reads_values_as_ascending(M method, const std::optional<double>& cutoff) {
  switch (method) {
    case M::blocked:
    case M::blocked_tiled:
    case M::blocked_autovec:
    case M::blocked_windowed:
    case M::blocked_hybrid:
      return cutoff.has_value();
    case M::adaptive:
    case M::fft5:
    case M::fft3:
    case M::fft2:
    case M::ewald:
    case M::dst:
      return true;
    default:
      return false;
  }
}

std::vector<Cplx> collected(std::vector<Cplx> out, std::size_t n, const char* broken) {
  QV_ASSERT(out.size() == n, broken);
  return out;
}

constexpr const char* kOneResultPerValue =
    "parallel collection did not yield one result per value";

FftGridParams grid_params(const StieltjesConfig& cfg) {
  FftGridParams params;
  params.grid_size = cfg.grid_size;
  params.pad_eta_factor = 1000.0;
  params.pad_range_factor = 0.75;
  params.stencil = 3;
  return params;
}

// The FFT grid convolution of the ascending sources, read at the queries: unnormalised
// sums in query order. Always on the calling thread: the FFTs go through its own planner.
std::vector<Cplx> grid_sums(Values ascending, Values queries, double eta,
                            const StieltjesConfig& cfg) {
  const GridConvolution conv = convolve_on_grid(ascending, eta, grid_params(cfg));
  return gather_from_grid(conv, queries);
}

// The grid roads' accuracy rests on two conditions, both decided from the spectrum's ends
// and the grid's size alone, so calls that meet them keep the grid's bits:
//
// - The step resolves eta. The spreading and gathering err on each source's term by about
//   (h/eta)^8 of its own imaginary part, so the error relative to |S| is set by h/eta
//   whatever the spectrum's shape: 4e-4 at h = eta/4. The grid is capped at 2^20 points,
//   so a spread beyond about 1e5 eta (an outlier, other units) makes h coarser than that.
// - The Lorentzian's periodic images stay below a thousandth of |s| at a point. They are
//   positive and invisible on dense spectra, but at a lone value in a wide gap the
//   point's own sum is small and they can dominate it.
//
// Where the step is too coarse the call is evaluated by the Chebyshev treecode. Points
// whose images could exceed the tolerance, and points off the grid, are summed exactly,
// unless there are so many that the treecode is the cheaper road.
constexpr double kImageTolerance = 1e-3;
constexpr std::size_t kMostExactPoints = 256;

bool step_resolves_eta(const GridPlan& plan) { return plan.spacing <= 0.25 * plan.eta; }

// Re-sums exactly, in place, the unnormalised grid sums at the queries whose images'
// bound exceeds kImageTolerance * |s|, and at the queries the grid does not cover, which
// would read its end samples (the deconvolution pads a tied bulk by 0.2, the grid by
// 1000 eta). At the spectrum's own values (`own_values`), which lie at least 1000 eta
// inside the grid, the self term gives |s| >= 1/eta, so when the bound at the widest
// distance is below kImageTolerance / eta no point needs the test. False, with nothing
// changed, when more than kMostExactPoints points would need it.
bool resum_image_points(Values ascending, Values queries, double eta, const GridPlan& plan,
                        bool own_values, std::vector<Cplx>& sums) {
  const int k = plan.k;
  const double a = scaled(ascending.front(), k);
  const double b = scaled(ascending.back(), k);
  const double n = static_cast<double>(ascending.size());
  const double widest = n * lorentzian_images_bound(b - a, plan.length, plan.eta);
  if (own_values && widest * plan.eta <= kImageTolerance) return true;
  std::vector<std::size_t> flagged;
  for (std::size_t q = 0; q < queries.size(); ++q) {
    const double re = scaled(sums[q].re, -k);
    const double im = scaled(sums[q].im, -k);
    const double allowed = kImageTolerance * std::sqrt(re * re + im * im);
    const double x = scaled(queries[q], k);
    const double d = std::max(std::fabs(x - a), std::fabs(x - b));
    if (gathers_inside(plan, queries[q])) {
      if (d <= b - a && widest <= allowed) continue;
      if (n * lorentzian_images_bound(d, plan.length, plan.eta) <= allowed) continue;
    }
    if (flagged.size() == kMostExactPoints) return false;
    flagged.push_back(q);
  }
  if (flagged.empty()) return true;
  std::vector<double> points(flagged.size());
  for (std::size_t j = 0; j < flagged.size(); ++j) points[j] = queries[flagged[j]];
  std::vector<Cplx> exact(flagged.size());
  kernels::query_sums(QueryKind::fused, points.data(), points.size(), ascending.data(),
                      ascending.size(), eta, 0.0, exact.data());
  for (std::size_t j = 0; j < flagged.size(); ++j) sums[flagged[j]] = exact[j];
  return true;
}

// The Chebyshev treecode of a chebcode method over the ascending sources, evaluated at
// the queries: unnormalised sums in query order.
std::vector<Cplx> chebcode_sums(Values ascending, Values queries, double eta,
                                const StieltjesConfig& cfg) {
  const ChebPreset preset = cheb_preset(cfg.method);
  const ChebTree tree =
      chebcode_build(ascending, preset.nodes, preset.theta, preset.leaf_size, eta);
  std::vector<Cplx> out;
  out.reserve(queries.size());
  if (on(cfg)) {
    for (std::vector<Cplx>& chunk : par_chebcode_evaluate(tree, queries, eta)) {
      out.insert(out.end(), chunk.begin(), chunk.end());
      std::vector<Cplx>().swap(chunk);
    }
  } else {
    std::vector<std::int32_t> stack;
    stack.reserve(kInitialStack);
    for (const double x : queries) out.push_back(chebcode_evaluate(tree, x, eta, stack));
  }
  return out;
}

// The Chebyshev proxies lie up to a few roundings outside their box.
constexpr double kProxyPad = 1.0 + 0x1p-50;

bool finite(const Cplx& v) { return std::isfinite(v.re) && std::isfinite(v.im); }

// The exponents each tree road's plain arithmetic holds (units::Range): the pair weights of
// the Chebyshev proxies up to squares near 2^1000; the Taylor series' seventh powers of
// 1/sqrt(d^2 + eta^2) and sixth moments, which underflow and overflow beyond about 2^145
// (below 2^-143 a node is opened instead, which is slow only for many values that close);
// the fourth powers of HODLR's kernel values in its cross approximation, whose norms
// underflow beyond about 2^270 (its blocks mend the small side themselves). Every eta down
// to the floor leaves room for many self weights 1/eta^2 to be summed.
constexpr units::Range kChebcodeRange{-480, 500, -500};
constexpr units::Range kTreecodeRange{-140, 140, -500};
constexpr units::Range kHodlrRange{-480, 250, -500};

units::Range tree_range(M method) {
  if (method == M::treecode) return kTreecodeRange;
  if (method == M::hodlr) return kHodlrRange;
  return kChebcodeRange;
}

// A dropped pair term has a denominator beyond the largest double, so its modulus is below
// 2^-512; a Chebyshev proxy carries at most a few times its box's count. Below this many
// times an element's own modulus, the dropped terms of all sources cannot show in it.
constexpr double kDroppedPerSource = 0x1p-508;
constexpr double kNegligible = 0x1p-64;

// The tree and HODLR roads compute in plain double arithmetic, which in the units they run
// in (in_road_units) can fail only where a spread is too wide against eta for any one
// power of two: an eta whose square underflows there (the self term's weight becomes
// infinite), or a source so far from a point that the pair's denominator overflows and its
// term is dropped while the sum stays finite. The elements to sum again: those that are
// not finite, and those that may have dropped a term and whose modulus does not dwarf what
// all sources together could have dropped. `out` holds the sums in the units of `sources`,
// `queries` and `eta`, multiplied by `scale`.
std::vector<std::size_t> tree_sums_to_mend(Values sources, Values queries, double eta,
                                           double scale, const std::vector<Cplx>& out) {
  const kernels::Reach reach =
      kernels::reach_of(sources.data(), sources.size(), eta, 0.0, kProxyPad);
  const double dropped = static_cast<double>(sources.size()) * kDroppedPerSource * scale;
  std::vector<std::size_t> redo;
  for (std::size_t k = 0; k < out.size(); ++k) {
    const Cplx& v = out[k];
    if (finite(v) && (!kernels::loses_terms(reach, queries[k]) ||
                      dropped <= kNegligible * std::max(std::fabs(v.re), std::fabs(v.im))))
      continue;
    redo.push_back(k);
  }
  return redo;
}

// A tree road in the units of its range: the sources, the points and eta are divided by
// the power of two units::exponent picks (none for a spectrum that lies in the range, which
// so keeps its bits), `run` computes the road's sums there, and the results are multiplied
// back. The elements tree_sums_to_mend names are summed instead exactly in the wide range,
// in the caller's units, and multiplied by `scale` there (on the pool when `parallel`).
// Every other element keeps the road's bits.
template <class Run>
std::vector<Cplx> in_road_units(Values sources, Values queries, double eta, units::Range range,
                                double scale, bool parallel, Run run) {
  const bool at_sources = queries.data() == sources.data() && queries.size() == sources.size();
  const int k = units::exponent(sources, at_sources ? Values{} : queries, eta, range);
  std::vector<Cplx> out;
  std::vector<std::size_t> redo;
  if (k == 0) {
    out = run(sources, queries, eta);
    redo = tree_sums_to_mend(sources, queries, eta, scale, out);
  } else {
    const std::vector<double> s = units::divided(sources, k);
    std::vector<double> q;
    if (!at_sources) q = units::divided(queries, k);
    const Values points = at_sources ? Values(s) : Values(q);
    const double e = std::ldexp(eta, -k);
    out = run(Values(s), points, e);
    redo = tree_sums_to_mend(s, points, e, scale, out);
    for (Cplx& v : out) v = Cplx{std::ldexp(v.re, -k), std::ldexp(v.im, -k)};
  }
  auto wide = [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) {
      const std::size_t i = redo[j];
      const Cplx v = kernels::wide_sum_at(queries[i], sources.data(), 0, sources.size(), eta);
      out[i] = Cplx{v.re * scale, v.im * scale};
    }
  };
  if (parallel) {
    pool::parallel_for(redo.size(), 1, wide);
  } else {
    wide(0, redo.size());
  }
  return out;
}

std::vector<Cplx> chebcode_road(Values values, double eta, const StieltjesConfig& cfg,
                                double inv_p) {
  std::vector<double> copy;
  Values ascending = values;
  if (!is_ascending(values)) {
    copy = sorted_copy(values);
    ascending = copy;
  }
  std::vector<Cplx> out = chebcode_sums(ascending, values, eta, cfg);
  QV_ASSERT(out.size() == values.size(), "chebcode chunks did not cover every value");
  scale_in_place(out, inv_p);
  return out;
}

// The Chebyshev treecode with the given preset in place of a grid road at the ascending
// values, mended as every tree road is and multiplied by `scale`: the bits of that
// preset's own call.
std::vector<Cplx> chebcode_instead(Values ascending, double eta, const StieltjesConfig& cfg,
                                   M preset, double scale) {
  StieltjesConfig tree_cfg = cfg;
  tree_cfg.method = preset;
  return in_road_units(ascending, ascending, eta, kChebcodeRange, scale, on(cfg),
                       [&](Values s, Values, double e) {
                         return chebcode_road(s, e, tree_cfg, scale);
                       });
}

// The grid roads at the ascending values. Where the step cannot resolve eta, "adaptive"
// takes its real part from "chebcode" and "dst" from "chebcode_xtreme" (the tighter bound
// its real part states); their imaginary parts are windowed or exact sums and stay.
std::vector<Cplx> grid_road(Values values, double eta, const StieltjesConfig& cfg,
                            double inv_p) {
  const GridPlan plan = plan_grid(values, eta, grid_params(cfg));
  const bool resolves = step_resolves_eta(plan);
  if (cfg.method == M::adaptive) {
    std::vector<Cplx> grid = resolves ? grid_sums(values, values, eta, cfg)
                                      : chebcode_instead(values, eta, cfg, M::chebcode, 1.0);
    const double ratio = cfg.cutoff.value_or(10.0);
    SumPair w = sum_windowed(values, eta, false, cfg.window_chunk, ratio);
    const std::size_t n = std::min(grid.size(), w.im.size());
    grid.resize(n);
    for (std::size_t k = 0; k < n; ++k) grid[k].im = w.im[k];
    scale_in_place(grid, inv_p);
    return grid;
  }
  if (cfg.method == M::dst) {
    std::vector<Cplx> grid = resolves ? grid_sums(values, values, eta, cfg)
                                      : chebcode_instead(values, eta, cfg, M::chebcode_xtreme, 1.0);
    SumPair sums;
    sums.re.resize(grid.size());
    for (std::size_t k = 0; k < grid.size(); ++k) sums.re[k] = grid[k].re;
    grid = {};
    SumPair w = sum_windowed(values, eta, false, cfg.window_chunk, cfg.cutoff);
    sums.im = std::move(w.im);
    return combine_scaled(std::move(sums), inv_p);
  }
  if (!resolves) return chebcode_instead(values, eta, cfg, M::chebcode, inv_p);
  std::vector<Cplx> grid = grid_sums(values, values, eta, cfg);
  if (!resum_image_points(values, values, eta, plan, true, grid))
    return chebcode_instead(values, eta, cfg, M::chebcode, inv_p);
  scale_in_place(grid, inv_p);
  return grid;
}

std::vector<Cplx> treecode_road(Values values, double eta, const StieltjesConfig& cfg,
                                double inv_p) {
  std::vector<double> copy;
  Values ascending = values;
  if (!is_ascending(values)) {
    copy = sorted_copy(values);
    ascending = copy;
  }
  const TaylorTree tree = treecode_build(ascending);
  std::vector<Cplx> out;
  if (on(cfg)) {
    out = collected(par_treecode_evaluate(tree, values, eta, kTreecodeTheta), values.size(),
                    kOneResultPerValue);
  } else {
    out.reserve(values.size());
    std::vector<std::int32_t> stack;
    stack.reserve(kInitialStack);
    for (double x : values) out.push_back(treecode_evaluate(tree, x, eta, kTreecodeTheta, stack));
  }
  scale_in_place(out, inv_p);
  return out;
}

std::vector<Cplx> hodlr_road(Values values, double eta, const StieltjesConfig& cfg,
                             double inv_p) {
  const std::size_t p = values.size();
  const bool ascending_input = is_ascending(values);
  std::vector<double> copy;
  Values ascending = values;
  if (!ascending_input) {
    copy = sorted_copy(values);
    ascending = copy;
  }
  const HodlrParams params{256, eta, eta * eta, 1e-9, 32, false};
  std::vector<Cplx> out(p, Cplx{0.0, 0.0});
  hodlr_evaluate(ascending, 0, p, params, on(cfg) ? 3u : 0u, out);
  if (!ascending_input) {
    QV_ASSERT(p < (std::uint64_t{1} << 32), "hodlr order restore needs p below 2^32");
    std::vector<std::uint32_t> idx(p);
    std::iota(idx.begin(), idx.end(), std::uint32_t{0});
    std::sort(idx.begin(), idx.end(),
              [&](std::uint32_t a, std::uint32_t b) { return values[a] < values[b]; });
    std::vector<Cplx> restored(p, Cplx{0.0, 0.0});
    for (std::size_t k = 0; k < p; ++k) restored[idx[k]] = out[k];
    out = std::move(restored);
  }
  scale_in_place(out, inv_p);
  return out;
}

std::vector<Cplx> run_road(Values values, double eta, const StieltjesConfig& cfg,
                           double inv_p) {
  const std::size_t p = values.size();
  switch (cfg.method) {
    case M::naive:
    case M::autovec: {
      std::vector<Cplx> out =
          on(cfg) ? collected(par_method_sum_at(values, values, eta, cfg.method, cfg.cutoff), p,
                              kOneResultPerValue)
          : cfg.method == M::naive ? naive_sums(values, eta)
                                   : autovec_sums(values, eta);
      scale_in_place(out, inv_p);
      return out;
    }
    case M::blocked:
    case M::blocked_tiled:
      if (on(cfg)) return combine_scaled(run_blocked(values, eta, cfg.cutoff, true), inv_p);
      if (cfg.cutoff) return combine_scaled(run_blocked(values, eta, cfg.cutoff, false), inv_p);
      if (p <= 64) return sum_blocked_small(values, eta, inv_p);
      return combine_scaled(sum_blocked_symmetric(values, eta), inv_p);
    case M::blocked_autovec:
      return combine_scaled(
          on(cfg) ? par_autovec_sums(values, eta, cfg.cutoff)
                  : blocked_autovec_sums(values, eta, cfg.window_chunk, cfg.cutoff),
          inv_p);
    case M::blocked_windowed:
      return combine_scaled(
          on(cfg) ? par_windowed_sums(values, eta, cfg.cutoff)
                  : sum_windowed(values, eta, true, cfg.window_chunk, cfg.cutoff),
          inv_p);
    case M::blocked_hybrid: {
      SumPair sums;
      sums.re = on(cfg) ? par_exact_sums(values, eta).re : sum_blocked_symmetric(values, eta).re;
      sums.im = sum_windowed(values, eta, true, cfg.window_chunk, cfg.cutoff).im;
      return combine_scaled(std::move(sums), inv_p);
    }
    case M::adaptive:
    case M::fft5:
    case M::fft3:
    case M::fft2:
    case M::dst:
      return grid_road(values, eta, cfg, inv_p);
    case M::treecode:
      return treecode_road(values, eta, cfg, inv_p);
    case M::chebcode:
    case M::chebcode_fast:
    case M::chebcode_xtreme:
    case M::chebcode_balanced:
      return chebcode_road(values, eta, cfg, inv_p);
    case M::ewald: {
      // A far-part grid that would be capped cannot keep alpha * h <= 1/2.
      if (!cfg.grid_size && ewald_grid_capped(values.front(), values.back(), eta, p))
        return chebcode_instead(values, eta, cfg, M::chebcode_fast, inv_p);
      std::vector<Cplx> out = ewald_evaluate(values, eta, cfg.grid_size);
      scale_in_place(out, inv_p);
      return out;
    }
    case M::auto_:
      return combine_scaled(
          on(cfg) ? par_exact_sums(values, eta) : sum_blocked_symmetric(values, eta), inv_p);
    case M::hodlr:
      return hodlr_road(values, eta, cfg, inv_p);
    case M::speed_auto:
    case M::accuracy_auto:
      break;
  }
  broken_invariant("no road for method code " + std::to_string(code(cfg.method)), __FILE__,
                   __LINE__);
}

bool tree_road(M method) {
  return method == M::treecode || method == M::hodlr ||
         (method >= M::chebcode && method <= M::chebcode_balanced);
}

std::vector<Cplx> run_road_in_input_order(Values values, double eta,
                                          const StieltjesConfig& cfg, double inv_p) {
  const std::size_t p = values.size();
  if (!reads_values_as_ascending(cfg.method, cfg.cutoff) || is_ascending(values))
    return run_road(values, eta, cfg, inv_p);
  std::vector<std::size_t> order(p);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
  std::vector<double> ascending(p);
  for (std::size_t k = 0; k < p; ++k) ascending[k] = values[order[k]];
  const std::vector<Cplx> sorted_out = run_road(ascending, eta, cfg, inv_p);
  QV_ASSERT(sorted_out.size() == p, "road returned a result of the wrong length");
  std::vector<Cplx> out(p);
  for (std::size_t k = 0; k < p; ++k) out[order[k]] = sorted_out[k];
  return out;
}

// Off the spectrum. The per-point form of a method: the plain-arithmetic sums for "naive",
// the window for "blocked_autovec" with a cut-off, the fused all-values sums for every
// other method.
QueryKind per_point_kind(M method, const std::optional<double>& cutoff) {
  if (method == M::naive) return QueryKind::naive;
  if (method == M::blocked_autovec && cutoff) return QueryKind::window_plain;
  return QueryKind::fused;
}

constexpr const char* kOnePairPerQuery = "bulk sums did not yield one pair per grid point";

std::vector<Cplx> per_point_path(Values sources, Values queries, double eta,
                                 const StieltjesConfig& cfg) {
  if (on(cfg))
    return collected(par_method_sum_at(queries, sources, eta, cfg.method, cfg.cutoff),
                     queries.size(), kOnePairPerQuery);
  // The serial form runs the lane groups of the per-query loops over all queries: each
  // query's sum is the one method_sum_at forms for it alone.
  const QueryKind kind = per_point_kind(cfg.method, cfg.cutoff);
  const double h = kind == QueryKind::window_plain ? eta * *cfg.cutoff : 0.0;
  std::vector<Cplx> out(queries.size());
  kernels::query_sums(kind, queries.data(), queries.size(), sources.data(), sources.size(), eta,
                      h, out.data());
  return out;
}

std::vector<Cplx> blocked_path(Values sources, Values queries, double eta,
                               const StieltjesConfig& cfg) {
  if (on(cfg))
    return collected(par_exact_sum_at(queries, sources, eta, cfg.cutoff), queries.size(),
                     kOnePairPerQuery);
  return collected(sum_blocked_grid(sources, queries, eta, cfg.cutoff), queries.size(),
                   kOnePairPerQuery);
}

std::vector<Cplx> chebyshev_path(Values sources, Values queries, double eta,
                                 const StieltjesConfig& cfg) {
  return in_road_units(sources, queries, eta, kChebcodeRange, 1.0, on(cfg),
                       [&](Values s, Values q, double e) {
                         std::vector<Cplx> out = chebcode_sums(s, q, e, cfg);
                         QV_ASSERT(out.size() == q.size(),
                                   "chebcode chunks did not cover every grid point");
                         return out;
                       });
}

// The grid under the same two conditions as at the values; otherwise the Chebyshev path
// with the "chebcode" preset.
std::vector<Cplx> grid_path(Values sources, Values queries, double eta,
                            const StieltjesConfig& cfg) {
  const GridPlan plan = plan_grid(sources, eta, grid_params(cfg));
  if (step_resolves_eta(plan)) {
    std::vector<Cplx> out =
        collected(grid_sums(sources, queries, eta, cfg), queries.size(), kOnePairPerQuery);
    if (resum_image_points(sources, queries, eta, plan, false, out)) return out;
  }
  StieltjesConfig tree_cfg = cfg;
  tree_cfg.method = M::chebcode;
  return chebyshev_path(sources, queries, eta, tree_cfg);
}

// The sources of each part of a method's sums at a point, as its road takes them: every
// value, or the cut-off window as that road's kernel forms it. At the values the serial
// windowed sums scatter from each source and the parallel ones window each point; off the
// spectrum the serial blocked grid kernel tests the distance.
struct PartRules {
  kernels::WideRule re;
  kernels::WideRule im;
};

PartRules part_rules(const StieltjesConfig& cfg, double eta, bool at_values) {
  using kernels::WideWindow;
  const kernels::WideRule every;
  const auto window = [&](WideWindow w, double ratio) {
    return kernels::WideRule{w, eta * ratio};
  };
  const WideWindow serial = at_values ? WideWindow::around_source : WideWindow::within;
  const WideWindow by_mode = on(cfg) ? WideWindow::around_point : serial;
  const std::optional<double>& cut = cfg.cutoff;
  switch (cfg.method) {
    case M::blocked:
    case M::blocked_tiled:
    case M::blocked_windowed:
      if (cut) return {window(by_mode, *cut), window(by_mode, *cut)};
      return {every, every};
    case M::blocked_autovec: {
      if (!cut) return {every, every};
      const kernels::WideRule around = window(WideWindow::around_point, *cut);
      return {around, around};
    }
    case M::blocked_hybrid:
      if (!cut) return {every, every};
      if (!at_values) return {window(by_mode, *cut), window(by_mode, *cut)};
      return {every, window(WideWindow::around_source, *cut)};
    case M::adaptive:
      if (!at_values) return {every, every};
      return {every, window(WideWindow::around_source, cut.value_or(10.0))};
    case M::dst:
      if (!at_values || !cut) return {every, every};
      return {every, window(WideWindow::around_source, *cut)};
    default:
      return {every, every};
  }
}

// The sums at x over the ascending sources, as the resolved method forms them, multiplied
// by `scale` in the wide range and rounded once.
Cplx wide_scaled_sums(Values ascending, double x, double eta, const StieltjesConfig& cfg,
                      bool at_values, double scale) {
  const PartRules rules = part_rules(cfg, eta, at_values);
  const Cplx re = kernels::wide_scaled_sum_at(x, ascending, eta, rules.re, scale);
  if (rules.im.window == rules.re.window && rules.im.h == rules.re.h) return re;
  return Cplx{re.re, kernels::wide_scaled_sum_at(x, ascending, eta, rules.im, scale).im};
}

// A part of the normalised transform that is not finite lost its value to a rounding of
// the unnormalised sum beyond the double range, although the transform itself fits
// (count/(p*eta) for tied values with a tiny eta). It is summed again in the wide range,
// normalised there and rounded once; every finite part keeps its bits.
void mend_overflowed(Values values, double eta, const StieltjesConfig& cfg, double inv_p,
                     std::vector<Cplx>& out) {
  std::vector<std::size_t> lost;
  for (std::size_t k = 0; k < out.size(); ++k)
    if (!finite(out[k])) lost.push_back(k);
  if (lost.empty()) return;
  std::vector<double> copy;
  Values ascending = values;
  if (!is_ascending(values)) {
    copy = sorted_copy(values);
    ascending = copy;
  }
  auto mend = [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) {
      Cplx& v = out[lost[j]];
      const Cplx w = wide_scaled_sums(ascending, values[lost[j]], eta, cfg, true, inv_p);
      if (!std::isfinite(v.re)) v.re = w.re;
      if (!std::isfinite(v.im)) v.im = w.im;
    }
  };
  if (on(cfg)) {
    pool::parallel_for(lost.size(), 1, mend);
  } else {
    mend(0, lost.size());
  }
}

}  // namespace

std::vector<Cplx> evaluate_stieltjes(std::span<const double> values, double eta,
                                     const StieltjesConfig& config) {
  const std::size_t p = values.size();
  if (p == 0) return {};
  const StieltjesConfig cfg = resolve_stieltjes_config(config, p);
  const double inv_p = 1.0 / static_cast<double>(p);
  // The exact and grid kernels guard their own range; the tree roads run in the units of
  // theirs and are mended there.
  std::vector<Cplx> out =
      tree_road(cfg.method)
          ? in_road_units(values, values, eta, tree_range(cfg.method), inv_p, on(cfg),
                          [&](Values v, Values, double e) { return run_road(v, e, cfg, inv_p); })
          : run_road_in_input_order(values, eta, cfg, inv_p);
  QV_ASSERT(out.size() == p, "road returned a result of the wrong length");
  mend_overflowed(values, eta, cfg, inv_p, out);
  return out;
}

Cplx scaled_sum_at(std::span<const double> sources, double x, double eta,
                   const StieltjesConfig& config, double scale) {
  return wide_scaled_sums(sources, x, eta, resolve_stieltjes_config(config, sources.size()),
                          false, scale);
}

// The tree and HODLR methods have no form off the spectrum here, and "auto" is the exact
// road: they take the per-point exact sums.
std::vector<Cplx> evaluate_stieltjes_at(std::span<const double> sources,
                                        std::span<const double> queries, double eta,
                                        const StieltjesConfig& config) {
  QV_ASSERT(!sources.empty(), "bulk sums of an empty bulk");
  const StieltjesConfig cfg = resolve_stieltjes_config(config, sources.size());
  switch (cfg.method) {
    case M::blocked:
    case M::blocked_tiled:
    case M::blocked_windowed:
    case M::blocked_hybrid:
      return blocked_path(sources, queries, eta, cfg);
    case M::naive:
    case M::autovec:
    case M::blocked_autovec:
    case M::adaptive:
    case M::treecode:
    case M::ewald:
    case M::dst:
    case M::auto_:
    case M::hodlr:
      return per_point_path(sources, queries, eta, cfg);
    case M::fft5:
    case M::fft3:
    case M::fft2:
      return grid_path(sources, queries, eta, cfg);
    case M::chebcode:
    case M::chebcode_fast:
    case M::chebcode_xtreme:
    case M::chebcode_balanced:
      return chebyshev_path(sources, queries, eta, cfg);
    case M::speed_auto:
    case M::accuracy_auto:
      break;
  }
  broken_invariant("bulk sums with the unresolved method code " + std::to_string(code(cfg.method)),
                   __FILE__, __LINE__);
}

}  // namespace quorvalen::stieltjes
