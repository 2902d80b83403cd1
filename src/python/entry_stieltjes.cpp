// Entries stieltjes_transform and stieltjes_transform_with_deriv.
#include "python/arguments.hpp"
#include "python/conversions.hpp"
#include "python/entries.hpp"
#include "python/frame.hpp"
#include "python/results.hpp"

namespace quorvalen::python {
namespace {

// Only eigenvalues is required, and every other parameter, including method and parallel, can also
// be given by position.
constexpr const char* kTransformParams[] = {"eigenvalues", "eta",    "method",
                                            "precision",   "cutoff", "parallel"};
constexpr ArgTable kTransform{"stieltjes_transform", kTransformParams, 1, {}};

constexpr const char* kDerivParams[] = {"eigenvalues", "eta"};
constexpr ArgTable kDeriv{"stieltjes_transform_with_deriv", kDerivParams, 1, {}};

}  // namespace

PyObject* entry_stieltjes_transform(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_frame([&] {
    const auto a = match<6>(kTransform, args, kwargs);
    PyObject* array = extract_array(a[0], "eigenvalues", 1);
    const std::optional<double> eta_arg = to_float_or_inferred(a[1], "eta");
    // The defaults differ from the estimator entries: method "blocked" and precision "f64".
    const std::string method_text = a[2] ? to_text(a[2], "method") : "blocked";
    const std::string precision = a[3] ? to_text(a[3], "precision") : "f64";
    const std::optional<double> cutoff_arg = to_float_or_inferred(a[4], "cutoff");
    const ParallelMode parallel = to_parallel(a[5], "parallel");

    std::vector<double> values = copy_contiguous_array(array);
    check_finite(values, "eigenvalues");
    if (values.empty()) raise_value_error("eigenvalues must be non-empty");
    // An absent eta is resolved here against the number of eigenvalues; empty input has already
    // been rejected, so that count is at least 1.
    const double eta = resolve_eta(eta_arg, values.size());
    // The method is used as parsed, without estimator_method.
    const StieltjesMethod method = parse_method(method_text);
    const std::optional<double> cutoff = resolve_cutoff(cutoff_arg);

    DictBuilder dict;
    // precision is tested only after method and cutoff have been parsed, so a bad method is
    // reported before a bad precision.
    if (precision == "f64") {
      const std::vector<Cplx> s = without_gil([&] {
        return stieltjes::evaluate_stieltjes(values, eta,
                                             stieltjes::stieltjes_config(method, parallel, cutoff));
      });
      std::vector<double> re = real_parts(s);
      std::vector<double> im = imag_parts(s);
      dict.set("real", to_array(std::move(re)));
      dict.set("imag", to_array(std::move(im)));
    } else if (precision == "f32") {
      // The f32 path narrows both the copied values and eta to float. It takes the method and
      // cutoff but not parallel, so parallel has no effect there.
      const std::vector<float> narrowed = narrow(values);
      const float eta32 = static_cast<float>(eta);
      const std::vector<CplxF> s = without_gil(
          [&] { return stieltjes::evaluate_stieltjes_f32(narrowed, eta32, method, cutoff); });
      std::vector<float> re = real_parts(s);
      std::vector<float> im = imag_parts(s);
      dict.set("real", to_array(std::move(re)));
      dict.set("imag", to_array(std::move(im)));
    } else {
      // Any string other than the two exact spellings is rejected, including case variants such as
      // "F64".
      raise_value_error("unknown precision '" + precision + "' (expected 'f64' or 'f32')");
    }
    return dict.finish();
  });
}

PyObject* entry_stieltjes_transform_with_deriv(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_frame([&] {
    const auto a = match<2>(kDeriv, args, kwargs);
    PyObject* array = extract_array(a[0], "eigenvalues", 1);
    const std::optional<double> eta_arg = to_float_or_inferred(a[1], "eta");

    std::vector<double> values = copy_contiguous_array(array);
    check_finite(values, "eigenvalues");
    if (values.empty()) raise_value_error("eigenvalues must be non-empty");
    const double eta = resolve_eta(eta_arg, values.size());

    // The derivative form takes no method, cutoff or parallel choice, and returns real and
    // imaginary parts of both series.
    stieltjes::ValuesAndDerivatives vd =
        without_gil([&] { return stieltjes::stieltjes_with_derivative(values, eta); });
    DictBuilder dict;
    dict.set("real", to_array(real_parts(vd.values)));
    dict.set("imag", to_array(imag_parts(vd.values)));
    dict.set("deriv_real", to_array(real_parts(vd.derivatives)));
    dict.set("deriv_imag", to_array(imag_parts(vd.derivatives)));
    return dict.finish();
  });
}

}  // namespace quorvalen::python
