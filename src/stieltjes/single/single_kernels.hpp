// The native loop of the single-precision road: every ordered pair of the values in
// single precision with fused multiply-adds.
#pragma once

#include <cstddef>

namespace quorvalen::stieltjes::single {

// Unnormalised sums over all ordered pairs (t, j) of the p values x, self pair included,
// each target t taking the sources j in ascending order:
//   d = x_t - x_j, k = 1/fmaf(d, d, e2), re_t = fmaf(k, d, re_t), im_t = fmaf(eta, k, im_t),
// where a pair counts only when |d| <= c if `windowed` is set (per-lane masks). Up to 256
// values, tiles of 32 targets take every source, in groups of four, eight lanes at a
// time; from 257 on, tiles of 8 targets form each pair's weight once for both of its
// targets (the reverse pair's difference is exactly -d, so its weight is the same), each
// target still taking its sources in ascending order; fewer than four values take plain
// loops. Every form gives the bits of the plain per-target loop. re and im arrive
// zero-filled.
void all_pairs(const float* x, std::size_t p, float eta, float e2, bool windowed, float c,
               float* re, float* im);

}  // namespace quorvalen::stieltjes::single
