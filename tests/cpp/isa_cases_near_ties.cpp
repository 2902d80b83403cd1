// Agreement cases of the Chebyshev tree whose boxes keep their proxy positions relative to
// their smallest point: levels a few ulps apart far from zero, and a tight cluster far from
// a bulk near zero (a tree of both kinds of box).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "isa_cases.hpp"
#include "stieltjes/stieltjes.hpp"
#include "stieltjes/trees/chebcode.hpp"

namespace quorvalen::testing {
namespace {

using stieltjes::ParallelMode;
using stieltjes::StieltjesMethod;

void near_tie_cases() {
  std::vector<double> levels;
  const double ulp = std::nextafter(1e10, 2e10) - 1e10;
  for (int k = 0; k < 2000; ++k) levels.push_back(1e10 + (k % 50) * 0.8 * ulp);
  std::sort(levels.begin(), levels.end());
  std::vector<double> beside;
  for (int k = 0; k < 600; ++k) beside.push_back(k / 599.0);
  for (int k = 0; k < 500; ++k) beside.push_back(1e12 + 1e-4 * k / 499.0);
  std::vector<double> queries;
  for (int k = 0; k <= 400; ++k) queries.push_back(1e10 + (k - 100) * 0.37 * ulp);

  for (const StieltjesMethod m : {StieltjesMethod::chebcode, StieltjesMethod::chebcode_fast,
                                  StieltjesMethod::chebcode_xtreme,
                                  StieltjesMethod::chebcode_balanced}) {
    for (const auto* values : {&levels, &beside}) {
      const std::string name = "near_ties/" + std::to_string(code(m)) +
                               (values == &levels ? "/levels" : "/beside");
      run_case(name, [&] {
        const double eta = 0.1 / std::sqrt(static_cast<double>(values->size()));
        report_vector(name, stieltjes::evaluate_stieltjes(
                                *values, eta, stieltjes::stieltjes_config(m, ParallelMode::off)));
      });
    }
    const std::string name = "near_ties/" + std::to_string(code(m)) + "/queries";
    run_case(name, [&] {
      const stieltjes::ChebPreset p = stieltjes::cheb_preset(m);
      const double eta = 40 * ulp;
      const stieltjes::ChebTree tree =
          stieltjes::chebcode_build(levels, p.nodes, p.theta, p.leaf_size, eta);
      std::vector<std::int32_t> stack;
      std::vector<Cplx> out;
      for (const double x : queries)
        out.push_back(stieltjes::chebcode_evaluate(tree, x, eta, stack));
      report_vector(name, out);
    });
  }
}

const CaseGroup near_ties("near_ties", near_tie_cases);

}  // namespace
}  // namespace quorvalen::testing
