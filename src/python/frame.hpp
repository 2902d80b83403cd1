// The call frame around every entry body and the frame that releases the interpreter
// lock around numeric work.
#pragma once

#include <new>
#include <stdexcept>
#include <string>

#include "common/invariant.hpp"
#include "python/py.hpp"

namespace quorvalen::python {

// The binding layer's panic exception class (derived from BaseException, so that
// `except Exception` does not catch it), created once on first use.
PyObject* panic_exception_type();
void set_panic(const std::string& message);
void set_error(PyObject* type, const std::string& message);

// Runs an entry body: a result is returned as is; a Python error is raised; a broken
// invariant becomes the panic exception; exhausted memory becomes MemoryError.
template <class Body>
PyObject* call_frame(Body&& body) noexcept {
  try {
    return body().release();
  } catch (const PythonErrorSet&) {
  } catch (const PythonError& e) {
    set_error(e.type, e.message);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_panic(e.what());
  } catch (...) {
    set_panic("quorvalen: a computation failed without a message");
  }
  return nullptr;
}

// Runs a computation that touches no Python object with the interpreter lock released;
// the lock is taken back before anything else happens, also when it throws.
template <class F>
decltype(auto) without_gil(F&& f) {
  struct Reacquire {
    PyThreadState* state;
    ~Reacquire() { PyEval_RestoreThread(state); }
  } guard{PyEval_SaveThread()};
  return f();
}

}  // namespace quorvalen::python
