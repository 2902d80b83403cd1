// The call frame around every entry body and the frame that releases the interpreter
// lock around numeric work.
#pragma once

#include <new>
#include <stdexcept>
#include <string>

#include "common/interrupt.hpp"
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

// Takes the interpreter lock back for a thread that released it with PyEval_SaveThread:
// the one place that does, for the frames below.
void retake_lock(PyThreadState* state);

// With the lock released by the thread of `state`: takes the lock back for a moment and runs
// the pending signal handlers (Ctrl-C raises KeyboardInterrupt in one), then releases the
// lock again. True when a handler raised; its exception stays set for the call to report.
bool signal_raised(PyThreadState*& state);

// Releases the interpreter lock for its lifetime and takes it back (retake_lock) however
// the scope ends.
class ReleasedLock {
 public:
  ReleasedLock() : state_(PyEval_SaveThread()) {}
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;
  ~ReleasedLock() { retake_lock(state_); }
  bool signal_raised() { return python::signal_raised(state_); }

 private:
  PyThreadState* state_;
};

// Runs a computation that touches no Python object with the interpreter lock released;
// the lock is taken back before anything else happens, also when it throws.
template <class F>
decltype(auto) without_gil(F&& f) {
  ReleasedLock released;
  return f();
}

// The same for a long computation that takes an InterruptCheck: each check runs the pending
// signal handlers (signal_raised). When one raised, the computation stops (it throws
// Interrupted, freeing what it held) and the call raises that handler's exception.
template <class F>
decltype(auto) without_gil_interruptible(F&& f) {
  ReleasedLock released;
  const auto check = [&released] { return released.signal_raised(); };
  try {
    return f(InterruptCheck(check));
  } catch (const Interrupted&) {
    throw PythonErrorSet{};
  }
}

}  // namespace quorvalen::python
