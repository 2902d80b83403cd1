// Correlation-matrix cleaning (not built yet).
#include "common/invariant.hpp"
#include "pipeline/pipeline.hpp"

namespace quorvalen::pipeline {

CleanedCorrelation run_cleaning_pipeline(const Matrix&, double, const StieltjesConfig&) { throw NotBuiltYet("clean_correlation_matrix"); }

}  // namespace quorvalen::pipeline
