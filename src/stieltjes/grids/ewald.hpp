// Ewald split: a Gaussian-damped near part summed over windows plus a smooth far part by
// FFT convolution on a grid.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/cplx.hpp"

namespace quorvalen::stieltjes {

// Unnormalised sums at the ascending values, in input order.
std::vector<Cplx> ewald_evaluate(std::span<const double> ascending, double eta,
                                 std::optional<std::uint64_t> grid_size);

}  // namespace quorvalen::stieltjes
