// The deconvolution's blocked grid kernel (not built yet).
#include "common/invariant.hpp"
#include "stieltjes/cacheblock.hpp"

namespace quorvalen::stieltjes {

std::vector<Cplx> sum_blocked_grid(std::span<const double>, std::span<const double>, double, std::optional<double>) { throw NotBuiltYet("sum_blocked_grid"); }

}  // namespace quorvalen::stieltjes
