// FFTs (FFTW3) and the spectral helpers shared by the grid and Ewald methods.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "common/cplx.hpp"

namespace quorvalen::stieltjes {

enum class FftDirection : std::uint8_t { forward = 0, inverse = 1 };

// In place and unnormalised in both directions: forward is sum_j z_j exp(-2 pi i j k / N),
// inverse the same with the positive exponent. Each thread keeps its own cache of plans
// per (length, direction), created on its first transform and dropped when it ends.
void fft_in_place(std::span<Cplx> buffer, FftDirection direction);

// The transforms of u and v from the transform Z of z = u + i*v.
struct SplitSpectrum {
  std::vector<Cplx> x;  // transform of u
  std::vector<Cplx> y;  // transform of v
};
SplitSpectrum split_packed_spectrum(std::span<const Cplx> z);

// a_k * (b_k + i*c_k) for k < len(a); b and c at least as long as a.
std::vector<Cplx> multiply_spectrum(std::span<const Cplx> a, std::span<const Cplx> b,
                                    std::span<const Cplx> c);

// Diagnostics of the plan caches: the plans cached by the calling thread, and the plans
// alive in the whole process (every thread's cache).
std::size_t fft_thread_plan_count();
std::uint64_t fft_live_plan_count();

// Grid sizing shared by the grid methods.
// Truncation of a double to an unsigned count: negative or not-a-number gives 0, too large
// the largest count.
std::uint64_t to_count(double x);
// The smallest power of two at least `target` (1 for 0 and 1); target at most 2^63.
std::uint64_t next_power_of_two(std::uint64_t target);
// x * 2^k, exactly (the units in which a grid is built).
inline double scaled(double x, int k) { return k == 0 ? x : std::ldexp(x, k); }

}  // namespace quorvalen::stieltjes
