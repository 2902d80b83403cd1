// Spike analysis and debiasing.
#include <cmath>

#include "common/invariant.hpp"
#include "spiked/spiked.hpp"

namespace quorvalen::spiked {

// Solves l^2 - h l + x = 0 in sigma2 units and keeps the larger root; e.g. c = 0.25, sigma2 = 1,
// lambda = 4 gives h = 4.75, d = 6.5625 and a result of about 3.656.
double invert_bbp(double lambda, double c, double sigma2) {
  const double x = lambda / sigma2;
  const double h = (1.0 + x) - c;
  const double d = h * h + (-4.0 * x);
  double value;
  if (d > 0.0 || std::isnan(d)) {
    value = 0.5 * (h + std::sqrt(d));
  } else {
    // Reached when x lies in [(1 - sqrt c)^2, (1 + sqrt c)^2], where the result is the bulk edge.
    const double s = std::sqrt(c) + 1.0;
    value = s * s;
  }
  return sigma2 * value;
}

SpikeAnalysis analyze_spiked_spectrum(std::span<const double>, double, double) { throw NotBuiltYet("spike analysis"); }
double bbp_overlap(double, double) { throw NotBuiltYet("bbp overlap"); }
SpikeReport report_spikes(std::span<const double>, double, double) { throw NotBuiltYet("analyze_spikes"); }
PopulationEstimate estimate_population(std::span<const double>, double, double) { throw NotBuiltYet("estimate_population_eigenvalues"); }

}  // namespace quorvalen::spiked
