/*
 * Gives the entries their lock handling and error construction. An atexit hook, registered once,
 * raises a process-wide flag when the interpreter starts to exit, and retake_lock raises the same
 * flag when retaking the lock unwinds; interpreter_ending_threads reads it. release_lock and
 * retake_lock bracket work done without the interpreter lock, and signal_raised briefly retakes it
 * to poll signals. set_error and set_panic build exceptions from UTF-8 text, and must_propagate
 * lets created, clear_error and utf8_of raise interrupts, exits and memory errors instead of
 * discarding them.
 */
#include "python/frame.hpp"

#include <atomic>

namespace quorvalen::python {
namespace {

std::atomic<bool> ending_threads{false};

PyObject* mark_interpreter_exit(PyObject*, PyObject*) {
  ending_threads.store(true, std::memory_order_relaxed);
  Py_RETURN_NONE;
}

PyMethodDef kMarkInterpreterExit = {"_quorvalen_interpreter_exit", mark_interpreter_exit,
                                    METH_NOARGS, nullptr};

}  // namespace

bool interpreter_ending_threads() noexcept {
  return ending_threads.load(std::memory_order_relaxed);
}

void watch_interpreter_exit() {
  // watching turns true only after registration has succeeded, so a failed attempt is tried again
  // on the next call.
  static bool watching = false;  // read and written with the interpreter lock held
  if (watching) return;
  PyRef atexit(PyImport_ImportModule("atexit"));
  // Each step runs only if the one before it succeeded; a failure anywhere leaves registered null,
  // and raise_set throws the pending error.
  PyRef mark = atexit ? PyRef(PyCFunction_NewEx(&kMarkInterpreterExit, nullptr, nullptr)) : PyRef();
  PyRef registered =
      mark ? PyRef(PyObject_CallMethod(atexit.get(), "register", "O", mark.get())) : PyRef();
  if (!registered) raise_set();
  watching = true;
}

PyThreadState* release_lock() noexcept { return PyEval_SaveThread(); }

void retake_lock(PyThreadState* state) {
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    // Only the forced unwind of a thread that the finalizing interpreter ends can leave
    // the interpreter: let it go.
    ending_threads.store(true, std::memory_order_relaxed);
    throw;
  }
}

// state is updated to the new thread state on release. A failing PyErr_CheckSignals leaves its
// exception pending for the caller.
bool signal_raised(PyThreadState*& state) {
  retake_lock(state);
  const bool raised = PyErr_CheckSignals() != 0;
  state = release_lock();
  return raised;
}

PyObject* panic_exception_type() {
  // Created with the interpreter lock held, so the first use cannot race.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "quorvalen.PanicException",
      "A broken internal invariant of quorvalen. Derived from BaseException so that "
      "`except Exception` does not swallow it.",
      PyExc_BaseException, nullptr);
  return type;
}

void set_error(PyObject* type, const std::string& message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                        "replace");
  if (text == nullptr) return;  // the decoder's MemoryError stands
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

void set_panic(const std::string& message) {
  PyObject* type = panic_exception_type();
  // The type is a function-local static, so if its creation fails once, every later panic is
  // raised as SystemError.
  if (type == nullptr) {
    PyErr_Clear();
    type = PyExc_SystemError;
  }
  set_error(type, message);
}

bool must_propagate() {
  return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) ||
         PyErr_ExceptionMatches(PyExc_SystemExit) || PyErr_ExceptionMatches(PyExc_MemoryError);
}

void object_creation_failed() {
  if (must_propagate()) raise_set();
  // Any other pending error is printed as unraisable and then replaced by a BrokenInvariant.
  if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
  throw BrokenInvariant("quorvalen could not create a Python object (memory exhausted?)");
}

PyRef created(PyObject* obj) {
  if (obj == nullptr) object_creation_failed();
  return PyRef(obj);
}

void clear_error() {
  if (must_propagate()) raise_set();
  PyErr_Clear();
}

bool utf8_of(PyObject* str, std::string& out) {
  PyRef bytes(PyUnicode_AsUTF8String(str));
  if (!bytes) {
    clear_error();
    return false;
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) {
    clear_error();
    return false;
  }
  // data belongs to the bytes object, so it is copied into out before bytes is released.
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

}  // namespace quorvalen::python
