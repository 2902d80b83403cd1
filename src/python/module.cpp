// The module definition: multi-phase initialisation, the method table with text
// signatures and docstrings, and the execution step that fills the module.
#include <cstring>
#include <string>

#include "common/invariant.hpp"
#include "python/entries.hpp"
#include "python/frame.hpp"
#include "python/py.hpp"

namespace quorvalen::python {
namespace {

// From the project() line of CMakeLists.txt, the one place the version is written.
constexpr const char* kVersion = QUORVALEN_VERSION;
// populate_module stores this text as the module's __doc__ after __version__, once all functions
// are added.
constexpr const char* kModuleDoc =
    "Fast RMT shrinkage kernel. Spiked + bulk eigenvalue cleaning via free-probability "
    "deconvolution.";

// METH_STATIC is left out: CPython hides __self__ of a static builtin, and a module
// function's __self__ is its module.
constexpr int kFlags = METH_VARARGS | METH_KEYWORDS;

// Each entry takes self, positional args and keywords, which is the call form CPython uses for
// METH_VARARGS | METH_KEYWORDS. PyMethodDef stores that pointer as a PyCFunction, so it is cast
// back to the keyword form when called.
template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyCFunction as_cfunction() {
  // Casting through void (*)() is the accepted way to convert between unrelated function pointer
  // types without a cast-function-type warning.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// Each documentation string: the text signature, "--", an empty line, the docstring.
PyMethodDef kMethods[] = {
    {"inverse_bbp", as_cfunction<entry_inverse_bbp>(), kFlags,
     "inverse_bbp(lambda_hat, c, sigma2=1.0)\n--\n\n"
     "Inverse BBP / DGJ: recover the population spike ℓ from a sample spike λ̂.\n"
     "\n"
     "Accepts a scalar or a one-dimensional array (or sequence) of sample spikes and\n"
     "returns the same shape: a float for a scalar, a float64 array of the same length\n"
     "otherwise. Values at or below the BBP threshold come back as the bulk edge\n"
     "sigma2 * (1 + sqrt(c))**2.\n"
     "\n"
     "Args:\n"
     "    lambda_hat: sample spike eigenvalue(s), positive and finite.\n"
     "    c: concentration ratio p/n, 0 < c <= 1.\n"
     "    sigma2: noise variance, positive and finite (default 1.0).\n"},
    {"analyze_spikes", as_cfunction<entry_analyze_spikes>(), kFlags,
     "analyze_spikes(eigenvalues, c, margin=1.0)\n--\n\n"
     "Full spiked-model analysis: BEMA detection + inverse-BBP debiasing +\n"
     "BBP angle overlaps + Ledoit–Wolf shrinkage of the full spectrum.\n"
     "\n"
     "Returns a dict with keys \"k\" (number of spikes), \"spikes\" (debiased population\n"
     "spikes, largest sample spike first), \"overlaps\" (squared overlap of each spike's\n"
     "sample and population eigenvectors, parallel to \"spikes\"), \"bulk_edge\",\n"
     "\"sigma2\" (noise variance) and \"ledoit_wolf\" (the Ledoit–Wolf shrinkage of every\n"
     "eigenvalue, in ascending order of sample value).\n"},
    {"deconvolve_spiked", as_cfunction<entry_deconvolve_spiked>(), kFlags,
     "deconvolve_spiked(eigenvalues, c, n_points=200, eta=..., margin=1.0, *, "
     "method=\"auto\", parallel=False, cutoff=...)\n--\n\n"
     "Hybrid spiked deconvolution: detect spikes (BEMA), debias them (inverse\n"
     "BBP), remove them, and deconvolve the remaining bulk with the El Karoui\n"
     "method.\n"
     "\n"
     "Args:\n"
     "    eigenvalues: sample eigenvalues (1-D float64 array, finite, non-negative).\n"
     "    c: concentration ratio p/n, 0 < c <= 1.\n"
     "    n_points: number of grid points for the bulk (default 200, at least 1).\n"
     "    eta: regularisation of the bulk transform, a positive float; None or\n"
     "        \"inferred\" (the default) uses 0.1 / sqrt(number of bulk eigenvalues).\n"
     "    margin: multiple of the bulk edge above which eigenvalues count as spikes\n"
     "        (default 1.0; values below 1 act as 1).\n"
     "    method: kernel for the bulk Stieltjes sums on the grid (default \"auto\",\n"
     "        chosen by the number of bulk eigenvalues):\n"
     "        exact: \"blocked\", \"blocked_tiled\", \"blocked_windowed\",\n"
     "            \"blocked_hybrid\", \"blocked_autovec\", \"naive\", \"autovec\" (exact to\n"
     "            rounding; the windowed forms sum only within eta * cutoff);\n"
     "        treecode presets: \"chebcode\", \"chebcode_fast\", \"chebcode_xtreme\",\n"
     "            \"chebcode_balanced\" (Chebyshev proxies, relative error between about\n"
     "            1e-9 and 1e-14 for typical spectra);\n"
     "        FFT family: \"fft5\", \"fft3\", \"fft2\" (grid convolution, relative error\n"
     "            about 1e-5);\n"
     "        \"auto\", \"speed_auto\", \"accuracy_auto\" pick one of these by size.\n"
     "    parallel: True to spread the grid sums over all cores (default False).\n"
     "    cutoff: window ratio for the windowed kernels, a positive float, or None\n"
     "        (the default) for no window.\n"
     "\n"
     "Returns a dict with keys:\n"
     "    \"k\": number of spikes;\n"
     "    \"spikes\": debiased population spikes, largest first;\n"
     "    \"spike_sample\": their sample eigenvalues, same order;\n"
     "    \"bulk_edge\": the fitted Marchenko–Pastur bulk edge;\n"
     "    \"sigma2\": the noise variance estimate;\n"
     "    \"bulk\": a dict of arrays of length n_points: \"lambda_grid\", \"density\",\n"
     "        \"w_re\", \"sample_stieltjes_real\", \"sample_stieltjes_imag\",\n"
     "        \"population_stieltjes_real\", \"population_stieltjes_imag\".\n"},
    {"detect_spikes_bema", as_cfunction<entry_detect_spikes_bema>(), kFlags,
     "detect_spikes_bema(eigenvalues, c, margin=1.0)\n--\n\n"
     "Detect spikes via BEMA (Bulk Eigenvalue Matching Analysis).\n"
     "\n"
     "Args:\n"
     "    eigenvalues: sample eigenvalues (1-D float64 array, finite, non-negative).\n"
     "    c: concentration ratio p/n, 0 < c <= 1.\n"
     "    margin: multiple of the Marchenko–Pastur bulk edge above which an\n"
     "        eigenvalue is a spike (default 1.0; values below 1 act as 1).\n"
     "\n"
     "Returns a dict with keys \"k\" (number of spikes), \"spike_indices\" (ascending\n"
     "indices into the ascending-sorted spectrum), \"bulk_edge\" and \"sigma2\".\n"},
    {"shrink_eigenvalues", as_cfunction<entry_shrink_eigenvalues>(), kFlags,
     "shrink_eigenvalues(eigenvalues, c, *, method=\"auto\", parallel=False)\n--\n\n"
     "Trace-preserving RIE non-linear shrinkage: ξ(λᵢ) with the trace rescaled\n"
     "to match the original spectrum."},
    {"stieltjes_transform", as_cfunction<entry_stieltjes_transform>(), kFlags,
     "stieltjes_transform(eigenvalues, eta=..., method=\"blocked\", precision=\"f64\", "
     "cutoff=..., parallel=False)\n--\n\n"},
    {"ledoit_wolf_shrinkage", as_cfunction<entry_ledoit_wolf_shrinkage>(), kFlags,
     "ledoit_wolf_shrinkage(eigenvalues, c)\n--\n\n"
     "Raw Ledoit–Wolf non-linear shrinkage ξ(λᵢ) for every eigenvalue\n"
     "(not trace-rescaled; use `shrink_eigenvalues` for the trace-preserving\n"
     "variant)."},
    {"clean_correlation_matrix", as_cfunction<entry_clean_correlation_matrix>(), kFlags,
     "clean_correlation_matrix(correlation, c)\n--\n\n"
     "Clean a sample correlation matrix via RIE eigenvalue shrinkage + eigenvector\n"
     "angular overlap correction.\n"
     "\n"
     "Args:\n"
     "    correlation: square sample correlation matrix (2-D float64 array, finite,\n"
     "        any strides; symmetry is assumed).\n"
     "    c: concentration ratio p/n, 0 < c <= 1.\n"
     "\n"
     "Returns a dict with keys:\n"
     "    \"covariance\": the cleaned covariance matrix, n x n;\n"
     "    \"eigenvectors\": n x n, column i the eigenvector of the i-th largest raw\n"
     "        eigenvalue;\n"
     "    \"eigenvalues\": the RIE-shrunk eigenvalues, entry i for column i;\n"
     "    \"overlaps\": the squared BBP overlap of each eigenvector, in [0, 1);\n"
     "    \"sigma2\": the noise variance estimated from the raw eigenvalues.\n"},
    {"detect_spikes_tracy_widom", as_cfunction<entry_detect_spikes_tracy_widom>(), kFlags,
     "detect_spikes_tracy_widom(eigenvalues, c, sigma2=..., significance=0.05)\n--\n\n"
     "Detect spikes by Tracy–Widom edge thresholding.\n"
     "\n"
     "Args:\n"
     "    eigenvalues: sample eigenvalues (1-D float64 array, finite, non-negative).\n"
     "    c: concentration ratio p/n, 0 < c <= 1.\n"
     "    sigma2: noise variance, a positive float; None or \"inferred\" (the\n"
     "        default) estimates it from the median eigenvalue.\n"
     "    significance: false-alarm level of the edge test, in (0, 1) (default 0.05).\n"
     "\n"
     "Returns a dict with keys \"k\" (number of spikes), \"spike_indices\" (ascending\n"
     "indices into the ascending-sorted spectrum), \"bulk_edge\" and \"sigma2\".\n"},
    {"direct_precision_shrinkage", as_cfunction<entry_direct_precision_shrinkage>(), kFlags,
     "direct_precision_shrinkage(eigenvalues, c)\n--\n\n"
     "Direct precision matrix shrinkage (Direct Nonlinear Shrinkage).\n"
     "\n"
     "Estimates the eigenvalues of the precision matrix (the inverse covariance)\n"
     "directly, as the precision counterpart of the RIE covariance shrinkage.\n"
     "\n"
     "Args:\n"
     "    eigenvalues: sample eigenvalues (1-D float64 array, finite, non-negative).\n"
     "    c: concentration ratio p/n, 0 < c <= 1.\n"
     "\n"
     "Returns a dict with keys:\n"
     "    \"precision_eigenvalues\": one value per input eigenvalue, in input order.\n"},
    {"stieltjes_transform_with_deriv", as_cfunction<entry_stieltjes_transform_with_deriv>(),
     kFlags,
     "stieltjes_transform_with_deriv(eigenvalues, eta=...)\n--\n\n"
     "Empirical Stieltjes transform at every eigenvalue together with its\n"
     "analytic derivative with respect to the real query point: the sums\n"
     "G_i = sum_j 1/(l_i - l_j - i*eta) and D_i = -sum_j 1/(l_i - l_j - i*eta)**2,\n"
     "computed by an exact sequential O(p²) kernel (not divided by p).\n"
     "\n"
     "Args:\n"
     "    eigenvalues: the spectrum (1-D float64 array, finite, non-empty).\n"
     "    eta: regularisation, a positive float; None or \"inferred\" (the default)\n"
     "        uses 0.1 / sqrt(p).\n"
     "\n"
     "Returns a dict of float64 arrays of length p: \"real\" and \"imag\" (the parts\n"
     "of G), \"deriv_real\" and \"deriv_imag\" (the parts of D).\n"},
    {"estimate_population_eigenvalues", as_cfunction<entry_estimate_population_eigenvalues>(),
     kFlags,
     "estimate_population_eigenvalues(eigenvalues, c, margin=1.0)\n--\n\n"
     "Estimate the population eigenvalues from sample eigenvalues.\n"
     "\n"
     "Detects the spikes (BEMA), debiases them by the inverse BBP map, and maps the\n"
     "remaining bulk eigenvalues by the Ledoit–Wolf / RIE estimator taken over the\n"
     "bulk alone.\n"
     "\n"
     "Returns a dict with keys \"k\", \"spikes\" (debiased, largest sample spike first),\n"
     "\"spike_sample\" (their sample eigenvalues, same order), \"bulk_edge\", \"sigma2\",\n"
     "\"bulk_population\" (the estimate of each bulk eigenvalue, parallel to\n"
     "\"bulk_sample\") and \"bulk_sample\" (the non-spike eigenvalues, ascending).\n"},
    {nullptr, nullptr, 0, nullptr},
};

// populate_module creates and adds functions in this order, not in table order, so this list
// decides the order of __all__. Each name must match an ml_name in kMethods, or initialisation
// fails with SystemError. A table entry missing from this list is never added.
constexpr const char* kRegistrationOrder[] = {
    "deconvolve_spiked",
    "direct_precision_shrinkage",
    "clean_correlation_matrix",
    "stieltjes_transform",
    "stieltjes_transform_with_deriv",
    "detect_spikes_bema",
    "detect_spikes_tracy_widom",
    "inverse_bbp",
    "analyze_spikes",
    "estimate_population_eigenvalues",
    "ledoit_wolf_shrinkage",
    "shrink_eigenvalues",
};

// This is a linear search that stops at the sentinel whose ml_name is null. It returns null when
// no entry has the name.
PyMethodDef* definition(const char* name) {
  for (PyMethodDef* def = kMethods; def->ml_name != nullptr; ++def)
    if (std::strcmp(def->ml_name, name) == 0) return def;
  return nullptr;
}

// Appends the name to __all__ (created when missing) and sets the attribute.
int add_to_module(PyObject* module, PyObject* name, PyObject* value) {
  // A missing attribute shows up as AttributeError, and that alone means __all__ is absent. Any
  // other error goes back to the caller at once.
  PyRef all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    // The new empty list is stored on the module before anything is appended, so the appends below
    // land in the module's own list.
    all = PyRef(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  // An existing __all__ of another type, such as a tuple, is refused with a TypeError that names
  // that type's __qualname__.
  if (!PyList_Check(all.get())) {
    PyRef qualname(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(all.get())), "__qualname__"));
    if (!qualname) return -1;
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of 'list'", qualname.get());
    return -1;
  }
  // When the append fails, its pending error is replaced by the panic exception.
  if (PyList_Append(all.get(), name) < 0) {
    set_panic("could not append __name__ to __all__");
    return -1;
  }
  // The name is already in __all__ when the attribute is set. A failure here returns -1 with the
  // error that PyObject_SetAttr set.
  return PyObject_SetAttr(module, name, value);
}

// If either string cannot be made, -1 is returned with that error pending, and any string already
// made is released by its PyRef.
int add_str(PyObject* module, const char* name, const char* text) {
  PyRef key(PyUnicode_FromString(name));
  PyRef value(PyUnicode_FromString(text));
  if (!key || !value) return -1;
  return add_to_module(module, key.get(), value.get());
}

// This is the Py_mod_exec step. It runs on the module object that CPython created and returns 0,
// or -1 with an error set.
int populate_module(PyObject* module) {
  // The module's name is passed to each function as its __module__.
  PyRef module_name(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  for (const char* fname : kRegistrationOrder) {
    PyMethodDef* def = definition(fname);
    if (def == nullptr) {
      PyErr_Format(PyExc_SystemError, "quorvalen: no method definition for %s", fname);
      return -1;
    }
    // The module is passed as self, so each function's __self__ is the module. The class argument
    // is null because no entry uses METH_METHOD.
    PyRef function(PyCMethod_New(def, module, module_name.get(), nullptr));
    if (!function) return -1;
    // The key comes from the function's own __name__, so the attribute name and the __all__ entry
    // always match what the function reports.
    PyRef name(PyObject_GetAttrString(function.get(), "__name__"));
    if (!name) return -1;
    if (!PyUnicode_Check(name.get())) {
      PyErr_SetString(PyExc_TypeError, "function __name__ is not a str");
      return -1;
    }
    if (add_to_module(module, name.get(), function.get()) < 0) return -1;
  }
  // Both strings go through add_to_module, so "__version__" and "__doc__" are appended to __all__
  // as well as set as attributes.
  if (add_str(module, "__version__", kVersion) < 0) return -1;
  if (add_str(module, "__doc__", kModuleDoc) < 0) return -1;
  return 0;
}

// There is a single exec slot, ended by the zero entry. No create slot is given, so CPython makes
// a plain module object.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(populate_module)},
    {0, nullptr},
};

// m_size is 0, so there is no per-module state. The methods field is null, so functions come only
// from populate_module. No traverse, clear or free hooks are given.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "quorvalen",
    "",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace quorvalen::python

// In multi-phase initialisation, PyModuleDef_Init returns the definition and not a module. CPython
// then creates the module and runs kSlots.
PyMODINIT_FUNC PyInit_quorvalen(void) { return PyModuleDef_Init(&quorvalen::python::kModule); }
