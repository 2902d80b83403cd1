// The call frame around every entry body and the frame that releases the interpreter
// lock around numeric work.
#pragma once

#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "common/headroom.hpp"
#include "common/interrupt.hpp"
#include "common/invariant.hpp"
#include "python/py.hpp"

namespace quorvalen::python {

// The binding layer's panic exception class (derived from BaseException, so that
// `except Exception` does not catch it), created once on first use.
PyObject* panic_exception_type();
void set_panic(const std::string& message);
void set_error(PyObject* type, const std::string& message);

// Registers, on the first call, the exit function that tells PyRef when the interpreter
// begins to finalize (CPython runs the exit functions before it ends other threads).
void watch_interpreter_exit();

// Runs an entry body: a result is returned as is; a Python error is raised; a broken
// invariant becomes the panic exception; exhausted memory becomes MemoryError; a value
// beyond the range of doubles becomes OverflowError. Not noexcept, and what is not a C++
// exception goes on: a thread that the interpreter ends unwinds through here.
template <class Body>
PyObject* call_frame(Body&& body) {
  // glibc makes libstdc++'s per-thread exception state on the thread's first throw and
  // ends the process if memory is short by then: make it now, before the call allocates.
  prepare_exception_state();
  try {
    watch_interpreter_exit();
    return body().release();
  } catch (const PythonErrorSet&) {
  } catch (const PythonError& e) {
    set_error(e.type, e.message);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::overflow_error& e) {
    set_error(PyExc_OverflowError, e.what());
  } catch (const std::exception& e) {
    set_panic(e.what());
  } catch (...) {
    // A forced unwind is no C++ exception (it has no exception object to point to).
    if (!std::current_exception()) throw;
    set_panic("quorvalen: a computation failed without a message");
  }
  return nullptr;
}

// Releasing and re-taking the interpreter lock. Every re-take goes through retake_lock.
// While the interpreter finalizes, CPython does not give the lock to any other thread: it
// ends the thread instead (up to 3.13 with pthread_exit, which unwinds the thread's C++
// frames as a forced unwind). That unwind must reach the interpreter's own frames, so a
// re-take never happens in a destructor or below a noexcept frame, and every catch-all on
// the way rethrows it. While it passes, the frames' references to Python objects are left
// alone (PyRef), since releasing them needs the lock.
PyThreadState* release_lock() noexcept;
void retake_lock(PyThreadState* state);

// With the lock released by the thread of `state`: takes the lock back for a moment and runs
// the pending signal handlers (Ctrl-C raises KeyboardInterrupt in one), then releases the
// lock again. True when a handler raised; its exception stays set for the call to report.
bool signal_raised(PyThreadState*& state);

// Runs f(state) with the interpreter lock released, `state` being the thread's saved state
// (for signal_raised). Its result or its exception is held until the lock is back, so the
// lock is re-taken in plain code, never while unwinding; a forced unwind from inside f (a
// thread ended at a signal check) goes on without the lock.
template <class F>
auto with_lock_released(F&& f) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&, PyThreadState*&>>) {
    with_lock_released([&](PyThreadState*& state) {
      f(state);
      return true;
    });
  } else {
    PyThreadState* state = release_lock();
    std::optional<std::invoke_result_t<F&, PyThreadState*&>> result;
    std::exception_ptr failure;
    try {
      result.emplace(f(state));
    } catch (...) {
      if (!std::current_exception()) throw;  // a forced unwind is no C++ exception
      failure = std::current_exception();
    }
    retake_lock(state);
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

// Runs a computation that touches no Python object with the interpreter lock released.
template <class F>
auto without_gil(F&& f) {
  return with_lock_released([&](PyThreadState*&) { return f(); });
}

// The same for a long computation that takes an InterruptCheck: each check runs the pending
// signal handlers (signal_raised). When one raised, the computation stops (it throws
// Interrupted, freeing what it held) and the call raises that handler's exception.
template <class F>
auto without_gil_interruptible(F&& f) {
  try {
    return with_lock_released([&](PyThreadState*& state) {
      const auto check = [&state] { return signal_raised(state); };
      return f(InterruptCheck(check));
    });
  } catch (const Interrupted&) {
    throw PythonErrorSet{};
  }
}

}  // namespace quorvalen::python
