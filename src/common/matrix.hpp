// A dense row-major matrix of doubles: element (i, j) at position i * cols + j.
#pragma once

#include <cstddef>
#include <vector>

namespace quorvalen {

// Rows and cols must agree with data's size; element access does no bounds checking.
struct Matrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double> data;

  Matrix() = default;
  // Zero-filled; std::length_error is thrown when r times c overflows, before any allocation.
  Matrix(std::size_t r, std::size_t c) : rows(r), cols(c), data(checked_size(r, c), 0.0) {}

  double& operator()(std::size_t i, std::size_t j) { return data[i * cols + j]; }
  double operator()(std::size_t i, std::size_t j) const { return data[i * cols + j]; }
  // Row i's cols elements lie contiguously from here.
  double* row(std::size_t i) { return data.data() + i * cols; }
  const double* row(std::size_t i) const { return data.data() + i * cols; }

  // Ones on the diagonal, zeros elsewhere; n = 0 gives an empty matrix.
  static Matrix identity(std::size_t n) {
    Matrix m(n, n);
    for (std::size_t i = 0; i < n; ++i) m(i, i) = 1.0;
    return m;
  }

 private:
  static std::size_t checked_size(std::size_t r, std::size_t c);
};

}  // namespace quorvalen
