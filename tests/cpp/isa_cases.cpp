/*
 * Keeps a registry of named case groups and runs them in name order. Each static CaseGroup appends
 * its name and function to one shared list while static objects are being initialized.
 * run_all_cases sorts a copy of that list and calls each function in turn. This file also
 * registers the dispatcher group, which sends every method code through evaluate_stieltjes.
 */
#include "isa_cases.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "stieltjes/stieltjes.hpp"

namespace quorvalen::testing {
namespace {

// A function-local static is built on first use, so a CaseGroup in another file can append to it
// during static initialization whatever order the files are initialized in.
std::vector<std::pair<std::string, void (*)()>>& groups() {
  static std::vector<std::pair<std::string, void (*)()>> all;
  return all;
}

// Every method through the dispatcher, serially, with and without a cut-off.
void dispatcher_cases() {
  using stieltjes::ParallelMode;
  using stieltjes::StieltjesMethod;
  const std::vector<double> small = random_spectrum(37, 1, 3.0);
  const std::vector<double> medium = random_spectrum(700, 2, 5.0);
  // Each code below kMethodCount is cast straight to a method, so the enum's codes must run
  // contiguously from zero.
  for (std::size_t code = 0; code < stieltjes::kMethodCount; ++code) {
    const auto method = static_cast<StieltjesMethod>(code);
    for (const auto* values : {&small, &medium}) {
      for (const std::optional<double> cutoff : {std::optional<double>(), std::optional<double>(4.0)}) {
        // For example, code 3 on the 700-value spectrum with a cut-off gives
        // "evaluate_stieltjes/3/p700/cut".
        const std::string name = "evaluate_stieltjes/" + std::to_string(code) + "/p" +
                                 std::to_string(values->size()) + (cutoff ? "/cut" : "");
        // The body captures the loop variables by reference, so run_case has to call it before it
        // returns.
        run_case(name, [&] {
          report_vector(name, stieltjes::evaluate_stieltjes(
                                        *values, 0.05,
                                        stieltjes::stieltjes_config(method, ParallelMode::off, cutoff)));
        });
      }
    }
  }
}

const CaseGroup dispatcher("dispatcher", dispatcher_cases);

}  // namespace

CaseGroup::CaseGroup(const char* name, void (*run)()) { groups().emplace_back(name, run); }

void run_all_cases() {
  // Sorting a copy leaves the registry itself in registration order.
  auto all = groups();
  // Sorting by name makes the run order independent of link and initialization order.
  std::sort(all.begin(), all.end());
  for (const auto& [name, run] : all) run();
}

}  // namespace quorvalen::testing
