// Chebyshev treecode (not built yet).
#include "common/invariant.hpp"
#include "stieltjes/chebcode.hpp"

namespace quorvalen::stieltjes {

// Maps each of the four chebcode methods to a fixed triple: xtreme differs from the default in its
// last two fields (0.25 and 16), fast only in the first (9) and balanced only in the second
// (0.55).
ChebPreset cheb_preset(StieltjesMethod method) {
  switch (method) {
    case StieltjesMethod::chebcode: return {11, 0.5, 32};
    case StieltjesMethod::chebcode_fast: return {9, 0.5, 32};
    case StieltjesMethod::chebcode_xtreme: return {11, 0.25, 16};
    case StieltjesMethod::chebcode_balanced: return {11, 0.55, 32};
    default: break;
  }
  // Every other method falls through to here, so callers pass only these four.
  broken_invariant("no chebcode preset for this method", __FILE__, __LINE__);
}

ChebTree chebcode_build(std::span<const double>, std::uint64_t, double, std::uint64_t) { throw NotBuiltYet("chebcode"); }
Cplx chebcode_evaluate(const ChebTree&, double, double, std::vector<std::int32_t>&) { throw NotBuiltYet("chebcode"); }
std::vector<std::vector<Cplx>> par_chebcode_evaluate(const ChebTree&, std::span<const double>, double) { throw NotBuiltYet("chebcode"); }

}  // namespace quorvalen::stieltjes
