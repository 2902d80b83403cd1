/*
 * Checks that a matrix's element count r * c fits in size_t before anything is allocated.
 */
#include "common/matrix.hpp"

#include <limits>
#include <stdexcept>

namespace quorvalen {

std::size_t Matrix::checked_size(std::size_t r, std::size_t c) {
  // Zero columns always fit.
  if (c != 0 && r > std::numeric_limits<std::size_t>::max() / c)
    throw std::length_error("matrix size in bytes cannot be represented");
  return r * c;
}

}  // namespace quorvalen
