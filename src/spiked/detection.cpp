// Noise variance and the two edge tests that split an ascending spectrum into bulk and
// spikes. Every expression is evaluated in the order written (no fused multiply-add), so
// the same input gives the same bits on every machine and for every caller.
#include <algorithm>
#include <cmath>

#include "spiked/spiked.hpp"

namespace quorvalen::spiked {
namespace {

// Collects the contiguous top block of values strictly above the threshold, ascending.
// A NaN threshold compares false and so yields no spike.
SpikeDetection split_at(std::span<const double> sorted, double threshold, double bulk_edge,
                        double sigma2) {
  SpikeDetection d;
  for (std::size_t j = sorted.size(); j-- > 0;) {
    if (!(sorted[j] > threshold)) break;
    d.spike_indices.push_back(j);
  }
  std::reverse(d.spike_indices.begin(), d.spike_indices.end());
  d.k = d.spike_indices.size();
  d.bulk_edge = bulk_edge;
  d.sigma2 = sigma2;
  return d;
}

// Acklam's rational approximation of the standard normal quantile.
constexpr double kA1 = -3.969683028665376e+01;
constexpr double kA2 = 2.209460984245205e+02;
constexpr double kA3 = -2.759285104469687e+02;
constexpr double kA4 = 1.383577518672690e+02;
constexpr double kA5 = -3.066479806614716e+01;
constexpr double kA6 = 2.506628277459239e+00;

constexpr double kB1 = -5.447609879822406e+01;
constexpr double kB2 = 1.615858368580409e+02;
constexpr double kB3 = -1.556989798598866e+02;
constexpr double kB4 = 6.680131188771972e+01;
constexpr double kB5 = -1.328068155288572e+01;

constexpr double kC1 = -7.784894002430293e-03;
constexpr double kC2 = -3.223964580411365e-01;
constexpr double kC3 = -2.400758277161838e+00;
constexpr double kC4 = -2.549732539343734e+00;
constexpr double kC5 = 4.374664141464968e+00;
constexpr double kC6 = 2.938163982698783e+00;

constexpr double kD1 = 7.784695709041462e-03;
constexpr double kD2 = 3.224671290700398e-01;
constexpr double kD3 = 2.445134137142996e+00;
constexpr double kD4 = 3.754408661907416e+00;

constexpr double kLowSplit = 0.02425;
constexpr double kHighSplit = 0.97575;

// The edge fluctuates on the scale sigma2 * (1 + sqrt c)^(4/3) / n^(2/3), s = 1 + sqrt c.
double tracy_widom_threshold(double s, double sigma2, double tw, double n) {
  const double bulk_edge = (s * s) * sigma2;
  return bulk_edge + (tw * (std::pow(s, 1.3333333333333333) * sigma2)) /
                         std::pow(n, 0.6666666666666666);
}

double tail_numerator(double r) {
  return ((((kC1 * r + kC2) * r + kC3) * r + kC4) * r + kC5) * r + kC6;
}

}  // namespace

double marchenko_pastur_median(double d) {
  double a = d * (-0.333211332) + 0.999995823;
  a = a + d * (d * (-0.0106766617));
  a = a + d * (d * (d * (-0.000758816762)));
  a = a + d * (d * (d * (d * (-0.00256753402))));
  return a;
}

double estimate_sigma2(std::span<const double> sorted, double c) {
  const std::size_t p = sorted.size();
  if (p == 0) return 0.0;
  double median = p % 2 == 1 ? sorted[p / 2] : (sorted[p / 2 - 1] + sorted[p / 2]) * 0.5;
  // Above about 9e307 the sum of the two middle values overflows; halved first (exactly,
  // at that size) they give the same correctly rounded mean.
  if (!std::isfinite(median)) median = sorted[p / 2 - 1] * 0.5 + sorted[p / 2] * 0.5;
  const double d = std::min(1.0, std::max(0.0, c));
  return median / marchenko_pastur_median(d);
}

SpikeDetection detect_bema(std::span<const double> sorted, double c, double margin) {
  if (sorted.empty()) return {};
  const double sigma2 = estimate_sigma2(sorted, c);
  const double s = std::sqrt(c) + 1.0;
  const double bulk_edge = (s * s) * sigma2;
  // A margin below 1, or NaN, acts as 1.
  const double factor = margin > 1.0 ? margin : 1.0;
  return split_at(sorted, factor * bulk_edge, bulk_edge, sigma2);
}

SpikeDetection detect_tracy_widom(std::span<const double> sorted, double c,
                                  std::optional<double> sigma2_given, double significance) {
  const std::size_t p = sorted.size();
  if (p == 0) return {};
  const double sigma2 = sigma2_given ? *sigma2_given : estimate_sigma2(sorted, c);
  const double s = 1.0 + std::sqrt(c);
  const double bulk_edge = (s * s) * sigma2;
  const double n = static_cast<double>(p) / c;
  const double q = std::min(1.0, std::max(1e-300, 1.0 - significance));
  const double tw = tracy_widom_quantile(inverse_normal_cdf(q));
  double threshold = tracy_widom_threshold(s, sigma2, tw, n);
  if (!std::isfinite(threshold) && std::isfinite(sigma2)) {
    // A product overflowed on the way (a sigma2 near the largest double), though the
    // threshold may fit. Each term is sigma2 times a factor below 2^20, so in units of
    // 2^64 nothing overflows, the roundings are the same, and the power comes back last.
    threshold = std::ldexp(tracy_widom_threshold(s, std::ldexp(sigma2, -64), tw, n), 64);
  }
  return split_at(sorted, threshold, bulk_edge, sigma2);
}

double inverse_normal_cdf(double q) {
  if (q < kLowSplit) {
    const double r = std::sqrt(std::log(q) * (-2.0));
    return tail_numerator(r) / ((((kD1 * r + kD2) * r + kD3) * r + kD4) * r + 1.0);
  }
  if (q <= kHighSplit) {
    const double t = q - 0.5;
    const double r = t * t;
    return (t * (((((kA1 * r + kA2) * r + kA3) * r + kA4) * r + kA5) * r + kA6)) /
           (((((kB1 * r + kB2) * r + kB3) * r + kB4) * r + kB5) * r + 1.0);
  }
  // At q = 1 the logarithm is -inf and the quotient inf/inf is NaN.
  const double r = std::sqrt(std::log(1.0 - q) * (-2.0));
  return -tail_numerator(r) / (1.0 + r * (((kD1 * r + kD2) * r + kD3) * r + kD4));
}

double tracy_widom_quantile(double z) {
  const double z2 = z * z;
  const double z3 = z * z2;
  const double z4 = z * z3;
  return (((1.2875017 * z + (-0.22583256)) + (-0.19271855) * z2) + 0.01126996 * z3) +
         0.01710372 * z4;
}

}  // namespace quorvalen::spiked
