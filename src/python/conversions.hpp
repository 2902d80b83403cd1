// The conversions that turn Python arguments into plain values, and the validation
// routines shared by the entries, with their exact messages.
//
// Every failed conversion carries the note "while processing '<name>'" (where the
// interpreter offers add_note); validation failures carry none. Where a conversion
// replaces the interpreter's error by its own (the FloatOrInferred and lambda_hat
// conversions), a KeyboardInterrupt, SystemExit or MemoryError is kept instead.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/matrix.hpp"
#include "python/py.hpp"
#include "stieltjes/stieltjes.hpp"

namespace quorvalen::python {

using stieltjes::ParallelMode;
using stieltjes::StieltjesMethod;

// Adds the note to the pending Python error and throws it.
[[noreturn]] void fail_with_note(const char* name);
// Sets a new error of the given type and message, adds the note and throws it.
[[noreturn]] void fail_conversion(PyObject* type, const std::string& message, const char* name);

// "'<qualname>' object is not an instance of '<target>'" ("'None' is not ..." for None).
std::string not_an_instance(PyObject* obj, const char* target);

// A NumPy ndarray (or subclass) of `ndim` dimensions whose dtype is equivalent to
// float64; returns the same borrowed object.
PyObject* extract_array(PyObject* obj, const char* name, int ndim);

double to_double(PyObject* obj, const char* name);
std::uint64_t to_count(PyObject* obj, const char* name);
std::string to_text(PyObject* obj, const char* name);
bool to_bool(PyObject* obj, const char* name);
// A float the caller may leave to the module (eta, cutoff, sigma2): a float, or absent
// (nothing) when the argument is missing, `...` (the default the signatures show), None or
// the string "inferred".
std::optional<double> to_float_or_inferred(PyObject* obj, const char* name);
// absent -> off, None -> unspecified, else the bool conversion
ParallelMode to_parallel(PyObject* obj, const char* name);

// The elements of a one-dimensional float64 array, in element order. Both copies check
// the array again as extract_array did (the later conversions may have changed it) and
// read it as it is at the copy.
std::vector<double> copy_contiguous_array(PyObject* array);
// The elements of a two-dimensional float64 array of any strides, row-major.
Matrix copy_matrix(PyObject* array);

void check_finite(std::span<const double> values, const char* name);
// Finite values only, none below -1e-10 * max(1, largest magnitude); the small negatives
// that pass are set to 0 in place.
void validate_eigenvalues_clamp_small_negatives(std::vector<double>& values);
double resolve_eta(std::optional<double> eta, std::uint64_t p);
std::optional<double> resolve_cutoff(std::optional<double> cutoff);
void check_concentration(double c);
StieltjesMethod parse_method(const std::string& text);

bool is_positive_finite(double x);

}  // namespace quorvalen::python
