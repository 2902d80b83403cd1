/*
 * Hands C++ vectors to Python as NumPy arrays without copying them. The vector is moved onto the
 * heap inside a small heap-type object, ResultBuffer. That object becomes the array's base, so the
 * buffer lives as long as the array and is destroyed with the last reference. The real_parts,
 * imag_parts and narrow functions build the plain vectors that to_array needs from complex or
 * double spans. DictBuilder gathers the results into a dict under string keys. Each Python
 * allocation that fails goes through object_creation_failed or raise_set.
 */
#include "python/results.hpp"

#include <memory>

#include "common/invariant.hpp"
#include "python/numpy_api.hpp"

namespace quorvalen::python {
namespace {

// The base object of every returned array: it owns the vector behind the array's buffer.
struct ResultBuffer {
  PyObject_HEAD
  void* storage;
  // This is a type-erased deleter that own sets for the exact stored vector type. Dealloc calls it
  // only when it is not null.
  void (*destroy)(void*);
};

// The storage is destroyed first and the memory is then freed through the type's own tp_free.
// Instances of a heap type hold a reference to that type, and the closing DECREF drops it.
void result_buffer_dealloc(PyObject* self) {
  auto* buffer = reinterpret_cast<ResultBuffer*>(self);
  if (buffer->destroy != nullptr) buffer->destroy(buffer->storage);
  PyTypeObject* type = Py_TYPE(self);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

PyTypeObject* result_buffer_type() {
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(result_buffer_dealloc)},
      {Py_tp_doc, const_cast<char*>("Owner of the memory behind an array returned by quorvalen.")},
      {0, nullptr},
  };
  static PyType_Spec spec = {"quorvalen._ResultBuffer", static_cast<int>(sizeof(ResultBuffer)), 0,
                             Py_TPFLAGS_DEFAULT, slots};
  // Created with the interpreter lock held, so the first use cannot race.
  static PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) object_creation_failed();
  return reinterpret_cast<PyTypeObject*>(type);
}

template <class Storage>
PyRef own(Storage&& storage) {
  PyTypeObject* type = result_buffer_type();
  // Allocation comes before the move. If it fails, created throws while the vector is still the
  // caller's, not half owned.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyRef obj = created(alloc(type, 0));
  auto held = std::make_unique<std::decay_t<Storage>>(std::move(storage));
  auto* buffer = reinterpret_cast<ResultBuffer*>(obj.get());
  buffer->storage = held.release();
  // A lambda with no captures converts to a plain function pointer. It rebuilds the unique_ptr so
  // the vector is deleted with its true type.
  buffer->destroy = [](void* p) { std::unique_ptr<std::decay_t<Storage>>(static_cast<std::decay_t<Storage>*>(p)); };
  return obj;
}

template <class T>
PyRef hand_out(std::vector<T>&& v, int type_number, int nd, npy_intp* dims, npy_intp* strides) {
  ensure_numpy_api();
  // An empty vector may return a null data() pointer, and NumPy allocates its own buffer when data
  // is null. Reserving one element gives a real pointer even for length 0.
  if (v.capacity() == 0) v.reserve(1);  // a buffer of our own, so NumPy never allocates one
  // The pointer is taken before the move. Moving a std::vector keeps its heap buffer, so data
  // still points into the storage that the owner holds.
  void* data = v.data();
  PyRef owner = own(std::move(v));
  PyArray_Descr* descr = PyArray_DescrFromType(type_number);
  if (descr == nullptr) object_creation_failed();
  // PyArray_NewFromDescr takes over the descr reference, so it is not released here. The flags
  // make the array writeable and point it at the vector's memory.
  PyObject* array = PyArray_NewFromDescr(&PyArray_Type, descr, nd, dims, strides, data,
                                         NPY_ARRAY_WRITEABLE, nullptr);
  if (array == nullptr) object_creation_failed();
  PyRef result(array);
  // PyArray_SetBaseObject takes over the owner reference even when it fails, so ownership is
  // released before the call.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), owner.release()) < 0)
    object_creation_failed();
  return result;
}

template <class T>
PyRef hand_out_1d(std::vector<T>&& v, int type_number) {
  // NumPy strides are in bytes, so a double vector has a stride of 8.
  npy_intp dims[1] = {static_cast<npy_intp>(v.size())};
  npy_intp strides[1] = {static_cast<npy_intp>(sizeof(T))};
  return hand_out(std::move(v), type_number, 1, dims, strides);
}

template <class Z, class F>
auto component(std::span<const Z> z, F part) {
  // The output element type is whatever part returns, which is double for Cplx and float for
  // CplxF.
  std::vector<decltype(part(z[0]))> out(z.size());
  for (std::size_t i = 0; i < z.size(); ++i) out[i] = part(z[i]);
  return out;
}

PyRef key_str(const char* key) { return created(PyUnicode_FromString(key)); }

}  // namespace

PyRef to_array(std::vector<double>&& v) { return hand_out_1d(std::move(v), NPY_DOUBLE); }
PyRef to_array(std::vector<float>&& v) { return hand_out_1d(std::move(v), NPY_FLOAT); }
// NPY_ULONGLONG is NumPy's unsigned 64-bit integer type here.
PyRef to_array(std::vector<std::uint64_t>&& v) { return hand_out_1d(std::move(v), NPY_ULONGLONG); }

PyRef to_array(Matrix&& m) {
  npy_intp dims[2] = {static_cast<npy_intp>(m.rows), static_cast<npy_intp>(m.cols)};
  // The layout is row-major. A 3 by 4 matrix gets strides of 32 bytes per row and 8 bytes per
  // column.
  npy_intp strides[2] = {static_cast<npy_intp>(m.cols * sizeof(double)),
                         static_cast<npy_intp>(sizeof(double))};
  return hand_out(std::move(m.data), NPY_DOUBLE, 2, dims, strides);
}

std::vector<double> real_parts(std::span<const Cplx> z) {
  return component(z, [](const Cplx& v) { return v.re; });
}
std::vector<double> imag_parts(std::span<const Cplx> z) {
  return component(z, [](const Cplx& v) { return v.im; });
}
std::vector<float> real_parts(std::span<const CplxF> z) {
  return component(z, [](const CplxF& v) { return v.re; });
}
std::vector<float> imag_parts(std::span<const CplxF> z) {
  return component(z, [](const CplxF& v) { return v.im; });
}

std::vector<float> narrow(std::span<const double> v) {
  std::vector<float> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(v[i]);
  return out;
}

// created throws when PyDict_New fails, so a DictBuilder always holds a dict.
DictBuilder::DictBuilder() : dict_(created(PyDict_New())) {}

void DictBuilder::set(const char* key, PyRef value) {
  PyRef k = key_str(key);
  // A failed PyDict_SetItem leaves its Python error set, and raise_set carries that error to the
  // call frame unchanged.
  if (PyDict_SetItem(dict_.get(), k.get(), value.get()) < 0) raise_set();
}

void DictBuilder::set_float(const char* key, double value) {
  set(key, created(PyFloat_FromDouble(value)));
}

void DictBuilder::set_count(const char* key, std::uint64_t value) {
  set(key, created(PyLong_FromUnsignedLongLong(value)));
}

}  // namespace quorvalen::python
