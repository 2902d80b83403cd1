// The single-precision road (not built yet).
#include "common/invariant.hpp"
#include "stieltjes/stieltjes.hpp"

namespace quorvalen::stieltjes {

std::vector<CplxF> evaluate_stieltjes_f32(std::span<const float>, float, StieltjesMethod, std::optional<double>) { throw NotBuiltYet("single precision"); }

}  // namespace quorvalen::stieltjes
