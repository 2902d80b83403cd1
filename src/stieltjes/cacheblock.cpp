// Exact blocked kernels (not built yet).
#include "common/invariant.hpp"
#include "stieltjes/cacheblock.hpp"

namespace quorvalen::stieltjes {

std::size_t count_below(std::span<const double>, double) { throw NotBuiltYet("window search"); }
std::size_t count_at_most(std::span<const double>, double) { throw NotBuiltYet("window search"); }
Window window_search(std::span<const double>, double, double) { throw NotBuiltYet("window search"); }
SumPair sum_blocked_symmetric(std::span<const double>, double) { throw NotBuiltYet("sum_blocked_symmetric"); }
std::vector<Cplx> sum_blocked_small(std::span<const double>, double, double) { throw NotBuiltYet("sum_blocked_small"); }
SumPair sum_windowed(std::span<const double>, double, bool, std::uint64_t, std::optional<double>) { throw NotBuiltYet("sum_windowed"); }
std::vector<Cplx> combine_scaled(SumPair&&, double) { throw NotBuiltYet("combine_scaled"); }
SumPair run_blocked(std::span<const double>, double, std::optional<double>, bool) { throw NotBuiltYet("run_blocked"); }
SumPair par_tiled_sums(std::span<const double>, double) { throw NotBuiltYet("par_tiled_sums"); }
std::vector<Cplx> par_exact_sum_at(std::span<const double>, std::span<const double>, double, std::optional<double>) { throw NotBuiltYet("par_exact_sum_at"); }
std::vector<Cplx> par_windowed_sum_at(std::span<const double>, std::span<const double>, double, double) { throw NotBuiltYet("par_windowed_sum_at"); }
std::vector<Cplx> par_method_sum_at(std::span<const double>, std::span<const double>, double, StieltjesMethod, std::optional<double>) { throw NotBuiltYet("par_method_sum_at"); }
Cplx method_sum_at(double, std::span<const double>, double, StieltjesMethod, std::optional<double>) { throw NotBuiltYet("method_sum_at"); }
SumPair par_exact_sums(std::span<const double>, double) { throw NotBuiltYet("par_exact_sums"); }
SumPair par_windowed_sums(std::span<const double>, double, std::optional<double>) { throw NotBuiltYet("par_windowed_sums"); }

}  // namespace quorvalen::stieltjes
