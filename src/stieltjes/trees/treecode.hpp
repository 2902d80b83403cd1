// Taylor treecode: a binary tree of moment expansions (order 6) over an ascending
// spectrum; a node small against its distance from the query is summed by its series.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/cplx.hpp"

namespace quorvalen::stieltjes {

struct TaylorTree {
  std::vector<double> lo, hi;            // the interval each node was built for
  std::vector<std::uint64_t> count;      // points per node
  std::vector<double> centre;            // count-weighted centroid
  std::vector<double> moments;           // (order + 1) per node, node-major
  std::vector<std::int32_t> left, right; // -1 where there is none
  std::vector<double> first, last;       // smallest and largest of its points
  std::uint64_t order = 6;
};

// Builds over ascending values (p >= 1): root interval padded by 0.1*max(range, 1).
TaylorTree treecode_build(std::span<const double> ascending);

// Unnormalised s(x); the stack is cleared and reused.
Cplx treecode_evaluate(const TaylorTree& tree, double x, double eta, double theta,
                       std::vector<std::int32_t>& stack);

// One pool item per query, results in query order.
std::vector<Cplx> par_treecode_evaluate(const TaylorTree& tree, std::span<const double> queries,
                                        double eta, double theta);

}  // namespace quorvalen::stieltjes
