// The native loop of the single-precision road: every ordered pair of the values in
// single precision with fused multiply-adds.
#pragma once

#include <cstddef>

namespace quorvalen::stieltjes::single {

// Unnormalised sums over all ordered pairs (t, j) of the p values x, self pair included,
// each target t taking the sources j in ascending order:
//   d = x_t - x_j, k = 1/fmaf(d, d, e2), re_t = fmaf(k, d, re_t), im_t = fmaf(eta, k, im_t),
// where a pair counts only when |d| <= c if `windowed` is set. Targets go in tiles of 32
// (p <= 256) or 8, eight lanes at a time, while the sources stream past in groups of
// four; fewer than four values take plain loops. re and im arrive zero-filled.
void all_pairs(const float* x, std::size_t p, float eta, float e2, bool windowed, float c,
               float* re, float* im);

}  // namespace quorvalen::stieltjes::single
