// Broken internal invariants.
//
// The numeric code assumes validated input; anything it finds that valid input cannot
// produce (an index outside its vector, an unordered comparison in a sort, a parallel
// collection of the wrong size) is a broken invariant. It travels as a C++ exception to
// the Python call frame, which raises it as the binding layer's panic exception.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace quorvalen {

struct BrokenInvariant : std::logic_error {
  using std::logic_error::logic_error;
};

[[noreturn]] void broken_invariant(const std::string& what, const char* file, int line);

}  // namespace quorvalen

#define QV_ASSERT(cond, msg)                                         \
  do {                                                               \
    if (!(cond)) ::quorvalen::broken_invariant((msg), __FILE__, __LINE__); \
  } while (0)
