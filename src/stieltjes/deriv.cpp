// The value-and-derivative kernel (not built yet).
#include "common/invariant.hpp"
#include "stieltjes/stieltjes.hpp"

namespace quorvalen::stieltjes {

ValuesAndDerivatives stieltjes_with_derivative(std::span<const double>, double) { throw NotBuiltYet("value and derivative"); }

}  // namespace quorvalen::stieltjes
