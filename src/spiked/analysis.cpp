// Spike analysis and debiasing.
#include <algorithm>
#include <cmath>

#include "common/invariant.hpp"
#include "spiked/spiked.hpp"

namespace quorvalen::spiked {

double invert_bbp(double lambda, double c, double sigma2) {
  const double x = lambda / sigma2;
  const double h = (1.0 + x) - c;
  // A zero noise variance keeps its NaN.
  if (lambda > 0.0 && sigma2 > 0.0 && !std::isfinite(h * h)) {
    // The square overflows (x itself may): take the root in sigma2's units instead,
    // with H = sigma2 h and 4x/h^2 = 4 (sigma2/H)(lambda/H), far below 1, so the root
    // is real and neither 2H nor a square can overflow.
    const double big = lambda + sigma2 * (1.0 - c);
    const double t = 4.0 * ((sigma2 / big) * (lambda / big));
    return (0.5 * big) * (1.0 + std::sqrt(1.0 - t));
  }
  const double d = h * h + (-4.0 * x);
  double value;
  if (d > 0.0 || std::isnan(d)) {
    value = 0.5 * (h + std::sqrt(d));
  } else {
    const double s = std::sqrt(c) + 1.0;
    value = s * s;
  }
  return sigma2 * value;
}

SpikeAnalysis analyze_spiked_spectrum(std::span<const double> values, double c, double margin) {
  std::vector<double> sorted(values.begin(), values.end());
  // A NaN would break the sort's ordering; the entries' validation rules it out.
  QV_ASSERT(std::none_of(sorted.begin(), sorted.end(), [](double v) { return std::isnan(v); }),
            "unordered value reached the spike analysis");
  if (sorted.size() >= 2) std::stable_sort(sorted.begin(), sorted.end());

  SpikeDetection detection = detect_bema(sorted, c, margin);
  const std::size_t p = sorted.size();
  const std::size_t k = detection.spike_indices.size();
  QV_ASSERT(k == detection.k && k <= p, "spike count does not match its indices");

  SpikeAnalysis out;
  out.spikes.reserve(k);
  out.spike_sample.reserve(k);
  for (const std::uint64_t i : detection.spike_indices) {
    QV_ASSERT(i < p, "spike index outside the spectrum");
    const double v = sorted[i];
    out.spike_sample.push_back(v);
    out.spikes.push_back(invert_bbp(v, c, detection.sigma2));
  }

  out.bulk_sample.reserve(p - k);
  std::size_t next = 0;
  for (std::size_t pos = 0; pos < p; ++pos) {
    if (next < k && detection.spike_indices[next] == pos) {
      ++next;
      continue;
    }
    out.bulk_sample.push_back(sorted[pos]);
  }

  out.spike_indices = std::move(detection.spike_indices);
  out.k = detection.k;
  out.bulk_edge = detection.bulk_edge;
  out.sigma2 = detection.sigma2;
  out.sorted_eigenvalues = std::move(sorted);
  return out;
}

double bbp_spike_overlap(double l, double c) {
  // A NaN l or d fails the guards and goes on; a NaN w is capped to 1.
  if (l <= 1.0 + std::sqrt(c)) return 0.0;
  const double a = l - 1.0;
  const double d = 1.0 - c / (a * a);
  if (d <= 0.0) return 0.0;
  const double w = d / (c / a + 1.0);
  return w < 1.0 ? w : 1.0;
}

}  // namespace quorvalen::spiked
