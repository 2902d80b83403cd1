// FFTs and spectral helpers (not built yet).
#include "common/invariant.hpp"
#include "stieltjes/fftplan.hpp"

namespace quorvalen::stieltjes {

void fft_in_place(std::span<Cplx>, FftDirection) { throw NotBuiltYet("fft"); }
SplitSpectrum split_packed_spectrum(std::span<const Cplx>) { throw NotBuiltYet("fft"); }
std::vector<Cplx> multiply_spectrum(std::span<const Cplx>, std::span<const Cplx>, std::span<const Cplx>) { throw NotBuiltYet("fft"); }

}  // namespace quorvalen::stieltjes
