#include "python/frame.hpp"

namespace quorvalen::python {

PyObject* panic_exception_type() {
  // Created with the interpreter lock held, so the first use cannot race.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "quorvalen.PanicException",
      "A broken internal invariant of quorvalen. Derived from BaseException so that "
      "`except Exception` does not swallow it.",
      PyExc_BaseException, nullptr);
  return type;
}

void retake_lock(PyThreadState* state) { PyEval_RestoreThread(state); }

bool signal_raised(PyThreadState*& state) {
  retake_lock(state);
  const bool raised = PyErr_CheckSignals() != 0;
  state = PyEval_SaveThread();
  return raised;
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
  if (type == nullptr) {
    PyErr_Clear();
    type = PyExc_SystemError;
  }
  set_error(type, message);
}

void object_creation_failed() {
  if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
  throw BrokenInvariant("quorvalen could not create a Python object (memory exhausted?)");
}

PyRef created(PyObject* obj) {
  if (obj == nullptr) object_creation_failed();
  return PyRef(obj);
}

bool utf8_of(PyObject* str, std::string& out) {
  PyRef bytes(PyUnicode_AsUTF8String(str));
  if (!bytes) {
    PyErr_Clear();
    return false;
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) {
    PyErr_Clear();
    return false;
  }
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

}  // namespace quorvalen::python
