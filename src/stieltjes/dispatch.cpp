// The Stieltjes dispatcher: picks the road of a method, its serial or parallel form,
// applies the one normalisation 1/p and returns the values in input order.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

#include "common/invariant.hpp"
#include "stieltjes/exact/blocked_autovec.hpp"
#include "stieltjes/exact/cacheblock.hpp"
#include "stieltjes/exact/cacheblock_kernels.hpp"
#include "stieltjes/trees/chebcode.hpp"
#include "stieltjes/grids/ewald.hpp"
#include "stieltjes/grids/fft_grid.hpp"
#include "stieltjes/trees/hodlr.hpp"
#include "stieltjes/stieltjes.hpp"
#include "stieltjes/trees/treecode.hpp"

namespace quorvalen::stieltjes {
namespace {

using M = StieltjesMethod;
using Values = std::span<const double>;

constexpr double kTreecodeTheta = 0.25;
constexpr std::size_t kInitialStack = 64;

struct Road {
  double eta;
  M method;
  std::optional<std::uint64_t> grid_size;
  std::optional<double> cutoff;
  std::uint64_t window_chunk;
  bool parallel;
  double inv_p;
};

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

std::vector<Cplx> collected(std::vector<Cplx> out, std::size_t p) {
  QV_ASSERT(out.size() == p, "parallel collection did not yield one result per value");
  return out;
}

std::vector<Cplx> grid_road(Values values, const Road& r) {
  FftGridParams params;
  params.grid_size = r.grid_size;
  params.pad_eta_factor = 1000.0;
  params.pad_range_factor = 0.75;
  params.stencil = 3;
  std::vector<Cplx> grid;
  {
    GridConvolution conv = convolve_on_grid(values, r.eta, params);
    grid = gather_from_grid(conv, values);
  }
  if (r.method == M::adaptive) {
    const double ratio = r.cutoff.value_or(10.0);
    SumPair w = sum_windowed(values, r.eta, false, r.window_chunk, ratio);
    const std::size_t n = std::min(grid.size(), w.im.size());
    grid.resize(n);
    for (std::size_t k = 0; k < n; ++k) grid[k].im = w.im[k];
    scale_in_place(grid, r.inv_p);
    return grid;
  }
  if (r.method == M::dst) {
    SumPair sums;
    sums.re.resize(grid.size());
    for (std::size_t k = 0; k < grid.size(); ++k) sums.re[k] = grid[k].re;
    grid = {};
    SumPair w = sum_windowed(values, r.eta, false, r.window_chunk, r.cutoff);
    sums.im = std::move(w.im);
    return combine_scaled(std::move(sums), r.inv_p);
  }
  scale_in_place(grid, r.inv_p);
  return grid;
}

std::vector<Cplx> treecode_road(Values values, const Road& r) {
  std::vector<double> copy;
  Values ascending = values;
  if (!is_ascending(values)) {
    copy = sorted_copy(values);
    ascending = copy;
  }
  const TaylorTree tree = treecode_build(ascending);
  std::vector<Cplx> out;
  if (r.parallel) {
    out = collected(par_treecode_evaluate(tree, values, r.eta, kTreecodeTheta), values.size());
  } else {
    out.reserve(values.size());
    std::vector<std::int32_t> stack;
    stack.reserve(kInitialStack);
    for (double x : values) out.push_back(treecode_evaluate(tree, x, r.eta, kTreecodeTheta, stack));
  }
  scale_in_place(out, r.inv_p);
  return out;
}

std::vector<Cplx> chebcode_road(Values values, const Road& r) {
  const ChebPreset preset = cheb_preset(r.method);
  std::vector<double> copy;
  Values ascending = values;
  if (!is_ascending(values)) {
    copy = sorted_copy(values);
    ascending = copy;
  }
  const ChebTree tree = chebcode_build(ascending, preset.nodes, preset.theta, preset.leaf_size);
  std::vector<Cplx> out;
  out.reserve(values.size());
  if (r.parallel) {
    for (std::vector<Cplx>& chunk : par_chebcode_evaluate(tree, values, r.eta))
      out.insert(out.end(), chunk.begin(), chunk.end());
    QV_ASSERT(out.size() == values.size(), "chebcode chunks did not cover every value");
  } else {
    std::vector<std::int32_t> stack;
    stack.reserve(kInitialStack);
    for (double x : values) out.push_back(chebcode_evaluate(tree, x, r.eta, stack));
  }
  scale_in_place(out, r.inv_p);
  return out;
}

std::vector<Cplx> hodlr_road(Values values, const Road& r) {
  const std::size_t p = values.size();
  const bool ascending_input = is_ascending(values);
  std::vector<double> copy;
  Values ascending = values;
  if (!ascending_input) {
    copy = sorted_copy(values);
    ascending = copy;
  }
  const HodlrParams params{256, r.eta, r.eta * r.eta, 1e-9, 32, false};
  std::vector<Cplx> out(p, Cplx{0.0, 0.0});
  hodlr_evaluate(ascending, 0, p, params, r.parallel ? 3u : 0u, out);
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
  scale_in_place(out, r.inv_p);
  return out;
}

std::vector<Cplx> run_road(Values values, const Road& r) {
  const std::size_t p = values.size();
  switch (r.method) {
    case M::naive:
    case M::autovec: {
      std::vector<Cplx> out =
          r.parallel ? collected(par_method_sum_at(values, values, r.eta, r.method, r.cutoff), p)
          : r.method == M::naive ? naive_sums(values, r.eta)
                                 : autovec_sums(values, r.eta);
      scale_in_place(out, r.inv_p);
      return out;
    }
    case M::blocked:
    case M::blocked_tiled:
      if (r.parallel) return combine_scaled(run_blocked(values, r.eta, r.cutoff, true), r.inv_p);
      if (r.cutoff) return combine_scaled(run_blocked(values, r.eta, r.cutoff, false), r.inv_p);
      if (p <= 64) return sum_blocked_small(values, r.eta, r.inv_p);
      return combine_scaled(sum_blocked_symmetric(values, r.eta), r.inv_p);
    case M::blocked_autovec:
      return combine_scaled(r.parallel ? par_autovec_sums(values, r.eta, r.cutoff)
                                       : blocked_autovec_sums(values, r.eta, r.window_chunk, r.cutoff),
                            r.inv_p);
    case M::blocked_windowed:
      return combine_scaled(r.parallel ? par_windowed_sums(values, r.eta, r.cutoff)
                                       : sum_windowed(values, r.eta, true, r.window_chunk, r.cutoff),
                            r.inv_p);
    case M::blocked_hybrid: {
      SumPair sums;
      sums.re = r.parallel ? par_exact_sums(values, r.eta).re
                           : sum_blocked_symmetric(values, r.eta).re;
      sums.im = sum_windowed(values, r.eta, true, r.window_chunk, r.cutoff).im;
      return combine_scaled(std::move(sums), r.inv_p);
    }
    case M::adaptive:
    case M::fft5:
    case M::fft3:
    case M::fft2:
    case M::dst:
      return grid_road(values, r);
    case M::treecode:
      return treecode_road(values, r);
    case M::chebcode:
    case M::chebcode_fast:
    case M::chebcode_xtreme:
    case M::chebcode_balanced:
      return chebcode_road(values, r);
    case M::ewald: {
      std::vector<Cplx> out = ewald_evaluate(values, r.eta, r.grid_size);
      scale_in_place(out, r.inv_p);
      return out;
    }
    case M::auto_:
      return combine_scaled(r.parallel ? par_exact_sums(values, r.eta)
                                       : sum_blocked_symmetric(values, r.eta),
                            r.inv_p);
    case M::hodlr:
      return hodlr_road(values, r);
    case M::speed_auto:
    case M::accuracy_auto:
      break;
  }
  broken_invariant("no road for method code " + std::to_string(code(r.method)), __FILE__, __LINE__);
}

// The tree and HODLR roads compute in plain double arithmetic, which overflows for some
// finite input: an eta whose square underflows (the self term's weight becomes infinite),
// values near the ends of the double range, or an eta whose square overflows (every weight
// becomes zero). Their non-finite elements - all elements in the last case - are
// re-evaluated exactly in the wide range; every other element keeps its bits.
bool tree_road(M method) {
  return method == M::treecode || method == M::hodlr ||
         (method >= M::chebcode && method <= M::chebcode_balanced);
}

void mend_overflow(Values values, double eta, M method, double inv_p, std::vector<Cplx>& out) {
  if (!tree_road(method)) return;  // the exact and grid kernels guard their own range
  const bool every_weight_lost = kernels::weights_overflow(eta);
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (!every_weight_lost && std::isfinite(out[k].re) && std::isfinite(out[k].im)) continue;
    const Cplx s = kernels::wide_sum_at(values[k], values.data(), 0, values.size(), eta);
    out[k] = Cplx{s.re * inv_p, s.im * inv_p};
  }
}

std::vector<Cplx> run_road_in_input_order(Values values, const Road& road) {
  const std::size_t p = values.size();
  if (!reads_values_as_ascending(road.method, road.cutoff) || is_ascending(values))
    return run_road(values, road);
  std::vector<std::size_t> order(p);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
  std::vector<double> ascending(p);
  for (std::size_t k = 0; k < p; ++k) ascending[k] = values[order[k]];
  const std::vector<Cplx> sorted_out = run_road(ascending, road);
  QV_ASSERT(sorted_out.size() == p, "road returned a result of the wrong length");
  std::vector<Cplx> out(p);
  for (std::size_t k = 0; k < p; ++k) out[order[k]] = sorted_out[k];
  return out;
}

}  // namespace

std::vector<Cplx> evaluate_stieltjes(std::span<const double> values, double eta,
                                     StieltjesMethod method,
                                     std::optional<std::uint64_t> grid_size,
                                     std::optional<double> cutoff, std::uint64_t window_chunk,
                                     ParallelMode parallel) {
  const std::size_t p = values.size();
  if (p == 0) return {};
  const bool par = parallel == ParallelMode::on;
  if (method == M::speed_auto || method == M::accuracy_auto) method = preset_method(method, p, par);
  const Road road{eta, method, grid_size, cutoff, window_chunk == 0 ? 1 : window_chunk, par,
                  1.0 / static_cast<double>(p)};
  std::vector<Cplx> out = run_road_in_input_order(values, road);
  QV_ASSERT(out.size() == p, "road returned a result of the wrong length");
  mend_overflow(values, eta, method, road.inv_p, out);
  return out;
}

}  // namespace quorvalen::stieltjes
