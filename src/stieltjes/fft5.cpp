// FFT grid convolution (not built yet).
#include "common/invariant.hpp"
#include "stieltjes/fft5.hpp"

namespace quorvalen::stieltjes {

GridConvolution convolve_on_grid(std::span<const double>, double, const FftGridParams&) { throw NotBuiltYet("fft grid"); }
std::vector<Cplx> gather_from_grid(const GridConvolution&, std::span<const double>) { throw NotBuiltYet("fft grid"); }

}  // namespace quorvalen::stieltjes
