// NumPy's native array interface, loaded by the module itself from the _ARRAY_API capsule
// of numpy's core (so one build runs on NumPy 1.x and 2.x).
#pragma once

#include "python/py.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_15_API_VERSION
#define NPY_TARGET_VERSION NPY_1_15_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL quorvalen_numpy_api_table
#ifndef QUORVALEN_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include <numpy/arrayobject.h>
#pragma GCC diagnostic pop

namespace quorvalen::python {

// Obtains the interface table on first use (once per process; a failed attempt is tried
// again by the next call). A failure ends the call with the panic exception.
void ensure_numpy_api();

}  // namespace quorvalen::python
