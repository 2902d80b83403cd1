// Eigenvalue shrinkage (RIE / Ledoit-Wolf, direct precision shrinkage) and
// correlation-matrix cleaning. Inputs arrive validated; arithmetic is double precision
// without fused multiply-add, in the orders written in the sources.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/cplx.hpp"
#include "common/interrupt.hpp"
#include "common/matrix.hpp"
#include "stieltjes/stieltjes.hpp"

namespace quorvalen::pipeline {

using stieltjes::StieltjesConfig;

double rie_xi(double lambda, Cplx s, double c);
double precision_delta(double lambda, Cplx s, double c);

// Trace-preserving RIE shrinkage, in input order.
std::vector<double> shrink_rie(std::span<const double> values, const StieltjesConfig& config);
// The raw per-eigenvalue shrinkage, no rescale, always sequential.
std::vector<double> shrink_ledoit_wolf(std::span<const double> values,
                                       const StieltjesConfig& config);
// Direct shrinkage of the precision matrix's eigenvalues (exact blocked transform).
std::vector<double> shrink_precision_direct(std::span<const double> values, double c);

struct CleanedCorrelation {
  Matrix covariance;
  Matrix eigenvectors;  // column i belongs to eigenvalues[i]
  std::vector<double> eigenvalues;
  std::vector<double> overlaps;
  double sigma2 = 0.0;
};

// r must be square (n x n) and finite. The eigen-decomposition asks `interrupted` whether
// to stop (jacobi_eigen); a stop throws Interrupted.
CleanedCorrelation run_cleaning_pipeline(const Matrix& r, double c, const StieltjesConfig& config,
                                         InterruptCheck interrupted = kNeverInterrupted);

}  // namespace quorvalen::pipeline
