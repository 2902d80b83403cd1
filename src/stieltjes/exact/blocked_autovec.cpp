// The autovec family and the dispatcher's serial loops. Every value's sums are carried in
// two-lane accumulators (sum of d*w, sum of w; naive: sum of d*w, sum of eta*w) in
// ascending source order, so the serial loops give exactly the bits of the per-query
// kernels of par_method_sum_at. Without a window, each pair's weight is formed once and
// used by both of its values (the two sides form the same weight).
#include "stieltjes/exact/blocked_autovec.hpp"

#include "common/invariant.hpp"
#include "stieltjes/exact/cacheblock_kernels.hpp"
#include "stieltjes/exact/cacheblock.hpp"

namespace quorvalen::stieltjes {

using kernels::SharedKind;

std::vector<Cplx> par_autovec_sum_at(std::span<const double> queries,
                                     std::span<const double> sources, double eta,
                                     std::optional<double> cutoff) {
  return par_exact_sum_at(queries, sources, eta, cutoff);
}

SumPair par_autovec_sums(std::span<const double> values, double eta,
                         std::optional<double> cutoff) {
  return kernels::split_pairs(par_autovec_sum_at(values, values, eta, cutoff));
}

std::vector<Cplx> naive_sums(std::span<const double> values, double eta) {
  return kernels::join_pairs(
      kernels::shared_sums(SharedKind::naive, values.data(), values.size(), eta, false));
}

std::vector<Cplx> autovec_sums(std::span<const double> values, double eta) {
  return kernels::join_pairs(
      kernels::shared_sums(SharedKind::plain, values.data(), values.size(), eta, false));
}

// The plain ascending sums over each value's window. window_chunk only groups the walk of a
// window and never changes a value; the loop here groups values into vector lanes instead.
SumPair blocked_autovec_sums(std::span<const double> values, double eta,
                             std::uint64_t window_chunk, std::optional<double> cutoff) {
  QV_ASSERT(window_chunk >= 1, "window chunk must be at least 1");
  if (!cutoff)
    return kernels::shared_sums(SharedKind::plain, values.data(), values.size(), eta, false);
  std::vector<Cplx> out(values.size());
  kernels::query_sums(kernels::QueryKind::window_plain, values.data(), values.size(),
                      values.data(), values.size(), eta, eta * *cutoff, out.data());
  return kernels::split_pairs(out);
}

}  // namespace quorvalen::stieltjes
