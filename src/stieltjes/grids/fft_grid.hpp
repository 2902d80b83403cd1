// FFT grid convolution: unit charges spread on a uniform grid (8-point Lagrange),
// convolved with the Lorentzian and the odd kernel by FFT, read back by interpolation.
//
// The sums s(x) = sum_j ((x - l_j) + i*eta) / ((x - l_j)^2 + eta^2) cost one forward and
// one inverse FFT of the grid plus O(n) spreading and O(queries) gathering; gathering is
// the adjoint of spreading (the same eight weights).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/cplx.hpp"

namespace quorvalen::stieltjes {

struct FftGridParams {
  std::optional<std::uint64_t> grid_size;  // taken as given (sizes below 3 give 2)
  double pad_eta_factor = 1000.0;
  double pad_range_factor = 0.75;
  std::uint8_t stencil = 3;  // the 8-point Lagrange stencil
};

// Divided by size, the real part of the samples approximates the Lorentzian sums and the
// imaginary part the odd-kernel sums at the grid points origin + k * spacing.
//
// Spectra far from unit scale (a padded range outside [2^-16, 2^16]) are gridded in
// coordinates multiplied by 2^scale_exponent, where the packed transform keeps its
// accuracy and nothing overflows or underflows; origin and spacing are then in those
// coordinates. It is 0 for ordinary spectra, where origin and spacing are plain positions.
struct GridConvolution {
  std::vector<Cplx> samples;
  double origin = 0.0;
  double spacing = 0.0;
  std::uint64_t size = 0;
  int scale_exponent = 0;
};

// The grid convolve_on_grid builds, decided before any charge is spread. Spectra far from
// unit scale are planned in coordinates multiplied by 2^k (see GridConvolution); eta,
// origin, length and spacing are in those coordinates.
struct GridPlan {
  int k;
  double eta;
  double origin;
  double length;  // the padded range L
  std::uint64_t size;
  double spacing;  // L / size
};

// Ascending sources (n >= 1; first and last taken as the range), eta > 0.
GridPlan plan_grid(std::span<const double> ascending, double eta, const FftGridParams& params);

// Ascending sources (n >= 1; first and last taken as the range), eta > 0.
GridConvolution convolve_on_grid(std::span<const double> ascending, double eta,
                                 const FftGridParams& params);

// An upper bound of what one source's periodic images add to the grid's Lorentzian sum at
// distance d >= 0 from it: sum over m != 0 of eta / ((d + mL)^2 + eta^2). Below L/2 the
// images m = +-1 .. +-4 are bounded term by term, the rest by the integral from 4.5 (each
// term is convex in m); it is tight to about 1% there. From L/2 on an image is at least as
// near as the source itself, and the bound is at least the peak of the whole periodic
// sum (itself at least 1/eta). It never decreases with d.
double lorentzian_images_bound(double d, double length, double eta);

// True when the eight samples that gather_from_grid reads for the query all lie on the grid
// of `plan`; queries near or beyond its ends read repeated end samples instead.
bool gathers_inside(const GridPlan& plan, double query);

// (Re s(x), Im s(x)) per query, in query order, unnormalised by the number of sources.
// Queries beyond the grid read the end samples.
std::vector<Cplx> gather_from_grid(const GridConvolution& conv, std::span<const double> queries);

// The eight spreading weights of a charge at fraction f in [0, 1) past grid point g, for
// the points g-3 .. g+4: the Lagrange basis of the nodes -3 .. 4 at f.
std::array<double, 8> spreading_weights(double f);

}  // namespace quorvalen::stieltjes
