// Autovec kernels and the dispatcher's serial loops (not built yet).
#include "common/invariant.hpp"
#include "stieltjes/blocked_autovec.hpp"

namespace quorvalen::stieltjes {

std::vector<Cplx> par_autovec_sum_at(std::span<const double>, std::span<const double>, double, std::optional<double>) { throw NotBuiltYet("par_autovec_sum_at"); }
SumPair par_autovec_sums(std::span<const double>, double, std::optional<double>) { throw NotBuiltYet("par_autovec_sums"); }
std::vector<Cplx> naive_sums(std::span<const double>, double) { throw NotBuiltYet("naive loop"); }
std::vector<Cplx> autovec_sums(std::span<const double>, double) { throw NotBuiltYet("autovec loop"); }
SumPair blocked_autovec_sums(std::span<const double>, double, std::uint64_t, std::optional<double>) { throw NotBuiltYet("blocked_autovec loop"); }

}  // namespace quorvalen::stieltjes
