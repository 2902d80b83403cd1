// The spike reports of the analyze_spikes and estimate_population_eigenvalues entries:
// the spike analysis together with the Ledoit-Wolf shrinkage of the spectrum or its bulk.
#include <algorithm>
#include <utility>

#include "pipeline/pipeline.hpp"
#include "spiked/spiked.hpp"

namespace quorvalen::pipeline {
namespace {

// The exact, sequential Ledoit-Wolf configuration of the two report entries.
stieltjes::StieltjesConfig report_config() {
  return stieltjes::stieltjes_config(stieltjes::StieltjesMethod::blocked,
                                     stieltjes::ParallelMode::off);
}

}  // namespace

SpikeReport report_spikes(std::span<const double> values, double c, double margin) {
  SpikeReport report;
  if (values.empty()) return report;
  spiked::SpikeAnalysis a = spiked::analyze_spiked_spectrum(values, c, margin);
  std::reverse(a.spikes.begin(), a.spikes.end());
  report.overlaps.reserve(a.spikes.size());
  for (const double spike : a.spikes)
    report.overlaps.push_back(spiked::bbp_spike_overlap(spike / a.sigma2, c));
  report.k = a.k;
  report.spikes = std::move(a.spikes);
  report.bulk_edge = a.bulk_edge;
  report.sigma2 = a.sigma2;
  // In ascending order of sample value, not in input order.
  report.ledoit_wolf = shrink_ledoit_wolf(a.sorted_eigenvalues, c, report_config());
  return report;
}

PopulationEstimate estimate_population(std::span<const double> values, double c, double margin) {
  PopulationEstimate est;
  if (values.empty()) return est;
  spiked::SpikeAnalysis a = spiked::analyze_spiked_spectrum(values, c, margin);
  std::reverse(a.spikes.begin(), a.spikes.end());
  std::reverse(a.spike_sample.begin(), a.spike_sample.end());
  // The transform runs over the bulk alone: normalised by, and regularised for, its count.
  est.bulk_population = shrink_ledoit_wolf(a.bulk_sample, c, report_config());
  est.k = a.k;
  est.spikes = std::move(a.spikes);
  est.spike_sample = std::move(a.spike_sample);
  est.bulk_edge = a.bulk_edge;
  est.sigma2 = a.sigma2;
  est.bulk_sample = std::move(a.bulk_sample);
  return est;
}

}  // namespace quorvalen::pipeline
