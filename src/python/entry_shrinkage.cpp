// Entries shrink_eigenvalues, ledoit_wolf_shrinkage and direct_precision_shrinkage.
#include "pipeline/pipeline.hpp"
#include "python/arguments.hpp"
#include "python/conversions.hpp"
#include "python/entries.hpp"
#include "python/frame.hpp"
#include "python/results.hpp"

namespace quorvalen::python {
namespace {

// All three entries share the two required parameters. Only shrink_eigenvalues adds the
// keyword-only method and parallel, which is why its match yields four slots.
constexpr const char* kValuesAndC[] = {"eigenvalues", "c"};
constexpr const char* kMethodParallel[] = {"method", "parallel"};
constexpr ArgTable kShrink{"shrink_eigenvalues", kValuesAndC, 2, kMethodParallel};
constexpr ArgTable kLedoitWolf{"ledoit_wolf_shrinkage", kValuesAndC, 2, {}};
constexpr ArgTable kDirect{"direct_precision_shrinkage", kValuesAndC, 2, {}};

}  // namespace

PyObject* entry_shrink_eigenvalues(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_frame([&] {
    const auto a = match<4>(kShrink, args, kwargs);
    PyObject* array = extract_array(a[0], "eigenvalues", 1);
    const double c = to_double(a[1], "c");
    const std::string method_text = a[2] ? to_text(a[2], "method") : "auto";
    const ParallelMode parallel = to_parallel(a[3], "parallel");

    std::vector<double> values = copy_contiguous_array(array);
    // This entry only tests finiteness: negative eigenvalues are neither rejected nor clamped
    // before RIE shrinkage.
    check_finite(values, "eigenvalues");
    check_concentration(c);
    // The default "auto" is parsed and then passed through estimator_method, as in
    // deconvolve_spiked.
    const StieltjesMethod method = stieltjes::estimator_method(parse_method(method_text));
    const auto config = stieltjes::stieltjes_config(method, parallel);
    // The lambda captures values and config by reference; both outlive the call because
    // without_gil returns the lambda's result.
    std::vector<double> out =
        without_gil([&] { return pipeline::shrink_rie(values, c, config); });
    return to_array(std::move(out));
  });
}

PyObject* entry_ledoit_wolf_shrinkage(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_frame([&] {
    const auto a = match<2>(kLedoitWolf, args, kwargs);
    PyObject* array = extract_array(a[0], "eigenvalues", 1);
    const double c = to_double(a[1], "c");

    std::vector<double> values = copy_contiguous_array(array);
    // Small negatives are set to 0 first. For example, with a largest magnitude of 5 the bound is
    // -5e-10, so -1e-10 becomes 0 while -1e-9 is rejected.
    validate_eigenvalues_clamp_small_negatives(values);
    check_concentration(c);
    // The Ledoit-Wolf path fixes the blocked method with parallelism off.
    const auto config = stieltjes::stieltjes_config(StieltjesMethod::blocked, ParallelMode::off);
    std::vector<double> out =
        without_gil([&] { return pipeline::shrink_ledoit_wolf(values, c, config); });
    return to_array(std::move(out));
  });
}

PyObject* entry_direct_precision_shrinkage(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_frame([&] {
    const auto a = match<2>(kDirect, args, kwargs);
    PyObject* array = extract_array(a[0], "eigenvalues", 1);
    const double c = to_double(a[1], "c");

    std::vector<double> values = copy_contiguous_array(array);
    validate_eigenvalues_clamp_small_negatives(values);
    check_concentration(c);
    std::vector<double> out = without_gil([&] {
      // Empty input returns an empty array, and shrink_precision_direct is not called on an empty
      // list.
      return values.empty() ? std::vector<double>{}
                            : pipeline::shrink_precision_direct(values, c);
    });
    // Unlike the other two entries, the result is wrapped in a dict under "precision_eigenvalues".
    DictBuilder dict;
    dict.set("precision_eigenvalues", to_array(std::move(out)));
    return dict.finish();
  });
}

}  // namespace quorvalen::python
