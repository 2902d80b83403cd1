// Taylor treecode (not built yet).
#include "common/invariant.hpp"
#include "stieltjes/treecode.hpp"

namespace quorvalen::stieltjes {

TaylorTree treecode_build(std::span<const double>) { throw NotBuiltYet("treecode"); }
Cplx treecode_evaluate(const TaylorTree&, double, double, double, std::vector<std::int32_t>&) { throw NotBuiltYet("treecode"); }
std::vector<Cplx> par_treecode_evaluate(const TaylorTree&, std::span<const double>, double, double) { throw NotBuiltYet("treecode"); }

}  // namespace quorvalen::stieltjes
