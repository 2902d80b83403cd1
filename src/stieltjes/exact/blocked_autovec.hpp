// The autovec family: exact sums carried in two-lane accumulators, and the dispatcher's
// own serial loops for "naive", "autovec" and "blocked_autovec".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/cplx.hpp"
#include "stieltjes/detail/sums.hpp"

namespace quorvalen::stieltjes {

// Exactly what par_exact_sum_at computes.
std::vector<Cplx> par_autovec_sum_at(std::span<const double> queries,
                                     std::span<const double> sources, double eta,
                                     std::optional<double> cutoff);
SumPair par_autovec_sums(std::span<const double> values, double eta,
                         std::optional<double> cutoff);

// Serial loops at the eigenvalues, unnormalised; element i belongs to values[i].
std::vector<Cplx> naive_sums(std::span<const double> values, double eta);
std::vector<Cplx> autovec_sums(std::span<const double> values, double eta);
SumPair blocked_autovec_sums(std::span<const double> values, double eta,
                             std::uint64_t window_chunk, std::optional<double> cutoff);

}  // namespace quorvalen::stieltjes
