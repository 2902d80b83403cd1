#include "isa_cases.hpp"

#include <optional>

#include "stieltjes/stieltjes.hpp"

namespace quorvalen::testing {

void run_dispatcher_cases() {
  using stieltjes::ParallelMode;
  using stieltjes::StieltjesMethod;
  const std::vector<double> small = random_spectrum(37, 1, 3.0);
  const std::vector<double> medium = random_spectrum(700, 2, 5.0);
  for (std::size_t code = 0; code < stieltjes::kMethodCount; ++code) {
    const auto method = static_cast<StieltjesMethod>(code);
    for (const auto* values : {&small, &medium}) {
      for (const std::optional<double> cutoff : {std::optional<double>(), std::optional<double>(4.0)}) {
        const std::string name = "evaluate_stieltjes/" + std::to_string(code) + "/p" +
                                 std::to_string(values->size()) + (cutoff ? "/cut" : "");
        run_case(name, [&] {
          report_vector(name, stieltjes::evaluate_stieltjes(*values, 0.05, method, std::nullopt,
                                                            cutoff, 64, ParallelMode::off));
        });
      }
    }
  }
}

void run_all_cases() { run_dispatcher_cases(); }

}  // namespace quorvalen::testing
