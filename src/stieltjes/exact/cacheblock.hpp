// Exact kernels of the blocked family, serial and parallel.
//
// For sources l_j and an evaluation point x the pair weight is w = 1/fma(d, d, eta2) with
// d = x - l and eta2 = eta*eta (one rounded product); the pair adds d*w to the real sum
// and eta*w to the imaginary sum. The kernels return unnormalised sums; the dispatcher
// applies the factor 1/p at the spectrum's own values, the caller of the off-spectrum
// entry its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/cplx.hpp"
#include "stieltjes/detail/sums.hpp"
#include "stieltjes/stieltjes.hpp"

namespace quorvalen::stieltjes {

// Every unordered pair once, added to both rows; self pair through the start value 1/eta.
SumPair sum_blocked_symmetric(std::span<const double> values, double eta);

// sum_blocked_symmetric on one complex vector, both parts multiplied by scale at the end.
std::vector<Cplx> sum_blocked_small(std::span<const double> values, double eta, double scale);

// Scatter over cut-off windows (ascending values); without a cut-off the result of
// sum_blocked_symmetric. The run length (window_chunk, or 64) groups the loop only.
SumPair sum_windowed(std::span<const double> values, double eta, bool use_window_chunk,
                     std::uint64_t window_chunk, std::optional<double> cutoff);

// (factor*re_k, factor*im_k) for k below the shorter length; consumes both vectors.
std::vector<Cplx> combine_scaled(SumPair&& sums, double factor);

// Driver of "blocked" and "blocked_tiled" with a cut-off or in parallel.
SumPair run_blocked(std::span<const double> values, double eta, std::optional<double> cutoff,
                    bool parallel);

// All ordered pairs at the eigenvalues, chunks of rows on the pool (p >= 1).
SumPair par_tiled_sums(std::span<const double> values, double eta);

// Per-query kernels: one pool item per query, results in query order.
std::vector<Cplx> par_exact_sum_at(std::span<const double> queries,
                                   std::span<const double> sources, double eta,
                                   std::optional<double> cutoff);
std::vector<Cplx> par_windowed_sum_at(std::span<const double> queries,
                                      std::span<const double> sources, double eta,
                                      double cutoff);
std::vector<Cplx> par_method_sum_at(std::span<const double> queries,
                                    std::span<const double> sources, double eta,
                                    StieltjesMethod method, std::optional<double> cutoff);

// The computation of one work item of par_method_sum_at, on the calling thread.
Cplx method_sum_at(double x, std::span<const double> sources, double eta, StieltjesMethod method,
                   std::optional<double> cutoff);

// Collectors at the eigenvalues (queries = sources = values), split into (re, im).
SumPair par_exact_sums(std::span<const double> values, double eta);
SumPair par_windowed_sums(std::span<const double> values, double eta,
                          std::optional<double> cutoff);

// The blocked kernel at query points off the spectrum: sums at the queries over the
// ascending sources, two sources at a time while blocks of 64 queries stream past.
// Unnormalised pairs (s_re, s_im) in query order.
std::vector<Cplx> sum_blocked_grid(std::span<const double> bulk, std::span<const double> grid,
                                   double eta, std::optional<double> cutoff);

}  // namespace quorvalen::stieltjes
