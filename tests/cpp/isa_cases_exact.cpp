// Agreement cases of the exact kernels beyond the dispatcher's serial cases: the parallel
// roads, block and tile edges, and the per-query kernels at points other than the sources.
#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "isa_cases.hpp"
#include "stieltjes/exact/blocked_autovec.hpp"
#include "stieltjes/exact/cacheblock.hpp"
#include "stieltjes/stieltjes.hpp"

namespace quorvalen::testing {
namespace {

// Reports the real and imaginary sums under separate names.
void report_sums(const std::string& name, const stieltjes::SumPair& s) {
  report_vector(name + "/re", s.re);
  report_vector(name + "/im", s.im);
}

void exact_cases() {
  using stieltjes::ParallelMode;
  using stieltjes::StieltjesMethod;
  const double eta = 0.01;
  // Sizes range from a single value to several thousand; each gets its own seed, 100 + p, and is
  // sorted before use.
  for (std::size_t p : {1u, 5u, 9u, 33u, 65u, 130u, 2001u, 5003u}) {
    std::vector<double> v = random_spectrum(p, static_cast<std::uint32_t>(100 + p), 2.0);
    std::sort(v.begin(), v.end());
    const std::string tag = "/p" + std::to_string(p);
    // Runs compute only inside its case and names the case after the kernel and the size; for p =
    // 33 the tag is "/p33".
    auto sums = [&](const std::string& kernel, auto compute) {
      run_case(kernel + tag, [&] { report_sums(kernel + tag, compute()); });
    };
    sums("sum_blocked_symmetric", [&] { return stieltjes::sum_blocked_symmetric(v, eta); });
    sums("par_tiled_sums", [&] { return stieltjes::par_tiled_sums(v, eta); });
    sums("par_exact_sums", [&] { return stieltjes::par_exact_sums(v, eta); });
    sums("par_windowed_sums", [&] { return stieltjes::par_windowed_sums(v, eta, 6.0); });
    sums("sum_windowed", [&] { return stieltjes::sum_windowed(v, eta, true, 7, 6.0); });
    sums("blocked_autovec_sums", [&] { return stieltjes::blocked_autovec_sums(v, eta, 64, 6.0); });
    // Every method listed here runs with ParallelMode::on, so these are the parallel counterparts
    // of the dispatcher's serial cases.
    for (StieltjesMethod m : {StieltjesMethod::naive, StieltjesMethod::autovec,
                              StieltjesMethod::blocked, StieltjesMethod::blocked_autovec,
                              StieltjesMethod::blocked_hybrid, StieltjesMethod::auto_}) {
      const std::string name =
          "evaluate_stieltjes/parallel/" + std::to_string(stieltjes::code(m)) + tag;
      run_case(name, [&] {
        report_vector(name, stieltjes::evaluate_stieltjes(
                                        v, eta, stieltjes::stieltjes_config(m, ParallelMode::on)));
      });
    }
  }
  std::vector<double> sources = random_spectrum(500, 7, 3.0);
  std::sort(sources.begin(), sources.end());
  // 101 queries in [0, 3.5) reach past the sources in [0, 3), so most queries fall between sources
  // and some lie beyond them.
  const std::vector<double> queries = random_spectrum(101, 8, 3.5);
  // Every method code, automatic ones included, goes through the per-query evaluation with 4.0 as
  // its last argument.
  for (std::size_t code = 0; code < stieltjes::kMethodCount; ++code) {
    const std::string name = "par_method_sum_at/" + std::to_string(code);
    const auto method = static_cast<StieltjesMethod>(code);
    run_case(name, [&] {
      report_vector(name, stieltjes::par_method_sum_at(queries, sources, eta, method, 4.0));
    });
  }
  // The wide-range fallback: differences that overflow, weights that overflow.
  const std::vector<double> huge = {-1.5e308, -1e308, 0.0, 1e308, 1.7e308};
  // With eta = 1e-170, eta squared would be 1e-340, below the smallest positive double (about
  // 4.9e-324), so it underflows to zero; the repeated zeros add a zero difference.
  const std::vector<double> close = {0.0, 0.0, 1e-170, 1.0, 2.0};
  // Each tuple holds a name, a pointer to the values and an eta; the pointer avoids copying the
  // vectors into the tuple.
  for (const auto& [name, v, e] :
       {std::tuple{"huge", &huge, 4.0}, std::tuple{"tiny", &close, 1e-170}}) {
    const std::string tag = std::string("/wide/") + name;
    run_case("sum_blocked_symmetric" + tag, [&] {
      report_sums("sum_blocked_symmetric" + tag, stieltjes::sum_blocked_symmetric(*v, e));
    });
    run_case("sum_windowed" + tag, [&] {
      // A window of 1e308 leaves almost no pair outside it, so the windowed kernel has to handle
      // the same overflowing differences.
      report_sums("sum_windowed" + tag, stieltjes::sum_windowed(*v, e, false, 64, 1e308));
    });
    run_case("par_exact_sums" + tag, [&] {
      report_sums("par_exact_sums" + tag, stieltjes::par_exact_sums(*v, e));
    });
  }
  run_case("par_windowed_sum_at", [&] {
    report_vector("par_windowed_sum_at",
                  stieltjes::par_windowed_sum_at(queries, sources, eta, 4.0));
  });
}

const CaseGroup exact("exact", exact_cases);

}  // namespace
}  // namespace quorvalen::testing
