// Agreement cases of the tree methods beyond the dispatcher's: the Chebyshev tree at query
// points off its sources, and every tree road over larger and graded spectra (deep trees,
// HODLR blocks of full rank, subnormal values).
#include <algorithm>
#include <cmath>
#include <optional>

#include "isa_cases.hpp"
#include "stieltjes/trees/chebcode.hpp"
#include "stieltjes/stieltjes.hpp"

namespace quorvalen::testing {
namespace {

using stieltjes::ParallelMode;
using stieltjes::StieltjesMethod;

void tree_cases() {
  // 1500 sorted sources in [0, 4).
  std::vector<double> sources = random_spectrum(1500, 7, 4.0);
  std::sort(sources.begin(), sources.end());
  std::vector<double> queries;
  // 601 queries from -1 to 5 in steps of 0.01, so they run past both ends of the sources and
  // mostly fall between them.
  for (int k = 0; k <= 600; ++k) queries.push_back(-1.0 + 6.0 * k / 600.0);
  for (const StieltjesMethod m : {StieltjesMethod::chebcode, StieltjesMethod::chebcode_fast,
                                  StieltjesMethod::chebcode_xtreme,
                                  StieltjesMethod::chebcode_balanced}) {
    const std::string name = "chebcode_evaluate/" + std::to_string(code(m));
    run_case(name, [&] {
      const stieltjes::ChebPreset p = stieltjes::cheb_preset(m);
      // The tree is built once per preset from its node count, theta and leaf size, and every
      // query then reuses it.
      const stieltjes::ChebTree tree = stieltjes::chebcode_build(sources, p.nodes, p.theta, p.leaf_size);
      // One stack serves all queries as scratch space for chebcode_evaluate.
      std::vector<std::int32_t> stack;
      std::vector<Cplx> out;
      for (const double x : queries) out.push_back(stieltjes::chebcode_evaluate(tree, x, 0.01, stack));
      report_vector(name, out);
    });
  }

  // 3000 values in [0, 5), not sorted, so the methods receive them in random order.
  const std::vector<double> uniform = random_spectrum(3000, 8, 5.0);
  std::vector<double> graded_values(3000);
  for (std::size_t i = 0; i < graded_values.size(); ++i)
    graded_values[i] = std::exp(-static_cast<double>(i) / 4.0);
  const std::vector<double>& graded = graded_values;
  // Six tree methods, each run on both spectra with ParallelMode::off at eta = 0.002.
  for (const StieltjesMethod m : {StieltjesMethod::treecode, StieltjesMethod::chebcode,
                                  StieltjesMethod::chebcode_fast, StieltjesMethod::chebcode_xtreme,
                                  StieltjesMethod::chebcode_balanced, StieltjesMethod::hodlr}) {
    for (const auto* values : {&uniform, &graded}) {
      // The name records the method code and which of the two spectra was used.
      const std::string name = "trees/" + std::to_string(code(m)) +
                               (values == &uniform ? "/uniform" : "/graded");
      run_case(name, [&] {
        report_vector(name, stieltjes::evaluate_stieltjes(
                                        *values, 0.002, stieltjes::stieltjes_config(m, ParallelMode::off)));
      });
    }
  }
}

const CaseGroup trees("trees", tree_cases);

}  // namespace
}  // namespace quorvalen::testing
