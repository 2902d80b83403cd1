// An optional double argument that the caller may leave to the module (eta, cutoff,
// sigma2): either inferred, or a given value that has not been range-tested yet.
#pragma once

#include <cstdint>

namespace quorvalen {

struct FloatOrInferred {
  std::uint64_t inferred;  // 1 inferred, 0 given
  double value;            // meaningful only when given
};

inline constexpr FloatOrInferred kInferred{1, 0.0};

}  // namespace quorvalen
