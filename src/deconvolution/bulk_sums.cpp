// The Stieltjes sums of the bulk at the grid points: the unnormalised pair
//   s_re(x) = sum_l (x - l) / ((x - l)^2 + eta^2),   s_im(x) = eta * sum_l 1 / ((x - l)^2 + eta^2)
// by one of four paths chosen by the resolved method: the blocked grid kernel, the
// per-point exact sums, the FFT grid convolution or the Chebyshev treecode. The tree and
// HODLR methods of the engine have no form at off-source points here and take the
// per-point exact sums.
#include <cmath>
#include <string>

#include "common/invariant.hpp"
#include "deconvolution/deconvolution.hpp"
#include "stieltjes/exact/cacheblock.hpp"
#include "stieltjes/exact/cacheblock_kernels.hpp"
#include "stieltjes/trees/chebcode.hpp"
#include "stieltjes/grids/fft_grid.hpp"

namespace quorvalen::deconvolution {
namespace {

using stieltjes::ParallelMode;
using M = stieltjes::StieltjesMethod;
using Points = std::span<const double>;
using stieltjes::kernels::QueryKind;

constexpr std::size_t kInitialStack = 64;

std::vector<Cplx> collected(std::vector<Cplx> out, std::size_t n) {
  QV_ASSERT(out.size() == n, "bulk sums did not yield one pair per grid point");
  return out;
}

// The per-point form of a method: the plain-arithmetic sums for "naive", the window for
// "blocked_autovec" with a cut-off, the fused all-values sums for every other method.
QueryKind per_point_kind(M method, const std::optional<double>& cutoff) {
  if (method == M::naive) return QueryKind::naive;
  if (method == M::blocked_autovec && cutoff) return QueryKind::window_plain;
  return QueryKind::fused;
}

std::vector<Cplx> per_point_path(Points bulk, Points grid, double eta,
                                 const StieltjesConfig& resolved) {
  if (resolved.parallel == ParallelMode::on)
    return collected(
        stieltjes::par_method_sum_at(grid, bulk, eta, resolved.method, resolved.cutoff),
        grid.size());
  // The serial form runs the lane groups of the per-query loops over the whole grid: each
  // point's sum is the one method_sum_at forms for it alone.
  const QueryKind kind = per_point_kind(resolved.method, resolved.cutoff);
  const double h = kind == QueryKind::window_plain ? eta * *resolved.cutoff : 0.0;
  std::vector<Cplx> out(grid.size());
  stieltjes::kernels::query_sums(kind, grid.data(), grid.size(), bulk.data(), bulk.size(), eta,
                                 h, out.data());
  return out;
}

std::vector<Cplx> blocked_path(Points bulk, Points grid, double eta,
                               const StieltjesConfig& resolved) {
  if (resolved.parallel == ParallelMode::on)
    return collected(stieltjes::par_exact_sum_at(grid, bulk, eta, resolved.cutoff), grid.size());
  return collected(stieltjes::sum_blocked_grid(bulk, grid, eta, resolved.cutoff), grid.size());
}

// Always on the calling thread: the FFTs go through its own planner.
std::vector<Cplx> fft_path(Points bulk, Points grid, double eta, const StieltjesConfig& resolved) {
  stieltjes::FftGridParams params;
  params.grid_size = resolved.grid_size;
  params.pad_eta_factor = 1000.0;
  params.pad_range_factor = 0.75;
  params.stencil = 3;
  std::vector<Cplx> out;
  {
    const stieltjes::GridConvolution conv = stieltjes::convolve_on_grid(bulk, eta, params);
    out = stieltjes::gather_from_grid(conv, grid);
  }
  return collected(std::move(out), grid.size());
}

// The tree's sums are plain double arithmetic, which overflows for some finite input (an
// eta whose square underflows or overflows, values near the ends of the double range):
// such points are re-evaluated exactly in the wide range, every point when eta*eta
// overflows; every other point keeps its bits.
void mend_tree_sums(Points bulk, Points grid, double eta, std::vector<Cplx>& out) {
  const bool every_weight_lost = stieltjes::kernels::weights_overflow(eta);
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (!every_weight_lost && std::isfinite(out[k].re) && std::isfinite(out[k].im)) continue;
    out[k] = stieltjes::kernels::wide_sum_at(grid[k], bulk.data(), 0, bulk.size(), eta);
  }
}

std::vector<Cplx> chebyshev_path(Points bulk, Points grid, double eta,
                                 const StieltjesConfig& resolved) {
  const stieltjes::ChebPreset preset = stieltjes::cheb_preset(resolved.method);
  std::vector<Cplx> out;
  out.reserve(grid.size());
  {
    const stieltjes::ChebTree tree =
        stieltjes::chebcode_build(bulk, preset.nodes, preset.theta, preset.leaf_size);
    if (resolved.parallel == ParallelMode::on) {
      std::vector<std::vector<Cplx>> chunks = stieltjes::par_chebcode_evaluate(tree, grid, eta);
      for (std::vector<Cplx>& chunk : chunks) {
        out.insert(out.end(), chunk.begin(), chunk.end());
        std::vector<Cplx>().swap(chunk);
      }
    } else {
      std::vector<std::int32_t> stack;
      stack.reserve(kInitialStack);
      for (const double x : grid) out.push_back(stieltjes::chebcode_evaluate(tree, x, eta, stack));
    }
  }
  QV_ASSERT(out.size() == grid.size(), "chebcode chunks did not cover every grid point");
  mend_tree_sums(bulk, grid, eta, out);
  return out;
}

}  // namespace

std::vector<Cplx> evaluate_bulk_stieltjes(std::span<const double> bulk,
                                          std::span<const double> grid, double eta,
                                          const StieltjesConfig& resolved) {
  QV_ASSERT(!bulk.empty(), "bulk sums of an empty bulk");
  switch (resolved.method) {
    case M::blocked:
    case M::blocked_tiled:
    case M::blocked_windowed:
    case M::blocked_hybrid:
      return blocked_path(bulk, grid, eta, resolved);
    case M::naive:
    case M::autovec:
    case M::blocked_autovec:
    case M::adaptive:
    case M::treecode:
    case M::ewald:
    case M::dst:
    case M::hodlr:
      return per_point_path(bulk, grid, eta, resolved);
    case M::fft5:
    case M::fft3:
    case M::fft2:
      return fft_path(bulk, grid, eta, resolved);
    case M::chebcode:
    case M::chebcode_fast:
    case M::chebcode_xtreme:
    case M::chebcode_balanced:
      return chebyshev_path(bulk, grid, eta, resolved);
    case M::auto_:
    case M::speed_auto:
    case M::accuracy_auto:
      break;
  }
  broken_invariant("bulk sums with the unresolved method code " +
                       std::to_string(stieltjes::code(resolved.method)),
                   __FILE__, __LINE__);
}

}  // namespace quorvalen::deconvolution
