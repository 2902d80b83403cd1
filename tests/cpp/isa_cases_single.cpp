// Agreement cases of the single-precision road and of the value-and-derivative kernel:
// tile and block edges, the cut-off masks, the widened road, and the wide-range mends.
#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "isa_cases.hpp"
#include "stieltjes/stieltjes.hpp"

namespace quorvalen::testing {
namespace {

using stieltjes::StieltjesMethod;

// Values on a grid of 1/64 (ties and near-ties), in random order.
std::vector<float> single_spectrum(std::size_t p, std::uint32_t seed) {
  std::vector<float> v;
  // x in [0, 4) becomes a multiple of 1/64 in [-1, 3], which a float holds exactly. For example, x
  // = 1.23 gives round(78.72) = 79 and 79 / 64 - 1 = 0.234375.
  for (double x : random_spectrum(p, seed, 4.0)) v.push_back(static_cast<float>(std::round(x * 64.0) / 64.0 - 1.0));
  return v;
}

void report_derivative(const std::string& name, const stieltjes::ValuesAndDerivatives& vd) {
  report_vector(name + "/values", vd.values);
  report_vector(name + "/derivatives", vd.derivatives);
}

void single_cases() {
  // Sizes sit on both sides of 4, 32 and 256 and include other odd counts, so the tile and block
  // edges are crossed. The seed is 300 + p.
  for (std::size_t p : {1u, 3u, 4u, 7u, 32u, 33u, 256u, 257u, 300u, 1001u}) {
    const std::vector<float> v = single_spectrum(p, static_cast<std::uint32_t>(300 + p));
    // eta shrinks as 1 / sqrt(p); for p = 256 it is 0.1 / 16 = 0.00625.
    const float eta = 0.1f / std::sqrt(static_cast<float>(p));
    for (StieltjesMethod m : {StieltjesMethod::blocked, StieltjesMethod::naive,
                              StieltjesMethod::blocked_windowed}) {
      // Each size and method runs with and without a cut-off of 6.0, so the masked path runs as
      // well.
      for (const std::optional<double> cutoff : {std::optional<double>(), std::optional<double>(6.0)}) {
        const std::string name = "evaluate_stieltjes_f32/" + std::to_string(stieltjes::code(m)) +
                                 "/p" + std::to_string(p) + (cutoff ? "/cut" : "");
        run_case(name, [&] {
          report_vector(name, stieltjes::evaluate_stieltjes_f32(v, eta, m, cutoff));
        });
      }
    }
  }
  // Single-precision arithmetic leaving the range of singles, and eta = 0.
  const std::vector<float> plain = {-1.0f, 0.0f, 0.0f, 2.0f, 3e3f};
  // These reach close to the float maximum of about 3.4028e38, so differences such as 3.4e38 -
  // (-3e38) overflow in single precision.
  const std::vector<float> huge = {-3e38f, -1e38f, 0.0f, 1e38f, 3.4e38f};
  // 1e20 squared is 1e40, above the float maximum. 1e-30 squared is 1e-60, below the smallest
  // float, so it becomes zero. 3e-20 squared is 9e-40, a subnormal whose reciprocal, about 1.1e39,
  // overflows.
  for (const auto& [name, v, e] :
       {std::tuple{"eta-square-overflows", &plain, 1e20f}, std::tuple{"eta-square-zero", &plain, 1e-30f},
        std::tuple{"self-weight-overflows", &plain, 3e-20f}, std::tuple{"eta-zero", &plain, 0.0f},
        std::tuple{"huge", &huge, 4.0f}}) {
    // Both the automatic choice and the naive loop meet the same out-of-range inputs.
    for (StieltjesMethod m : {StieltjesMethod::auto_, StieltjesMethod::naive}) {
      const std::string tag = std::string("evaluate_stieltjes_f32/wide/") + name + "/" +
                              std::to_string(stieltjes::code(m));
      run_case(tag, [&] {
        report_vector(tag, stieltjes::evaluate_stieltjes_f32(*v, e, m, std::nullopt));
      });
    }
  }

  // Sizes around 8 and other odd counts for the value-and-derivative kernel; the seed is 500 + p.
  for (std::size_t p : {1u, 5u, 8u, 9u, 33u, 130u, 1001u}) {
    const std::vector<double> v = random_spectrum(p, static_cast<std::uint32_t>(500 + p), 3.0);
    const std::string name = "stieltjes_with_derivative/p" + std::to_string(p);
    run_case(name, [&] { report_derivative(name, stieltjes::stieltjes_with_derivative(v, 0.02)); });
  }
  // Differences of these values, for example 1.7e308 - (-1.5e308), exceed the double maximum of
  // about 1.8e308.
  const std::vector<double> far = {-1.5e308, -1e308, 0.0, 1e308, 1.7e308};
  // eta = 1e-170 squares to about 1e-340, which underflows to zero in double.
  const std::vector<double> close = {0.0, 0.0, 1e-170, 1.0, 2.0};
  // eta = 1e200 squares to 1e400, which overflows, while the last value is far from the others.
  const std::vector<double> spread = {-1.0, 0.0, 2.0, 3e200};
  for (const auto& [name, v, e] : {std::tuple{"huge", &far, 4.0}, std::tuple{"tiny-eta", &close, 1e-170},
                                   std::tuple{"huge-eta", &spread, 1e200}}) {
    const std::string tag = std::string("stieltjes_with_derivative/wide/") + name;
    run_case(tag, [&] { report_derivative(tag, stieltjes::stieltjes_with_derivative(*v, e)); });
  }
}

const CaseGroup single("single", single_cases);

}  // namespace
}  // namespace quorvalen::testing
