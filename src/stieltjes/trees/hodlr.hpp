// HODLR evaluation: dense leaves, and off-diagonal blocks by adaptive cross approximation
// with the mirror block from the kernel's symmetry K(y, x) = -conj K(x, y).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/cplx.hpp"

namespace quorvalen::stieltjes {

struct HodlrParams {
  std::uint64_t leaf_size;
  double eta;
  double eta_sq;
  double tol;
  std::uint64_t max_rank;
  bool randomized;
};

struct LowRankBlock {
  std::vector<double> u_re, u_im;  // r * rows
  std::vector<double> v_re, v_im;  // r * cols
};

// Fills out[k], k < hi - lo, with the unnormalised sum over j in [lo, hi) of
// K(values[lo + k], values[j]); values ascending. budget > 0 forks the two children.
void hodlr_evaluate(std::span<const double> values, std::uint64_t lo, std::uint64_t hi,
                    const HodlrParams& params, std::uint32_t budget, std::span<Cplx> out);

}  // namespace quorvalen::stieltjes
