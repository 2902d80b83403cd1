// Entry clean_correlation_matrix.
#include <cmath>

#include "pipeline/pipeline.hpp"
#include "python/arguments.hpp"
#include "python/conversions.hpp"
#include "python/entries.hpp"
#include "python/frame.hpp"
#include "python/results.hpp"

namespace quorvalen::python {
namespace {

// Judging by how the entries use the slots, the count after the names is how many leading
// parameters must be given. Here both correlation and c are required, and none of the parameters
// is keyword-only.
constexpr const char* kParams[] = {"correlation", "c"};
constexpr ArgTable kClean{"clean_correlation_matrix", kParams, 2, {}};

}  // namespace

PyObject* entry_clean_correlation_matrix(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_frame([&] {
    // Every conversion runs before any validation, so a c that is not a float is reported even
    // when correlation is not square.
    const auto a = match<2>(kClean, args, kwargs);
    PyObject* array = extract_array(a[0], "correlation", 2);
    const double c = to_double(a[1], "c");

    // The checks below run on this row-major copy, not on the NumPy object.
    const Matrix r = copy_matrix(array);
    // Squareness is tested before finiteness, so a 2x3 matrix holding a NaN gets the square-matrix
    // message.
    if (r.rows != r.cols) raise_value_error("correlation must be a square matrix");
    for (double x : r.data)
      if (!std::isfinite(x)) raise_value_error("correlation matrix must contain only finite values");
    check_concentration(c);

    // The cleaning path always uses the blocked method with parallelism off; the caller has no
    // argument that changes either.
    const auto config = stieltjes::stieltjes_config(StieltjesMethod::blocked, ParallelMode::off);
    // The pipeline runs with the interpreter lock released and is handed an interrupt check that
    // it can poll during its work.
    pipeline::CleanedCorrelation out = without_gil_interruptible([&](InterruptCheck interrupted) {
      return pipeline::run_cleaning_pipeline(r, c, config, interrupted);
    });

    // Each field of out is moved into its result array, so out must not be read after these lines.
    DictBuilder dict;
    dict.set("covariance", to_array(std::move(out.covariance)));
    dict.set("eigenvectors", to_array(std::move(out.eigenvectors)));
    dict.set("eigenvalues", to_array(std::move(out.eigenvalues)));
    dict.set("overlaps", to_array(std::move(out.overlaps)));
    dict.set_float("sigma2", out.sigma2);
    return dict.finish();
  });
}

}  // namespace quorvalen::python
