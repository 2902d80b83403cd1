// The twelve entry functions of the module (the varargs-with-keywords form).
#pragma once

#include "python/py.hpp"

namespace quorvalen::python {

// Each entry follows CPython's calling form for functions taking a positional tuple and a keyword
// dict: the definitions ignore self, args holds the positional arguments, kwargs the keyword ones,
// and the result is a new reference, or null with a Python exception set when the call fails.
PyObject* entry_stieltjes_transform(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* entry_stieltjes_transform_with_deriv(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* entry_shrink_eigenvalues(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* entry_ledoit_wolf_shrinkage(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* entry_direct_precision_shrinkage(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* entry_inverse_bbp(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* entry_detect_spikes_bema(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* entry_detect_spikes_tracy_widom(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* entry_analyze_spikes(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* entry_estimate_population_eigenvalues(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* entry_deconvolve_spiked(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* entry_clean_correlation_matrix(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace quorvalen::python
