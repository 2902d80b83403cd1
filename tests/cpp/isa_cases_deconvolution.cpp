// Agreement cases of the deconvolution: the blocked grid kernel (lane groups, tails and
// odd bulk counts, with and without a window, and the wide-range mend), every path of the
// bulk sums at grid points, and the whole deconvolution with its inversion.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "deconvolution/deconvolution.hpp"
#include "isa_cases.hpp"
#include "stieltjes/exact/cacheblock.hpp"

namespace quorvalen::testing {
namespace {

using stieltjes::ParallelMode;
using stieltjes::StieltjesMethod;

// Returns n evenly spaced points from lo to hi inclusive; n must be at least 2. For example,
// (-0.5, 3.5, 6) steps by 0.8 and gives -0.5, 0.3, 1.1, 1.9, 2.7, 3.5.
std::vector<double> uniform_grid(double lo, double hi, std::size_t n) {
  std::vector<double> g(n);
  for (std::size_t i = 0; i < n; ++i)
    g[i] = lo + static_cast<double>(i) * ((hi - lo) / static_cast<double>(n - 1));
  return g;
}

void deconvolution_cases() {
  // 301 sorted values in [0, 3) serve as the bulk.
  std::vector<double> sorted = random_spectrum(301, 31, 3.0);
  std::sort(sorted.begin(), sorted.end());
  const std::vector<double>& bulk = sorted;
  // Dropping the last value leaves 300, so every case runs on both an odd and an even count.
  const std::vector<double> even(bulk.begin(), bulk.end() - 1);

  // Grid sizes of 6, 65 and 203.
  for (const std::size_t n : {std::size_t{6}, std::size_t{65}, std::size_t{203}}) {
    std::vector<double> grid = uniform_grid(-0.5, 3.5, n);
    // Index n / 2 is 3, 32 or 101; putting the median bulk value there makes one grid point
    // coincide exactly with a source.
    grid[n / 2] = bulk[150];  // a grid point on a bulk value
    for (const auto* values : {&bulk, &even}) {
      for (const std::optional<double> cutoff : {std::optional<double>(), std::optional<double>(6.0)}) {
        // A moderate eta, a tiny one and a huge one. In the name, ilogb turns them into -7, -565
        // and 664.
        for (const double eta : {0.01, 1e-170, 1e200}) {
          const std::string name = "sum_blocked_grid/n" + std::to_string(n) + "/N" +
                                   std::to_string(values->size()) + (cutoff ? "/cut" : "") +
                                   "/eta" + std::to_string(std::ilogb(eta));
          run_case(name, [&] {
            report_vector(name, stieltjes::sum_blocked_grid(*values, grid, eta, cutoff));
          });
        }
      }
    }
  }

  // 257 points from 0 to 3.6, a step of 0.0140625.
  const std::vector<double> grid = uniform_grid(0.0, 3.6, 257);
  for (std::size_t code = 0; code < stieltjes::kMethodCount; ++code) {
    const auto method = static_cast<StieltjesMethod>(code);
    // The three automatic choices are skipped here, so only concrete methods are evaluated at the
    // grid.
    if (method == StieltjesMethod::auto_ || method == StieltjesMethod::speed_auto ||
        method == StieltjesMethod::accuracy_auto)
      continue;
    for (const std::optional<double> cutoff : {std::optional<double>(), std::optional<double>(5.0)}) {
      const std::string name = "evaluate_stieltjes_at/" + std::to_string(code) + (cutoff ? "/cut" : "");
      run_case(name, [&] {
        stieltjes::StieltjesConfig config;
        config.method = method;
        config.cutoff = cutoff;
        config.parallel = ParallelMode::off;
        report_vector(name, stieltjes::evaluate_stieltjes_at(bulk, grid, 0.02, config));
      });
    }
  }

  std::vector<double> spectrum = random_spectrum(400, 32, 2.0);
  // Two values at 14 and 9 sit far above the bulk in [0, 2) and act as spikes.
  spectrum[7] = 14.0;
  spectrum[90] = 9.0;
  // Four methods; each goes through estimator_method before it is stored in the config.
  for (const StieltjesMethod method : {StieltjesMethod::auto_, StieltjesMethod::blocked,
                                       StieltjesMethod::fft5, StieltjesMethod::chebcode_xtreme}) {
    const std::string name = "deconvolve_spiked_spectrum/" + std::to_string(code(method));
    run_case(name, [&] {
      stieltjes::StieltjesConfig config;
      config.method = stieltjes::estimator_method(method);
      const deconvolution::DeconvolutionRequest request{spectrum, 0.4, 200, std::nullopt, 1.0,
                                                        config};
      const deconvolution::SpikedDeconvolution r = deconvolution::deconvolve_spiked_spectrum(request);
      // Each output array is reported under its own name, so a difference shows which part of the
      // result moved.
      report_vector(name + "/spikes", r.spikes);
      report_vector(name + "/grid", r.bulk.lambda_grid);
      report_vector(name + "/density", r.bulk.density);
      report_vector(name + "/w_re", r.bulk.w_re);
      report_vector(name + "/pop_re", r.bulk.population_stieltjes_real);
      report_vector(name + "/pop_im", r.bulk.population_stieltjes_imag);
    });
  }
}

const CaseGroup deconvolution("deconvolution", deconvolution_cases);

}  // namespace
}  // namespace quorvalen::testing
