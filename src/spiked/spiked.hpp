// The spiked covariance model: the noise-variance estimate, the BEMA and Tracy-Widom edge
// tests, inverse-BBP debiasing and the split of a spectrum into spikes and bulk, and the
// spike reports of the analyze_spikes and estimate_population_eigenvalues entries.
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

}  // namespace quorvalen::spiked
