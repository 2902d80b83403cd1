// Entry deconvolve_spiked.
#include "deconvolution/deconvolution.hpp"
#include "python/arguments.hpp"
#include "python/conversions.hpp"
#include "python/entries.hpp"
#include "python/frame.hpp"
#include "python/numfmt.hpp"
#include "python/results.hpp"

namespace quorvalen::python {
namespace {

// The first five names can be given by position and the last three only by keyword. match<8>
// returns one slot per name in this order, so a[5] is method, a[6] parallel and a[7] cutoff.
constexpr const char* kPositional[] = {"eigenvalues", "c", "n_points", "eta", "margin"};
constexpr const char* kKeywordOnly[] = {"method", "parallel", "cutoff"};
constexpr ArgTable kDeconvolve{"deconvolve_spiked", kPositional, 2, kKeywordOnly};

// Builds the nested bulk dict by moving each vector out of b, so b must not be read afterwards.
PyRef bulk_dict(deconvolution::BulkDeconvolution&& b) {
  DictBuilder dict;
  dict.set("lambda_grid", to_array(std::move(b.lambda_grid)));
  dict.set("density", to_array(std::move(b.density)));
  dict.set("w_re", to_array(std::move(b.w_re)));
  dict.set("sample_stieltjes_real", to_array(std::move(b.sample_stieltjes_real)));
  dict.set("sample_stieltjes_imag", to_array(std::move(b.sample_stieltjes_imag)));
  dict.set("population_stieltjes_real", to_array(std::move(b.population_stieltjes_real)));
  dict.set("population_stieltjes_imag", to_array(std::move(b.population_stieltjes_imag)));
  return dict.finish();
}

}  // namespace

PyObject* entry_deconvolve_spiked(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_frame([&] {
    const auto a = match<8>(kDeconvolve, args, kwargs);
    PyObject* array = extract_array(a[0], "eigenvalues", 1);
    const double c = to_double(a[1], "c");
    // Missing optional arguments come back as null slots and take their defaults here: 200 grid
    // points, margin 1.0 and method "auto".
    const std::uint64_t n_points = a[2] ? to_count(a[2], "n_points") : 200;
    const std::optional<double> eta = to_float_or_inferred(a[3], "eta");
    const double margin = a[4] ? to_double(a[4], "margin") : 1.0;
    const std::string method_text = a[5] ? to_text(a[5], "method") : "auto";
    // parallel and cutoff need no null test here, because their conversions map an absent argument
    // themselves.
    const ParallelMode parallel = to_parallel(a[6], "parallel");
    const std::optional<double> cutoff_arg = to_float_or_inferred(a[7], "cutoff");

    // The copy comes after every conversion, because converting the later arguments can run Python
    // code that changes the array.
    std::vector<double> values = copy_contiguous_array(array);
    validate_eigenvalues_clamp_small_negatives(values);
    check_concentration(c);
    // n_points is unsigned, so zero is the value to reject here.
    if (n_points == 0) raise_value_error("n_points must be >= 1");
    // is_positive_finite rejects 0, negatives, NaN and infinities alike.
    if (!is_positive_finite(margin))
      raise_value_error("margin must be a positive finite number, got " + format_double(margin));
    // A given regularisation must be usable by every bulk sum and by the inversion.
    if (eta && !is_positive_finite(*eta))
      raise_value_error("eta must be a positive finite number, got " + format_double(*eta));
    // The parsed name goes through estimator_method before use, unlike stieltjes_transform, which
    // uses parse_method's result as it is.
    const StieltjesMethod method = stieltjes::estimator_method(parse_method(method_text));
    const std::optional<double> cutoff = resolve_cutoff(cutoff_arg);

    // eta may still be empty at this point; a value is checked above only when one was given.
    const deconvolution::DeconvolutionRequest request{
        values, c, n_points, eta, margin, stieltjes::stieltjes_config(method, parallel, cutoff)};
    deconvolution::SpikedDeconvolution r =
        without_gil([&] { return deconvolution::deconvolve_spiked_spectrum(request); });

    DictBuilder dict;
    dict.set_count("k", r.k);
    dict.set("spikes", to_array(std::move(r.spikes)));
    dict.set("spike_sample", to_array(std::move(r.spike_sample)));
    dict.set_float("bulk_edge", r.bulk_edge);
    dict.set_float("sigma2", r.sigma2);
    dict.set("bulk", bulk_dict(std::move(r.bulk)));
    return dict.finish();
  });
}

}  // namespace quorvalen::python
