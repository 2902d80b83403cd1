/*
 * Turns Python call arguments into C++ values and checks them, reporting failures as Python
 * exceptions that carry a note naming the parameter. Arrays are checked for an ndarray of the
 * expected rank with a float64-equivalent dtype, and the copy functions repeat that check just
 * before reading memory. Scalars go through the interpreter's float, index, str and bool
 * protocols, with numpy's bool accepted by type name. The validators at the end raise ValueError
 * with the offending value formatted into the message.
 */
#include "python/conversions.hpp"

#include <cmath>
#include <cstring>

#include "common/invariant.hpp"
#include "python/numfmt.hpp"
#include "python/numpy_api.hpp"

namespace quorvalen::python {
namespace {

std::string type_qualname(PyObject* obj) {
  // Any failure to read the name clears the error and yields a placeholder, so building a message
  // never raises on its own.
  PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
  std::string text;
  if (!name || !PyUnicode_Check(name.get()) || !utf8_of(name.get(), text)) {
    clear_error();
    return "<failed to extract type name>";
  }
  return text;
}

bool type_attr_is(PyObject* type, const char* attr, const char* expected) {
  PyRef value(PyObject_GetAttrString(type, attr));
  std::string text;
  // Any failure, including a non-str attribute, counts as no match and leaves no error set.
  if (!value || !PyUnicode_Check(value.get()) || !utf8_of(value.get(), text)) {
    clear_error();
    return false;
  }
  return text == expected;
}

void add_note(const char* name) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // Normalising turns the pending error into an exception instance so add_note can be called on
  // it; the traceback is reattached first so it survives the restore.
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr) {
    if (tb != nullptr) PyException_SetTraceback(value, tb);
    const std::string note = std::string("while processing '") + name + "'";
    PyObject* r = PyObject_CallMethod(value, "add_note", "s", note.c_str());
    if (r == nullptr) {
      PyErr_Clear();  // interpreters before 3.11 have no notes
    } else {
      Py_DECREF(r);
    }
  }
  PyErr_Restore(type, value, tb);
}

}  // namespace

void fail_with_note(const char* name) {
  add_note(name);
  raise_set();
}

void fail_conversion(PyObject* type, const std::string& message, const char* name) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                        "replace");
  if (text != nullptr) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
  fail_with_note(name);
}

std::string not_an_instance(PyObject* obj, const char* target) {
  if (obj == Py_None) return std::string("'None' is not an instance of '") + target + "'";
  return "'" + type_qualname(obj) + "' object is not an instance of '" + target + "'";
}

PyObject* extract_array(PyObject* obj, const char* name, int ndim) {
  ensure_numpy_api();
  // A wrong rank or dtype is reported with the same "not an instance of 'ndarray'" wording as a
  // wrong type.
  bool ok = PyObject_TypeCheck(obj, &PyArray_Type) &&
            PyArray_NDIM(reinterpret_cast<PyArrayObject*>(obj)) == ndim;
  if (ok) {
    PyArray_Descr* f64 = PyArray_DescrFromType(NPY_DOUBLE);
    if (f64 == nullptr) throw BrokenInvariant("NumPy returned no float64 descriptor");
    ok = PyArray_EquivTypes(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(obj)), f64);
    Py_DECREF(f64);
  }
  if (!ok) fail_conversion(PyExc_TypeError, not_an_instance(obj, "ndarray"), name);
  return obj;
}

namespace {

// The conversions after the extraction can run Python code (__float__, __index__, a
// metaclass's attributes) that reshapes the array, changes its dtype or replaces its
// buffer. The copy therefore repeats the extraction's checks and reads shape, strides
// and data only now, with no Python code in between.
PyArrayObject* array_as_it_is_now(PyObject* array, const char* name, int ndim) {
  return reinterpret_cast<PyArrayObject*>(extract_array(array, name, ndim));
}

}  // namespace

double to_double(PyObject* obj, const char* name) {
  const double v = PyFloat_AsDouble(obj);
  // -1.0 is also an ordinary result, so it marks a failure only while an error is set.
  if (v == -1.0 && PyErr_Occurred()) fail_with_note(name);
  return v;
}

std::uint64_t to_count(PyObject* obj, const char* name) {
  PyRef index;
  PyObject* integer = obj;
  // Non-int objects pass through __index__, so floats are refused while integer-like objects are
  // accepted; negative values fail in the unsigned conversion.
  if (!PyLong_Check(obj)) {
    index = PyRef(PyNumber_Index(obj));
    if (!index) fail_with_note(name);
    integer = index.get();
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(integer);
  // The all-ones value is also a valid count, so the pending error decides.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) fail_with_note(name);
  return v;
}

std::string to_text(PyObject* obj, const char* name) {
  if (!PyUnicode_Check(obj)) fail_conversion(PyExc_TypeError, not_an_instance(obj, "str"), name);
  PyRef bytes(PyUnicode_AsUTF8String(obj));
  if (!bytes) fail_with_note(name);
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) fail_with_note(name);
  return std::string(data, static_cast<std::size_t>(size));
}

bool to_bool(PyObject* obj, const char* name) {
  // Only the exact bool type is accepted directly; an int such as 1 is refused.
  if (Py_TYPE(obj) == &PyBool_Type) return obj == Py_True;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  if (type_attr_is(type, "__module__", "numpy") &&
      (type_attr_is(type, "__name__", "bool_") || type_attr_is(type, "__name__", "bool"))) {
    // __bool__ is looked up on the type and called with obj, and its result must itself be exactly
    // bool.
    PyRef method(PyObject_GetAttrString(type, "__bool__"));
    if (!method) {
      clear_error();
      fail_conversion(PyExc_TypeError,
                      "object of type '" + type_qualname(obj) +
                          "' does not define a '__bool__' conversion",
                      name);
    }
    PyRef result(PyObject_CallFunctionObjArgs(method.get(), obj, nullptr));
    if (!result) fail_with_note(name);
    if (Py_TYPE(result.get()) != &PyBool_Type)
      fail_conversion(PyExc_TypeError, not_an_instance(result.get(), "bool"), name);
    return result.get() == Py_True;
  }
  fail_conversion(PyExc_TypeError, not_an_instance(obj, "bool"), name);
}

