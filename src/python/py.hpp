// The Python C API (stable ABI), owning references and the errors that travel to the
// call frame.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <utility>

namespace quorvalen::python {

// An owned reference; move-only, so early returns and exceptions release it.
class PyRef {
 public:
  PyRef() = default;
  explicit PyRef(PyObject* owned) noexcept : p_(owned) {}
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// A Python exception is already set on this thread.
struct PythonErrorSet {};

// A Python exception to raise, held as type and message until the call frame.
struct PythonError {
  PyObject* type;
  std::string message;
};

[[noreturn]] inline void raise_set() { throw PythonErrorSet{}; }
[[noreturn]] inline void raise(PyObject* type, std::string message) {
  throw PythonError{type, std::move(message)};
}
[[noreturn]] inline void raise_value_error(std::string message) {
  raise(PyExc_ValueError, std::move(message));
}

// The interpreter could not create an object the module needs (memory exhausted): any
// pending error is reported as unraisable and the call ends with the panic exception.
[[noreturn]] void object_creation_failed();

// `obj`, or object_creation_failed() when it is null.
PyRef created(PyObject* obj);

// The UTF-8 text of a str; false (with the error cleared) if it cannot be encoded.
bool utf8_of(PyObject* str, std::string& out);

}  // namespace quorvalen::python
