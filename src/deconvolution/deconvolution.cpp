// Spiked bulk deconvolution (not built yet).
#include "common/invariant.hpp"
#include "deconvolution/deconvolution.hpp"

namespace quorvalen::deconvolution {

SpikedDeconvolution deconvolve_spiked_spectrum(const DeconvolutionRequest&) { throw NotBuiltYet("deconvolve_spiked"); }
std::vector<double> build_bulk_grid(double, double, std::uint64_t) { throw NotBuiltYet("deconvolve_spiked"); }
std::vector<Cplx> evaluate_bulk_stieltjes(std::span<const double>, std::span<const double>, double, const StieltjesConfig&) { throw NotBuiltYet("deconvolve_spiked"); }
ElKarouiPoint invert_el_karoui(double, double, double, double, double, double) { throw NotBuiltYet("deconvolve_spiked"); }

}  // namespace quorvalen::deconvolution
