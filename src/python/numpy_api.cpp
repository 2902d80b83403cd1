/*
 * Loads NumPy's C API table once per process, under a flag and a mutex. Defining the owner macro
 * before the include leaves NO_IMPORT_ARRAY unset, so this unit defines the table symbol that
 * every other unit only declares. ensure_numpy_api returns at once when the flag is set. Otherwise
 * it locks the mutex and calls load_table, which imports numpy and reads its major version.
 * load_table then picks the core module, takes the _ARRAY_API capsule pointer, and checks the ABI
 * version, the feature version and the endianness. Only a fully accepted table sets the flag.
 */
#define QUORVALEN_NUMPY_API_OWNER
#include "python/numpy_api.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/invariant.hpp"
#include "python/frame.hpp"

namespace quorvalen::python {
namespace {

// The running NumPy must report an ABI version no higher than the first constant and a feature
// version no lower than the second.
constexpr unsigned kCompiledAbiVersion = 0x2000000;
constexpr unsigned kCompiledFeatureVersion = 0xc;

// The release store in ensure_numpy_api pairs with the acquire load of its fast path. A thread
// that sees true therefore also sees the table pointer.
std::atomic<bool> table_ready{false};
std::mutex table_mutex;

std::string hex(unsigned v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// "Type: message" of the pending Python error, which is cleared.
std::string take_python_error() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef t(type), v(value), b(tb);
  std::string out = "unknown error";
  if (t) {
    PyRef name(PyObject_GetAttrString(t.get(), "__name__"));
    std::string text;
    if (name && utf8_of(name.get(), text)) out = text;
  }
  if (v) {
    PyRef str(PyObject_Str(v.get()));
    std::string text;
    if (str && utf8_of(str.get(), text) && !text.empty()) out += ": " + text;
  }
  PyErr_Clear();
  return out;
}

PyRef attr(PyObject* obj, const char* name) { return PyRef(PyObject_GetAttrString(obj, name)); }

// Fills the table or explains why not. Called with the interpreter lock held. An
// interrupted import (or exhausted memory) is the caller's error, not a broken module.
bool load_table(std::string& why) {
  // Every failed step returns through here. KeyboardInterrupt, SystemExit and MemoryError leave as
  // PythonErrorSet. Any other error becomes "Type: message" text, and the error is cleared.
  auto fail = [&why] {
    if (must_propagate()) raise_set();
    why = take_python_error();
    return false;
  };
  PyRef numpy(PyImport_ImportModule("numpy"));
  if (!numpy) return fail();
  PyRef version = attr(numpy.get(), "__version__");
  PyRef lib = version ? attr(numpy.get(), "lib") : PyRef();
  PyRef parser = lib ? attr(lib.get(), "NumpyVersion") : PyRef();
  PyRef parsed = parser ? PyRef(PyObject_CallFunctionObjArgs(parser.get(), version.get(), nullptr))
                        : PyRef();
  PyRef major = parsed ? attr(parsed.get(), "major") : PyRef();
  // PyLong_AsLong returns -1 both for a real -1 and for an error, so PyErr_Occurred is what tells
  // the two apart.
  const long major_version = major ? PyLong_AsLong(major.get()) : -1;
  if (!major || (major_version == -1 && PyErr_Occurred())) return fail();

  // NumPy 2 keeps multiarray under numpy._core, and 1.x keeps it under numpy.core.
  const char* core = major_version >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
  PyRef multiarray(PyImport_ImportModule(core));
  PyRef capsule = multiarray ? attr(multiarray.get(), "_ARRAY_API") : PyRef();
  if (!capsule) return fail();
  // The capsule's own name is passed back to PyCapsule_GetPointer, so the name check passes
  // whatever name NumPy gives it. A null name is only a failure when an error is set.
  const char* capsule_name = PyCapsule_GetName(capsule.get());
  if (capsule_name == nullptr && PyErr_Occurred()) return fail();
  void* table = PyCapsule_GetPointer(capsule.get(), capsule_name);
  if (table == nullptr) return fail();

  // The table is stored first because the PyArray_Get* macros below read it through this symbol.
  quorvalen_numpy_api_table = static_cast<void**>(table);
  std::string failure;
  const unsigned abi = PyArray_GetNDArrayCVersion();
  if (abi > kCompiledAbiVersion) {
    failure = "module compiled against ABI version 0x" + hex(kCompiledAbiVersion) +
              " but this version of numpy is 0x" + hex(abi);
  } else if (const unsigned feature = PyArray_GetNDArrayCFeatureVersion();
             feature < kCompiledFeatureVersion) {
    failure = "module was compiled against NumPy C-API version 0x" + hex(kCompiledFeatureVersion) +
              " (NumPy 1.15) but the running NumPy has C-API version 0x" + hex(feature);
  } else if (PyArray_GetEndianness() != NPY_CPU_LITTLE) {
    failure = "module compiled as little endian, but detected different endianness at runtime";
  }
  if (!failure.empty()) {
    // The pointer is reset on a version mismatch, so nothing later uses a rejected table.
    quorvalen_numpy_api_table = nullptr;
    why = "RuntimeError: " + failure;
    return false;
  }
  return true;
}

}  // namespace

void ensure_numpy_api() {
  if (table_ready.load(std::memory_order_acquire)) return;
  // Wait for a thread that may be filling the table without holding the interpreter
  // lock, then take the lock back for the import.
  std::unique_lock<std::mutex> lock(table_mutex, std::defer_lock);
  without_gil([&] { lock.lock(); });
  // A relaxed load is enough here because the mutex already orders this load after the winning
  // thread's store. A thread that waited finds the table loaded and returns.
  if (table_ready.load(std::memory_order_relaxed)) return;
  std::string why;
  // On failure the flag stays false, so the next call tries the import again.
  if (!load_table(why)) throw BrokenInvariant("Failed to access NumPy array API capsule: " + why);
  table_ready.store(true, std::memory_order_release);
}

}  // namespace quorvalen::python
