// Entries inverse_bbp, detect_spikes_bema, detect_spikes_tracy_widom, analyze_spikes and
// estimate_population_eigenvalues.
#include <algorithm>
#include <cmath>

#include "pipeline/pipeline.hpp"
#include "python/arguments.hpp"
#include "python/conversions.hpp"
#include "python/entries.hpp"
#include "python/frame.hpp"
#include "python/numfmt.hpp"
#include "python/results.hpp"
#include "spiked/spiked.hpp"

namespace quorvalen::python {
namespace {

// lambda_hat and c are required; sigma2 defaults to 1.0 further down.
constexpr const char* kInverseBbpParams[] = {"lambda_hat", "c", "sigma2"};
constexpr ArgTable kInverseBbp{"inverse_bbp", kInverseBbpParams, 2, {}};

// The three margin entries share the same parameter list and differ only in the function name
// their tables carry.
constexpr const char* kMarginParams[] = {"eigenvalues", "c", "margin"};
constexpr ArgTable kBema{"detect_spikes_bema", kMarginParams, 2, {}};
constexpr ArgTable kAnalyze{"analyze_spikes", kMarginParams, 2, {}};
constexpr ArgTable kEstimate{"estimate_population_eigenvalues", kMarginParams, 2, {}};

// significance defaults to 0.05, and sigma2 may be left to the module through
// to_float_or_inferred.
constexpr const char* kTracyWidomParams[] = {"eigenvalues", "c", "sigma2", "significance"};
constexpr ArgTable kTracyWidom{"detect_spikes_tracy_widom", kTracyWidomParams, 2, {}};

// The sequence form of lambda_hat: every element through the float conversion. False
// with the failure pending.
bool read_sequence(PyObject* obj, std::vector<double>& out) {
  // A str is a Python sequence but is refused here. When this test fails nothing is pending, and
  // read_lambda_hat sets its own ValueError in that case too.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return false;
  PyRef iterator(PyObject_GetIter(obj));
  if (!iterator) return false;
  // PyIter_Next returns null both at the end and on an error; the PyErr_Occurred check after the
  // loop tells the two apart.
  while (PyRef item{PyIter_Next(iterator.get())}) {
    // -1.0 with an error set is how the float conversion signals failure. A genuine -1.0 element
    // passes here and is rejected later as not positive.
    const double v = PyFloat_AsDouble(item.get());
    if (v == -1.0 && PyErr_Occurred()) return false;
    out.push_back(v);
  }
  return !PyErr_Occurred();
}

// lambda_hat as a float (scalar = true) or a sequence, with its value tests. A scalar is
// judged like a one-element sequence. Every failure of the two forms becomes one
// ValueError, except the errors that must propagate.
std::vector<double> read_lambda_hat(PyObject* obj, bool& scalar) {
  constexpr const char* name = "lambda_hat";
  std::vector<double> values;
  // Any object that PyFloat_AsDouble accepts is taken as a scalar, and the entry then returns a
  // Python float instead of an array.
  const double v = PyFloat_AsDouble(obj);
  scalar = !(v == -1.0 && PyErr_Occurred());
  if (scalar) {
    values.push_back(v);
  } else {
    // A KeyboardInterrupt, SystemExit or MemoryError from the scalar attempt is rethrown with the
    // note instead of being replaced by the generic ValueError.
    if (must_propagate()) fail_with_note(name);
    PyErr_Clear();
    if (!read_sequence(obj, values)) {
      if (must_propagate()) fail_with_note(name);
      PyErr_Clear();
      // Any other failure of both forms, such as a list holding a string, ends with this single
      // message.
      fail_conversion(PyExc_ValueError, "expected a float or a 1-D array of floats", name);
    }
  }
  // Finiteness is checked over all elements before positivity, so [0.0, nan] reports the NaN
  // message.
  for (double x : values)
    if (!std::isfinite(x))
      fail_conversion(PyExc_ValueError, "lambda_hat must be finite (found NaN or infinity)", name);
  // Written as !(x > 0.0), the test rejects 0.0 and -0.0.
  for (double x : values)
    if (!(x > 0.0))
      fail_conversion(PyExc_ValueError, "lambda_hat must be positive (sample spikes cannot be ≤ 0)",
                      name);
  return values;
}

// The head shared by the three margin entries: conversions, copy, value tests, c.
struct MarginArgs {
  std::vector<double> values;
  double c;
  double margin;
};

// Conversions come before the copy and the value tests, in the same order the other entries use.
MarginArgs read_margin_args(const ArgTable& table, PyObject* args, PyObject* kwargs) {
  const auto a = match<3>(table, args, kwargs);
  PyObject* array = extract_array(a[0], "eigenvalues", 1);
  const double c = to_double(a[1], "c");
  const double margin = a[2] ? to_double(a[2], "margin") : 1.0;
  std::vector<double> values = copy_contiguous_array(array);
  validate_eigenvalues_clamp_small_negatives(values);
  check_concentration(c);
  return MarginArgs{std::move(values), c, margin};
}

PyRef detection_dict(spiked::SpikeDetection&& d) {
  DictBuilder dict;
  dict.set_count("k", d.k);
  dict.set("spike_indices", to_array(std::move(d.spike_indices)));
  dict.set_float("bulk_edge", d.bulk_edge);
  dict.set_float("sigma2", d.sigma2);
  return dict.finish();
}

// Only the two detectors sort; analyze_spikes and estimate_population_eigenvalues pass the clamped
// values in input order.
void sort_ascending(std::vector<double>& values) {
  if (values.size() >= 2) std::stable_sort(values.begin(), values.end());
}

}  // namespace

PyObject* entry_inverse_bbp(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_frame([&] {
    const auto a = match<3>(kInverseBbp, args, kwargs);
    bool scalar = false;
    std::vector<double> values = read_lambda_hat(a[0], scalar);
    const double c = to_double(a[1], "c");
    const double sigma2 = a[2] ? to_double(a[2], "sigma2") : 1.0;
    // c is validated only after both conversions, so a bad sigma2 type is reported before a bad c.
    check_concentration(c);
    if (!is_positive_finite(sigma2))
      raise_value_error("sigma2 must be a positive finite number, got " + format_double(sigma2));
    // Computed with the interpreter lock held: the map is a handful of operations.
    for (double& x : values) x = spiked::invert_bbp(x, c, sigma2);
    // A scalar input gives a Python float. A sequence gives an array of the same length, even when
    // it has a single element.
    if (scalar) return created(PyFloat_FromDouble(values[0]));
    return to_array(std::move(values));
  });
}

PyObject* entry_detect_spikes_bema(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_frame([&] {
    MarginArgs in = read_margin_args(kBema, args, kwargs);
    sort_ascending(in.values);
    // detect_bema receives the values in ascending order.
    spiked::SpikeDetection d =
        without_gil([&] { return spiked::detect_bema(in.values, in.c, in.margin); });
    return detection_dict(std::move(d));
  });
}

PyObject* entry_analyze_spikes(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_frame([&] {
    MarginArgs in = read_margin_args(kAnalyze, args, kwargs);
    pipeline::SpikeReport r =
        without_gil([&] { return pipeline::report_spikes(in.values, in.c, in.margin); });
    DictBuilder dict;
    dict.set_count("k", r.k);
    dict.set("spikes", to_array(std::move(r.spikes)));
    dict.set("overlaps", to_array(std::move(r.overlaps)));
    dict.set_float("bulk_edge", r.bulk_edge);
    dict.set_float("sigma2", r.sigma2);
    dict.set("ledoit_wolf", to_array(std::move(r.ledoit_wolf)));
    return dict.finish();
  });
}

PyObject* entry_estimate_population_eigenvalues(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_frame([&] {
    MarginArgs in = read_margin_args(kEstimate, args, kwargs);
    pipeline::PopulationEstimate r =
        without_gil([&] { return pipeline::estimate_population(in.values, in.c, in.margin); });
    DictBuilder dict;
    dict.set_count("k", r.k);
    dict.set("spikes", to_array(std::move(r.spikes)));
    dict.set("spike_sample", to_array(std::move(r.spike_sample)));
    dict.set_float("bulk_edge", r.bulk_edge);
    dict.set_float("sigma2", r.sigma2);
    dict.set("bulk_population", to_array(std::move(r.bulk_population)));
    dict.set("bulk_sample", to_array(std::move(r.bulk_sample)));
    return dict.finish();
  });
}

PyObject* entry_detect_spikes_tracy_widom(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_frame([&] {
    const auto a = match<4>(kTracyWidom, args, kwargs);
    PyObject* array = extract_array(a[0], "eigenvalues", 1);
    const double c = to_double(a[1], "c");
    // An absent sigma2 is passed to the detector as an empty optional; a given one must be
    // positive and finite.
    const std::optional<double> sigma2 = to_float_or_inferred(a[2], "sigma2");
    const double significance = a[3] ? to_double(a[3], "significance") : 0.05;

    std::vector<double> values = copy_contiguous_array(array);
    validate_eigenvalues_clamp_small_negatives(values);
    check_concentration(c);
    // The negated form also rejects NaN: 0.05 passes, while 0 and 1 are both rejected.
    if (!(significance > 0.0 && significance < 1.0))
      raise_value_error("significance must be in (0, 1), got " + format_double(significance));
    if (sigma2 && !is_positive_finite(*sigma2))
      raise_value_error("sigma2 must be a positive finite number, got " + format_double(*sigma2));
    // Sorting comes after the clamp, so clamped zeros take their sorted place.
    sort_ascending(values);
    spiked::SpikeDetection d = without_gil(
        [&] { return spiked::detect_tracy_widom(values, c, sigma2, significance); });
    return detection_dict(std::move(d));
  });
}

}  // namespace quorvalen::python