std::optional<double> to_float_or_inferred(PyObject* obj, const char* name) {
  // The signatures show these defaults as `...`; passing that shown value leaves it to us.
  if (obj == nullptr || obj == Py_Ellipsis) return std::nullopt;
  const double v = PyFloat_AsDouble(obj);
  // Anything float() accepts is taken as a number before None or "inferred" are considered.
  if (!(v == -1.0 && PyErr_Occurred())) return v;
  if (must_propagate()) fail_with_note(name);
  PyErr_Clear();
  if (obj == Py_None) return std::nullopt;
  if (PyUnicode_Check(obj)) {
    std::string text;
    if (utf8_of(obj, text) && text == "inferred") return std::nullopt;
  }
  fail_conversion(PyExc_ValueError, "expected a float, None, or the string 'inferred'", name);
}

ParallelMode to_parallel(PyObject* obj, const char* name) {
  // Absent means off, while an explicit None leaves the mode unspecified.
  if (obj == nullptr) return ParallelMode::off;
  if (obj == Py_None) return ParallelMode::unspecified;
  return to_bool(obj, name) ? ParallelMode::on : ParallelMode::off;
}

std::vector<double> copy_contiguous_array(PyObject* array) {
  PyArrayObject* arr = array_as_it_is_now(array, "eigenvalues", 1);
  const npy_intp n = PyArray_DIMS(arr)[0];
  if (n == 0) return {};
  const int flags = PyArray_FLAGS(arr);
  const void* data = PyArray_DATA(arr);
  // Both contiguity flags are accepted since a 1-D contiguous array has 8-byte steps either way;
  // misaligned or null data is refused before the single memcpy.
  if (!(flags & (NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_F_CONTIGUOUS)) || !(flags & NPY_ARRAY_ALIGNED) ||
      data == nullptr)
    raise_value_error("eigenvalues must be contiguous");
  std::vector<double> values(static_cast<std::size_t>(n));
  std::memcpy(values.data(), data, values.size() * sizeof(double));
  return values;
}

Matrix copy_matrix(PyObject* array) {
  PyArrayObject* arr = array_as_it_is_now(array, "correlation", 2);
  const npy_intp* dims = PyArray_DIMS(arr);
  const npy_intp* strides = PyArray_STRIDES(arr);
  // Elements are copied one at a time through the strides, so any layout, including non-contiguous
  // views, is read; memcpy avoids unaligned double loads.
  Matrix m(static_cast<std::size_t>(dims[0]), static_cast<std::size_t>(dims[1]));
  // With zero rows or columns the data pointer is never touched.
  if (m.data.empty()) return m;
  const char* base = static_cast<const char*>(PyArray_DATA(arr));
  for (npy_intp i = 0; i < dims[0]; ++i)
    for (npy_intp j = 0; j < dims[1]; ++j)
      std::memcpy(&m(static_cast<std::size_t>(i), static_cast<std::size_t>(j)),
                  base + i * strides[0] + j * strides[1], sizeof(double));
  return m;
}

void check_finite(std::span<const double> values, const char* name) {
  for (double x : values)
    if (!std::isfinite(x))
      raise_value_error(std::string(name) + " must be finite (found NaN or infinity)");
}

void validate_eigenvalues_clamp_small_negatives(std::vector<double>& values) {
  check_finite(values, "eigenvalues");
  if (values.empty()) return;
  // check_finite runs first so fmax sees finite values. E.g. largest 5e3 gives tol 5e-7: -1e-8 is
  // clamped to 0, -1e-6 raises; below 1 the tolerance stays 1e-10.
  double largest = 0.0;
  for (double x : values) largest = std::fmax(largest, std::fabs(x));
  const double tol = 1e-10 * std::fmax(1.0, largest);
  for (double& x : values) {
    if (x < -tol)
      raise_value_error("eigenvalues must be non-negative (found " + format_double(x) +
                        ", tolerance " + format_sci3(tol) +
                        "); covariance eigenvalues cannot be significantly negative");
    if (x < 0.0) x = 0.0;
  }
}

bool is_positive_finite(double x) { return x > 0.0 && std::isfinite(x); }

double resolve_eta(std::optional<double> eta, std::uint64_t p) {
  // The default for p is checked like an explicit value.
  const double v = eta ? *eta : stieltjes::default_eta(p);
  if (!is_positive_finite(v))
    raise_value_error("eta must be a positive finite number, got " + format_double(v));
  return v;
}

std::optional<double> resolve_cutoff(std::optional<double> cutoff) {
  if (!cutoff) return std::nullopt;
  if (!is_positive_finite(*cutoff))
    raise_value_error("cutoff ratio must be a positive finite number, got " +
                      format_double(*cutoff));
  return cutoff;
}

void check_concentration(double c) {
  // Written negated so that NaN fails the check.
  if (!(c > 0.0 && c <= 1.0))
    raise_value_error("c (concentration ratio p/n) must satisfy 0 < c <= 1, got " +
                      format_double(c));
}

StieltjesMethod parse_method(const std::string& text) {
  if (const auto method = stieltjes::method_from_name(text)) return *method;
  raise_value_error("unknown method '" + text + "'");
}

}  // namespace quorvalen::python
