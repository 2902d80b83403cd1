// The Python C API (stable ABI), owning references and the errors that travel to the
// call frame.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <utility>

namespace quorvalen::python {

// True once the interpreter has begun to finalize (its exit functions ran, or it ended a
// thread inside this module): from then on a thread may be ended by a forced unwind
// through our frames without the interpreter lock, so references are no longer released.
bool interpreter_ending_threads() noexcept;

// An owned reference; move-only, so early returns and exceptions release it. One still
// held by a frame that a thread's end unwinds is left alone: without the interpreter
// lock it cannot be released, and the process is going away.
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
  ~PyRef() {
    if (p_ != nullptr && !interpreter_ending_threads()) Py_DECREF(p_);
  }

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

// KeyboardInterrupt, SystemExit or MemoryError (or a subclass) is the pending error (false
// when none is pending).
// These three are never replaced by another error or dropped: a Ctrl-C, an exit request
// or exhausted memory reaches the caller as it was raised.
bool must_propagate();
// Drops the pending error that the caller replaces by its own, unless it must propagate
// (then it is thrown as PythonErrorSet).
void clear_error();

// The interpreter could not create an object the module needs: a MemoryError (or a
// KeyboardInterrupt or SystemExit) goes to the caller; any other pending error is
// reported as unraisable and the call ends with the panic exception.
[[noreturn]] void object_creation_failed();

// `obj`, or object_creation_failed() when it is null.
PyRef created(PyObject* obj);

// The UTF-8 text of a str; false (with the error cleared) if it cannot be encoded.
// Errors that must propagate are thrown.
bool utf8_of(PyObject* str, std::string& out);

}  // namespace quorvalen::python
