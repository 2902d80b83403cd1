// Ewald split evaluation (not built yet).
#include "common/invariant.hpp"
#include "stieltjes/ewald.hpp"

namespace quorvalen::stieltjes {

std::vector<Cplx> ewald_evaluate(std::span<const double>, double, std::optional<std::uint64_t>) { throw NotBuiltYet("ewald"); }

}  // namespace quorvalen::stieltjes
