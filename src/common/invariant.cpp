/*
 * Throws BrokenInvariant with the message followed by "(file:line)", e.g. "x (a.cpp:7)".
 */
#include "common/invariant.hpp"

namespace quorvalen {

void broken_invariant(const std::string& what, const char* file, int line) {
  throw BrokenInvariant(what + " (" + file + ":" + std::to_string(line) + ")");
}

}  // namespace quorvalen
