// Eigenvalue shrinkage (not built yet).
#include "common/invariant.hpp"
#include "pipeline/pipeline.hpp"

namespace quorvalen::pipeline {

double rie_xi(double, Cplx, double) { throw NotBuiltYet("shrinkage"); }
double precision_delta(double, Cplx, double) { throw NotBuiltYet("shrinkage"); }
std::vector<double> shrink_rie(std::span<const double>, const StieltjesConfig&) { throw NotBuiltYet("shrink_rie"); }
std::vector<double> shrink_ledoit_wolf(std::span<const double>, const StieltjesConfig&) { throw NotBuiltYet("shrink_ledoit_wolf"); }
std::vector<double> shrink_precision_direct(std::span<const double>, double) { throw NotBuiltYet("shrink_precision_direct"); }

}  // namespace quorvalen::pipeline
