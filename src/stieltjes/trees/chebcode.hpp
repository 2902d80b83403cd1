// Chebyshev treecode: a binary tree over an ascending spectrum whose boxes carry m proxy
// charges at Chebyshev points of their range; a far box is summed by its proxies.
// Evaluates at arbitrary query points (the dispatcher at the eigenvalues, the
// deconvolution at its grid).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/cplx.hpp"
#include "stieltjes/stieltjes.hpp"

namespace quorvalen::stieltjes {

struct ChebPreset {
  std::uint64_t nodes;
  double theta;
  std::uint64_t leaf_size;
};

// The preset of a chebcode method code (12 to 15).
ChebPreset cheb_preset(StieltjesMethod method);

struct ChebTree {
  std::vector<double> points;               // ascending copy of the sources
  std::vector<double> lo, hi;               // smallest and largest point per node
  std::vector<std::uint64_t> start, end;    // half-open index range per node
  std::vector<double> half_width_sq;        // ((hi - lo) * 0.5)^2
  std::vector<double> origin;               // per node: 0, or lo for a box too narrow for its
                                            // magnitude (see chebcode_build); empty when
                                            // every node's is 0
  std::vector<double> proxy_pos, proxy_weight;  // m per node, node-major; the positions
                                                // relative to the node's origin
  std::vector<std::int32_t> left, right;    // -1 where there is none
  std::uint64_t m = 0;
  double theta_sq = 0.0;
};

// `eta`: the smallest eta the tree will be evaluated with (0: any). A box whose proxy
// positions, rounded at its magnitude, would be too coarse against the distance at which
// that eta lets a query use them keeps its positions relative to its smallest point.
ChebTree chebcode_build(std::span<const double> ascending, std::uint64_t m, double theta,
                        std::uint64_t leaf_size, double eta = 0.0);

Cplx chebcode_evaluate(const ChebTree& tree, double x, double eta,
                       std::vector<std::int32_t>& stack);

// Chunks of 256 consecutive queries on the pool; one vector per chunk, in chunk order.
std::vector<std::vector<Cplx>> par_chebcode_evaluate(const ChebTree& tree,
                                                     std::span<const double> queries,
                                                     double eta);

}  // namespace quorvalen::stieltjes
