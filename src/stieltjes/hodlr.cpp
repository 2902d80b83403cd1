// HODLR evaluation (not built yet).
#include "common/invariant.hpp"
#include "stieltjes/hodlr.hpp"

namespace quorvalen::stieltjes {

void hodlr_evaluate(std::span<const double>, std::uint64_t, std::uint64_t, const HodlrParams&, std::uint32_t, std::span<Cplx>) { throw NotBuiltYet("hodlr"); }

}  // namespace quorvalen::stieltjes
