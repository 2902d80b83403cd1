// Argument tables and the matching of a call's positional tuple and keyword dict against
// them, with the interpreter's own wording of the TypeErrors.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "python/py.hpp"

namespace quorvalen::python {

struct ArgTable {
  const char* function;
  std::span<const char* const> positional;
  std::size_t required;  // a prefix of the positional parameters
  std::span<const char* const> keyword_only;

  std::size_t size() const { return positional.size() + keyword_only.size(); }
};

// One borrowed reference per parameter (positional first, then keyword-only), or null
// where the argument is absent. An explicit None fills its slot like any other object.
template <std::size_t N>
struct Slots {
  std::array<PyObject*, N> at{};
  PyObject* operator[](std::size_t i) const { return at[i]; }
};

void match_arguments(const ArgTable& table, PyObject* args, PyObject* kwargs,
                     std::span<PyObject*> slots);

template <std::size_t N>
Slots<N> match(const ArgTable& table, PyObject* args, PyObject* kwargs) {
  Slots<N> slots;
  match_arguments(table, args, kwargs, slots.at);
  return slots;
}

}  // namespace quorvalen::python
