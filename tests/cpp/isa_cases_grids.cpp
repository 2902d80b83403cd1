// Agreement cases of the grid family beyond the dispatcher's: gathering at other points
// than the sources, given grid sizes, and spectra far from unit scale.
#include <algorithm>
#include <cmath>
#include <string>

#include "isa_cases.hpp"
#include "stieltjes/grids/ewald.hpp"
#include "stieltjes/grids/fft_grid.hpp"

namespace quorvalen::testing {
namespace {

void grid_cases() {
  // 900 sorted values in [0, 4).
  std::vector<double> values = random_spectrum(900, 21, 4.0);
  std::sort(values.begin(), values.end());
  std::vector<double> queries;
  // 400 queries from -1.0 to 4.985 in steps of 0.015, reaching below and above the sources.
  for (int k = 0; k < 400; ++k) queries.push_back(-1.0 + 0.015 * k);
  // Each exponent rescales sources, queries and eta together by 2^e: unchanged, 2^-40 and 2^600.
  for (int e : {0, -40, 600}) {
    std::vector<double> vs(values.size()), qs(queries.size());
    // ldexp only changes the exponent, so the scaled values keep their mantissas as long as they
    // stay in range.
    for (std::size_t i = 0; i < vs.size(); ++i) vs[i] = std::ldexp(values[i], e);
    for (std::size_t i = 0; i < qs.size(); ++i) qs[i] = std::ldexp(queries[i], e);
    const double eta = std::ldexp(0.01, e);
    // Runs once with the default grid size and once with 1000 points.
    for (const std::optional<std::uint64_t> size : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(1000)}) {
      const std::string name = "grids/gather/e" + std::to_string(e) + (size ? "/n1000" : "");
      run_case(name, [&] {
        stieltjes::FftGridParams params;
        params.grid_size = size;
        report_vector(name, stieltjes::gather_from_grid(stieltjes::convolve_on_grid(vs, eta, params), qs));
      });
      const std::string ename = "grids/ewald/e" + std::to_string(e) + (size ? "/m1000" : "");
      // The Ewald evaluation gets the same optional size and is tagged "m1000" when it is given.
      run_case(ename, [&] { report_vector(ename, stieltjes::ewald_evaluate(vs, eta, size)); });
    }
  }
}

const CaseGroup grids("grids", grid_cases);

}  // namespace
}  // namespace quorvalen::testing
