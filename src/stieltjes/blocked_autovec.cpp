// The autovec family and the dispatcher's serial loops. The per-query sums are carried in
// two-lane accumulators (sum of d*w, sum of w) in ascending source order, vectorised
// across queries, so the serial loops give exactly the bits of the per-query kernels.
#include "stieltjes/blocked_autovec.hpp"

#include "common/invariant.hpp"
#include "stieltjes/cacheblock_kernels.hpp"

namespace quorvalen::stieltjes {
namespace {

using kernels::QueryKind;

std::vector<Cplx> serial_query_sums(QueryKind kind, std::span<const double> values, double eta,
                                    double h) {
  std::vector<Cplx> out(values.size());
  kernels::query_sums(kind, values.data(), values.size(), values.data(), values.size(), eta, h,
                      out.data());
  return out;
}


}  // namespace

std::vector<Cplx> par_autovec_sum_at(std::span<const double> queries,
                                     std::span<const double> sources, double eta,
                                     std::optional<double> cutoff) {
  return par_exact_sum_at(queries, sources, eta, cutoff);
}

SumPair par_autovec_sums(std::span<const double> values, double eta,
                         std::optional<double> cutoff) {
  return kernels::split_pairs(par_autovec_sum_at(values, values, eta, cutoff));
}

std::vector<Cplx> as_pairs(const SumPair& s) {
  std::vector<Cplx> out(s.re.size());
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = Cplx{s.re[k], s.im[k]};
  return out;
}

std::vector<Cplx> naive_sums(std::span<const double> values, double eta) {
  return as_pairs(kernels::shared_sums(kernels::SharedKind::naive, values.data(), values.size(), eta, false));
}

std::vector<Cplx> autovec_sums(std::span<const double> values, double eta) {
  return as_pairs(kernels::shared_sums(kernels::SharedKind::plain, values.data(), values.size(), eta, false));
}

// The plain ascending sums over each value's window. window_chunk only groups the walk of a
// window and never changes a value; the loop here groups queries into vector lanes instead.
SumPair blocked_autovec_sums(std::span<const double> values, double eta,
                             std::uint64_t window_chunk, std::optional<double> cutoff) {
  QV_ASSERT(window_chunk >= 1, "window chunk must be at least 1");
  if (!cutoff) return kernels::shared_sums(kernels::SharedKind::plain, values.data(), values.size(), eta, false);
  return kernels::split_pairs(serial_query_sums(QueryKind::window_plain, values, eta, eta * *cutoff));
}

}  // namespace quorvalen::stieltjes
