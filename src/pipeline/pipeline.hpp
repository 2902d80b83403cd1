// Eigenvalue shrinkage (RIE / Ledoit-Wolf, direct precision shrinkage), correlation-matrix
// cleaning, and the spike reports that combine the spike analysis with shrinkage. Inputs
// arrive validated; arithmetic is double precision without fused multiply-add, in the
// orders written in the sources.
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

// The mean of v (not empty), its sum formed in units of a power of two so that it cannot
// overflow where the mean itself stays finite.
double mean_without_overflow(std::span<const double> v);

// Trace-preserving RIE shrinkage, in input order; std::overflow_error (OverflowError in
// Python) where a shrunk value exceeds the largest double.
std::vector<double> shrink_rie(std::span<const double> values, double c,
                               const StieltjesConfig& config);
// The raw per-eigenvalue shrinkage, no rescale, always sequential.
std::vector<double> shrink_ledoit_wolf(std::span<const double> values, double c,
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
// to stop (jacobi_eigen); a stop throws Interrupted. A matrix whose decomposition or
// shrunk eigenvalues leave the range of doubles throws std::overflow_error (OverflowError
// in Python): it has no finite answer.
CleanedCorrelation run_cleaning_pipeline(const Matrix& r, double c, const StieltjesConfig& config,
                                         InterruptCheck interrupted = kNeverInterrupted);

// The analyze_spikes entry's computation: spikes largest first, their overlaps, and the
// Ledoit-Wolf shrinkage of the whole spectrum in ascending order.
struct SpikeReport {
  std::uint64_t k = 0;
  std::vector<double> spikes;
  std::vector<double> overlaps;
  double bulk_edge = 0.0;
  double sigma2 = 0.0;
  std::vector<double> ledoit_wolf;
};
SpikeReport report_spikes(std::span<const double> values, double c, double margin);

// The estimate_population_eigenvalues entry's computation.
struct PopulationEstimate {
  std::uint64_t k = 0;
  std::vector<double> spikes;        // largest sample spike first
  std::vector<double> spike_sample;  // same order
  double bulk_edge = 0.0;
  double sigma2 = 0.0;
  std::vector<double> bulk_population;
  std::vector<double> bulk_sample;   // ascending
};
PopulationEstimate estimate_population(std::span<const double> values, double c, double margin);

}  // namespace quorvalen::pipeline
