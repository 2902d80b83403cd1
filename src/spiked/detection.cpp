// Noise variance and spike detection (not built yet).
#include "common/invariant.hpp"
#include "spiked/spiked.hpp"

namespace quorvalen::spiked {

double marchenko_pastur_median(double) { throw NotBuiltYet("detection"); }
double estimate_sigma2(std::span<const double>, double) { throw NotBuiltYet("detection"); }
SpikeDetection detect_bema(std::span<const double>, double, double) { throw NotBuiltYet("detect_bema"); }
SpikeDetection detect_tracy_widom(std::span<const double>, double, std::optional<double>, double) { throw NotBuiltYet("detect_tracy_widom"); }
double inverse_normal_cdf(double) { throw NotBuiltYet("detection"); }
double tracy_widom_quantile(double) { throw NotBuiltYet("detection"); }

}  // namespace quorvalen::spiked
