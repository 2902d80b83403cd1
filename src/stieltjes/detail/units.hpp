// Changes of units by a power of two. The transform is homogeneous,
//
//   S(2^-k x; 2^-k l, 2^-k eta) = 2^k S(x; l, eta),
//
// and in binary arithmetic every rounded step of a kernel scales the same way, exactly,
// while nothing leaves the range: a kernel run in units divided by 2^k gives 2^k times
// the bits of its run in the caller's units. A kernel whose arithmetic squares or raises
// to powers the distances and eta (pair weights, Taylor series, the fourth powers of a
// cross approximation, single-precision squares) holds only while they lie in a window
// of exponents around unit scale; a spectrum and eta lying outside it as a whole are
// moved into it by one power of two, and the results moved back.
#pragma once

#include <span>
#include <vector>

namespace quorvalen::stieltjes::units {

// The exponents (ilogb) that a kernel's arithmetic holds: for eta from `lowest`, and for
// the larger of eta and the spread of its sources and points up to `highest`. Below
// `lowest` down to `floor` the kernel still holds for eta (its squares and weights fit)
// but slows where many values lie closer together than eta.
struct Range {
  int lowest;
  int highest;
  int floor;
};

// The power of two k by which sources, points and eta are divided before a kernel with
// the range `range` runs:
// - 0 when eta and the spread already lie in the range, so that those calls keep their
//   bits;
// - else, when the range is wide enough for both, the k that centres them on unit scale
//   as far as the range allows;
// - else (a spread too wide against eta for any one power of two) the k that puts the
//   spread at the top of the range, or, where eta would then fall below the floor, eta at
//   the floor: what the range cannot hold is the spread's far part, whose terms are
//   dwarfed at every point of the spectrum by its own term, about 1/eta, and whose dropped
//   terms the kernel's own fallback judges.
// A k other than 0 never takes the largest magnitude beyond 2^(largest_exponent).
int exponent(std::span<const double> sources, std::span<const double> points, double eta,
             Range range, int largest_exponent = 1021);
int exponent(std::span<const float> sources, float eta, Range range, int largest_exponent = 125);

// For a kernel that is exact in every part of its sums: the largest k' <= k, at least 0,
// for which every value divided by 2^k' is still a normal number (or zero), so that no
// difference between them changes. (Units that grow are never needed by such a kernel:
// its exact fallback holds there.)
int keeping_every_value(std::span<const double> v, int k);
int keeping_every_value(std::span<const float> v, int k);

// v[j] * 2^-k for every j.
std::vector<double> divided(std::span<const double> v, int k);
std::vector<float> divided(std::span<const float> v, int k);

}  // namespace quorvalen::stieltjes::units
