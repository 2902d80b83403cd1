// Ewald split: a Gaussian-damped near part summed over windows plus a smooth far part by
// FFT convolution on a grid.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/cplx.hpp"

namespace quorvalen::stieltjes {

// True when the far part's automatic grid would need more points than its cap to keep
// alpha * h <= 1/2 (alpha = 0.07/eta): a spread beyond about 7e4 eta. The far-field error
// then grows without bound; such spectra need another road.
bool ewald_grid_capped(double lowest, double highest, double eta, std::size_t p);

// Unnormalised sums at the ascending values, in input order.
std::vector<Cplx> ewald_evaluate(std::span<const double> ascending, double eta,
                                 std::optional<std::uint64_t> grid_size);

}  // namespace quorvalen::stieltjes
