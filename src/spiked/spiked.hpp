// The spiked covariance model: the noise-variance estimate, the BEMA and Tracy-Widom edge
// tests, inverse-BBP debiasing and the split of a spectrum into spikes and bulk.
//
// Inputs arrive validated (finite, non-negative eigenvalues; 0 < c <= 1). All arithmetic is
// double precision without fused multiply-add, in the orders written in the sources.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorvalen::spiked {

struct SpikeDetection {
  std::vector<std::uint64_t> spike_indices;  // ascending positions in the sorted spectrum
  std::uint64_t k = 0;
  double bulk_edge = 0.0;
  double sigma2 = 0.0;
};

struct SpikeAnalysis {
  std::vector<std::uint64_t> spike_indices;
  std::uint64_t k = 0;
  double bulk_edge = 0.0;
  double sigma2 = 0.0;
  std::vector<double> sorted_eigenvalues;  // ascending copy of the input
  std::vector<double> spikes;              // debiased, ascending sample order
  std::vector<double> spike_sample;        // ascending
  std::vector<double> bulk_sample;         // ascending
};

// detection: noise variance and edge tests (ascending values).
double marchenko_pastur_median(double d);
double estimate_sigma2(std::span<const double> sorted, double c);
SpikeDetection detect_bema(std::span<const double> sorted, double c, double margin);
SpikeDetection detect_tracy_widom(std::span<const double> sorted, double c,
                                  std::optional<double> sigma2, double significance);
double inverse_normal_cdf(double q);
double tracy_widom_quantile(double z);

// analysis (p >= 1, any order).
SpikeAnalysis analyze_spiked_spectrum(std::span<const double> values, double c, double margin);

// The population spike whose sample spike is lambda; values at or below the BBP
// threshold map to the bulk edge sigma2 * (1 + sqrt c)^2.
double invert_bbp(double lambda, double c, double sigma2);

// Squared angular overlap of a sample spike eigenvector with its population eigenvector,
// for a population spike l in units of sigma2 (the analyze_spikes form: 0 at or below
// 1 + sqrt c, capped at 1, 1 for NaN).
double bbp_spike_overlap(double l, double c);

}  // namespace quorvalen::spiked
