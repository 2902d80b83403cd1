// Agreement cases for the spike tests and the shrinkage estimators: the per-eigenvalue
// loops and the edge tests' transcendental expressions give the same bits on every level.
#include <algorithm>
#include <cmath>
#include <optional>

#include "isa_cases.hpp"
#include "pipeline/pipeline.hpp"
#include "spiked/spiked.hpp"
#include "stieltjes/stieltjes.hpp"

namespace quorvalen::testing {
namespace {

void spike_cases() {
  std::vector<double> q;
  // 1999 probabilities i / 2000, strictly between 0 and 1.
  for (int i = 1; i < 2000; ++i) q.push_back(i / 2000.0);
  // Adds 43 deep-tail probabilities, 10^-300, 10^-293, ..., 10^-6, which exercise the far lower
  // tail.
  for (double e = -300; e < 0; e += 7) q.push_back(std::pow(10.0, e));
  run_case("inverse_normal_cdf", [&] {
    std::vector<double> z;
    for (double x : q) z.push_back(spiked::inverse_normal_cdf(x));
    // The same probabilities go through inverse_normal_cdf and then tracy_widom_quantile, so both
    // expressions are compared.
    for (double x : q) z.push_back(spiked::tracy_widom_quantile(spiked::inverse_normal_cdf(x)));
    report_vector("inverse_normal_cdf", z);
  });

  std::vector<double> values = random_spectrum(400, 21, 2.0);
  // Three values well above the bulk in [0, 2) are appended as spikes.
  for (double s : {30.0, 12.0, 6.5}) values.push_back(s);
  // The detectors receive the sorted copy, while analyze_spiked_spectrum receives the values in
  // their unsorted order.
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  run_case("detection", [&] {
    std::vector<double> out;
    for (double c : {1.0, 0.5, 0.01}) {
      const spiked::SpikeDetection b = spiked::detect_bema(sorted, c, 1.3);
      // Runs with no value and with 0.7 in the third argument, each with its own level, so both
      // branches of the Tracy-Widom test run.
      const spiked::SpikeDetection t = spiked::detect_tracy_widom(sorted, c, std::nullopt, 0.05);
      const spiked::SpikeDetection g = spiked::detect_tracy_widom(sorted, c, 0.7, 0.2);
      for (const auto* d : {&b, &t, &g}) {
        // k is cast to double so that every result fits into one reported vector of doubles.
        out.push_back(static_cast<double>(d->k));
        out.push_back(d->bulk_edge);
        out.push_back(d->sigma2);
      }
      const spiked::SpikeAnalysis a = spiked::analyze_spiked_spectrum(values, c, 1.0);
      out.insert(out.end(), a.spikes.begin(), a.spikes.end());
      // Each spike is divided by the estimated sigma2 before its BBP overlap is computed at the
      // same c.
      for (double s : a.spikes) out.push_back(spiked::bbp_spike_overlap(s / a.sigma2, c));
    }
    report_vector("detection", out);
  });
}

void shrinkage_cases() {
  using stieltjes::ParallelMode;
  using stieltjes::StieltjesMethod;
  // 333 values in [0, 4), shared by every estimator case below.
  const std::vector<double> values = random_spectrum(333, 22, 4.0);
  // Each of the four methods evaluates the Stieltjes transform inside both shrinkage estimators.
  for (const StieltjesMethod method : {StieltjesMethod::naive, StieltjesMethod::blocked,
                                       StieltjesMethod::chebcode_fast, StieltjesMethod::fft5}) {
    const std::string tag = std::to_string(stieltjes::code(method));
    stieltjes::StieltjesConfig config;
    config.method = method;
    run_case("shrink_rie/" + tag, [&] {
      report_vector("shrink_rie/" + tag, pipeline::shrink_rie(values, 0.6, config));
    });
    run_case("shrink_ledoit_wolf/" + tag, [&] {
      report_vector("shrink_ledoit_wolf/" + tag, pipeline::shrink_ledoit_wolf(values, 0.6, config));
    });
  }
  // Takes no config, so it runs once rather than once per method.
  run_case("shrink_precision_direct", [&] {
    report_vector("shrink_precision_direct", pipeline::shrink_precision_direct(values, 0.6));
  });
}

const CaseGroup spikes("spikes", spike_cases);
const CaseGroup shrinkage("shrinkage", shrinkage_cases);

}  // namespace
}  // namespace quorvalen::testing
