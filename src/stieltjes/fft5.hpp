// FFT grid convolution: unit charges spread on a uniform grid (8-point Lagrange),
// convolved with the Lorentzian and the odd kernel by FFT, read back by interpolation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/cplx.hpp"

namespace quorvalen::stieltjes {

struct FftGridParams {
  std::optional<std::uint64_t> grid_size;
  double pad_eta_factor = 1000.0;
  double pad_range_factor = 0.75;
  std::uint8_t stencil = 3;  // the 8-point Lagrange stencil
};

struct GridConvolution {
  std::vector<Cplx> samples;
  double origin = 0.0;
  double spacing = 0.0;
  std::uint64_t size = 0;
};

// Ascending sources (n >= 1; first and last taken as the range).
GridConvolution convolve_on_grid(std::span<const double> ascending, double eta,
                                 const FftGridParams& params);

// (Re s(x), Im s(x)) per query, unnormalised by the number of sources.
std::vector<Cplx> gather_from_grid(const GridConvolution& conv, std::span<const double> queries);

}  // namespace quorvalen::stieltjes
