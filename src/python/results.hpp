// Results handed to NumPy without copying their elements, and result dicts built key by
// key.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/cplx.hpp"
#include "common/matrix.hpp"
#include "python/py.hpp"

namespace quorvalen::python {

// New arrays over the vector's own buffer, owned by a small base object that frees the
// vector when NumPy drops the array. Each consumes its argument.
PyRef to_array(std::vector<double>&& v);
PyRef to_array(std::vector<float>&& v);
PyRef to_array(std::vector<std::uint64_t>&& v);
PyRef to_array(Matrix&& m);  // two-dimensional, row-major

std::vector<double> real_parts(std::span<const Cplx> z);
std::vector<double> imag_parts(std::span<const Cplx> z);
std::vector<float> real_parts(std::span<const CplxF> z);
std::vector<float> imag_parts(std::span<const CplxF> z);
// Rounds each double to the nearest single (ties to even).
std::vector<float> narrow(std::span<const double> v);

class DictBuilder {
 public:
  DictBuilder();
  void set(const char* key, PyRef value);  // an array or a nested dict
  void set_float(const char* key, double value);
  void set_count(const char* key, std::uint64_t value);
  PyRef finish() { return std::move(dict_); }

 private:
  PyRef dict_;
};

}  // namespace quorvalen::python
