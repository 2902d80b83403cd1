/*
 * Fills one slot per parameter from a call's positional tuple and keyword dict, following an
 * ArgTable, and raises the TypeErrors the interpreter itself would raise. Positional arguments are
 * placed first and surplus ones are rejected. Each keyword is then placed, and unknown names or a
 * second value for a parameter are rejected. Finally any empty slot among the required prefix is
 * reported; slots must come in null, as Slots<N> provides.
 */
#include "python/arguments.hpp"

#include <cstring>
#include <string>

#include "common/invariant.hpp"

namespace quorvalen::python {
namespace {

std::string num(std::size_t n) { return std::to_string(n); }
const char* was_were(std::size_t n) { return n == 1 ? "was" : "were"; }

// Index of the parameter a keyword names (keyword-only names first), or -1.
long find_parameter(const ArgTable& table, PyObject* key) {
  // A key that is not a str, or cannot be read as UTF-8, gives -1 and so is reported as an
  // unexpected keyword; keyword-only indices follow the positional ones, matching the slot layout.
  std::string name;
  if (!PyUnicode_Check(key) || !utf8_of(key, name)) return -1;
  for (std::size_t i = 0; i < table.keyword_only.size(); ++i)
    if (name == table.keyword_only[i]) return static_cast<long>(table.positional.size() + i);
  for (std::size_t i = 0; i < table.positional.size(); ++i)
    if (name == table.positional[i]) return static_cast<long>(i);
  return -1;
}

}  // namespace

void match_arguments(const ArgTable& table, PyObject* args, PyObject* kwargs,
                     std::span<PyObject*> slots) {
  QV_ASSERT(slots.size() == table.size(), "argument slots do not match the table");
  const std::size_t n = table.positional.size();
  const Py_ssize_t given = args ? PyTuple_Size(args) : 0;
  if (given < 0) raise_set();
  const std::size_t m = static_cast<std::size_t>(given);

  // Borrowed references from the tuple; surplus positionals beyond n are never stored because the
  // check below rejects the call.
  for (std::size_t i = 0; i < m && i < n; ++i) slots[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
  if (m > n) {
    const std::string f = table.function;
    // Without optional parameters the message names one count; e.g. required 2, n 3, m 4 gives
    // "takes from 2 to 3 positional arguments but 4 were given".
    if (table.required == n)
      raise(PyExc_TypeError, f + "() takes " + num(n) + " positional arguments but " + num(m) +
                                 " " + was_were(m) + " given");
    raise(PyExc_TypeError, f + "() takes from " + num(table.required) + " to " + num(n) +
                               " positional arguments but " + num(m) + " " + was_were(m) +
                               " given");
  }

  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      const long index = find_parameter(table, key);
      if (index < 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'",
                     table.function, key);
        raise_set();
      }
      // Dict keys are unique, so a filled slot here means the parameter was already given
      // positionally.
      if (slots[static_cast<std::size_t>(index)] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'",
                     table.function, key);
        raise_set();
      }
      slots[static_cast<std::size_t>(index)] = value;
    }
  }

  std::string missing;
  std::size_t count = 0;
  // The count comes first so the joining below knows the list's length: two names read "'a' and
  // 'b'", three "'a', 'b', and 'c'".
  for (std::size_t i = 0; i < table.required; ++i)
    if (slots[i] == nullptr) ++count;
  std::size_t listed = 0;
  for (std::size_t i = 0; i < table.required; ++i) {
    if (slots[i] != nullptr) continue;
    if (listed > 0) missing += (count == 2) ? " and " : (listed + 1 == count ? ", and " : ", ");
    // Names come from positional because required is a prefix of it; keyword-only parameters are
    // never reported as missing.
    missing += std::string("'") + table.positional[i] + "'";
    ++listed;
  }
  if (count > 0)
    raise(PyExc_TypeError, std::string(table.function) + "() missing " + num(count) +
                               " required positional " + (count == 1 ? "argument" : "arguments") +
                               ": " + missing);
}

}  // namespace quorvalen::python
