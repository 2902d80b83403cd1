// The Stieltjes transform engine: the regularised empirical Stieltjes transform of a
// spectrum l_0 .. l_(p-1),
//
//   S(x) = (1/p) * sum_j 1/(x - l_j - i*eta) = (1/p) * sum_j ((x - l_j) + i*eta) / ((x - l_j)^2 + eta^2),
//
// at the spectrum's own values by 22 kernel methods, in double and single precision, at
// query points off the spectrum, and the value-and-derivative kernel. This header is the
// engine's interface; the method families below it (exact/, trees/, grids/, single/,
// detail/) are its own. Inputs are finite and validated by the caller;
// nothing here raises a Python error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/cplx.hpp"

namespace quorvalen::stieltjes {

// The code of a method is its position in this list.
enum class StieltjesMethod : std::uint8_t {
  naive = 0,
  autovec = 1,
  blocked = 2,
  blocked_autovec = 3,
  blocked_tiled = 4,
  blocked_windowed = 5,
  blocked_hybrid = 6,
  adaptive = 7,
  fft5 = 8,
  fft3 = 9,
  fft2 = 10,
  treecode = 11,
  chebcode = 12,
  chebcode_fast = 13,
  chebcode_xtreme = 14,
  chebcode_balanced = 15,
  ewald = 16,
  dst = 17,
  auto_ = 18,
  hodlr = 19,
  speed_auto = 20,
  accuracy_auto = 21,
};

inline constexpr std::size_t kMethodCount = 22;

constexpr std::uint8_t code(StieltjesMethod m) { return static_cast<std::uint8_t>(m); }

// Unspecified behaves as off everywhere: parallel work starts only when the mode is on.
enum class ParallelMode : std::uint8_t { off = 0, on = 1, unspecified = 2 };

// The configuration of one transform. Built by stieltjes_config alone; the engine's
// entries resolve it themselves (resolve_stieltjes_config) for the number of sources.
struct StieltjesConfig {
  std::optional<double> eta;               // absent: the consumer's own default (default_eta)
  std::optional<std::uint64_t> grid_size;  // absent: automatic grid sizing
  std::optional<double> cutoff;            // cut-off ratio; absent: no window
  std::uint64_t window_chunk = 64;         // groups loops only, never changes a value
  ParallelMode parallel = ParallelMode::off;
  StieltjesMethod method = StieltjesMethod::blocked;
};

// The configuration of a call: its method, parallel choice and cut-off ratio; no fixed
// eta, automatic grid sizing, inner blocks of 64.
StieltjesConfig stieltjes_config(StieltjesMethod method, ParallelMode parallel,
                                 std::optional<double> cutoff = std::nullopt);

// The regularisation used when none is given: 0.1/sqrt(count), count being the number of
// values whose transform is taken.
double default_eta(std::uint64_t count);

struct AutoMethodRow {
  std::uint64_t max_p;
  StieltjesMethod speed_serial;
  StieltjesMethod speed_parallel;
  StieltjesMethod accuracy_serial;
  StieltjesMethod accuracy_parallel;
};

// The row for p is the first whose bound is at least p; every larger p takes the last.
inline constexpr std::array<AutoMethodRow, 6> AUTO_METHOD_TABLE{{
    {1000, StieltjesMethod::chebcode_fast, StieltjesMethod::chebcode_balanced,
     StieltjesMethod::blocked, StieltjesMethod::autovec},
    {2000, StieltjesMethod::chebcode_fast, StieltjesMethod::chebcode_fast,
     StieltjesMethod::blocked, StieltjesMethod::blocked},
    {5000, StieltjesMethod::chebcode_fast, StieltjesMethod::chebcode_fast,
     StieltjesMethod::blocked, StieltjesMethod::blocked},
    {10000, StieltjesMethod::chebcode_balanced, StieltjesMethod::chebcode_fast,
     StieltjesMethod::blocked_tiled, StieltjesMethod::blocked_tiled},
    {20000, StieltjesMethod::chebcode_fast, StieltjesMethod::chebcode_fast,
     StieltjesMethod::blocked_tiled, StieltjesMethod::blocked_tiled},
    {50000, StieltjesMethod::fft5, StieltjesMethod::chebcode_fast,
     StieltjesMethod::blocked_tiled, StieltjesMethod::blocked},
}};

// Exact, case-sensitive match against the 29 accepted names (22 methods and aliases).
std::optional<StieltjesMethod> method_from_name(std::string_view name);

// "auto" is a road of its own: the exact all-pairs sums, whose kernel the dispatcher picks
// by mode (and the single-precision road runs natively). The estimators offer "auto" as
// their default and mean by it the size-dependent speed preset: estimator_method turns
// their "auto" into "speed_auto"; every other method passes unchanged.
constexpr StieltjesMethod estimator_method(StieltjesMethod method) {
  return method == StieltjesMethod::auto_ ? StieltjesMethod::speed_auto : method;
}

// The one resolution of a configuration for p values: "speed_auto" and "accuracy_auto"
// become the entry of AUTO_METHOD_TABLE in the row for p (parallel column when the mode is
// on), an unspecified parallel mode becomes off and a window_chunk of 0 becomes 1. Every
// other field, "auto" included, stays as it is.
StieltjesConfig resolve_stieltjes_config(const StieltjesConfig& config, std::uint64_t p);

// S_i at every values[i], in input order, normalised by 1/p (the dispatcher). The
// configuration is resolved here for p; its eta is not read.
std::vector<Cplx> evaluate_stieltjes(std::span<const double> values, double eta,
                                     const StieltjesConfig& config);

// Unnormalised sums at query points off the spectrum: for every query x, in query order,
//   s_re(x) = sum_l (x - l) / ((x - l)^2 + eta^2),   s_im(x) = eta * sum_l 1 / ((x - l)^2 + eta^2)
// over the ascending sources (over the cut-off window where the method reads it). The
// configuration is resolved here for the number of sources. The method picks the blocked
// grid kernel, the per-point sums, the FFT grid convolution or the Chebyshev treecode;
// the other tree methods, HODLR, Ewald, "dst", "adaptive" and "auto" take the per-point
// exact sums.
std::vector<Cplx> evaluate_stieltjes_at(std::span<const double> sources,
                                        std::span<const double> queries, double eta,
                                        const StieltjesConfig& config);

// The sums of evaluate_stieltjes_at at one query x, over the same sources, multiplied by
// `scale` in the wide range and rounded once: the normalised sums at a point whose
// unnormalised ones leave the double range (x on tied sources with a tiny eta).
Cplx scaled_sum_at(std::span<const double> sources, double x, double eta,
                   const StieltjesConfig& config, double scale);

// The single-precision road: natively for "blocked", "blocked_tiled" and "auto", through
// the double dispatcher (serially) for every other method. Always serial.
std::vector<CplxF> evaluate_stieltjes_f32(std::span<const float> values, float eta,
                                          StieltjesMethod method, std::optional<double> cutoff);

// G_i = sum_j 1/(l_i - l_j - i*eta) and D_i = -sum_j 1/(l_i - l_j - i*eta)^2, exactly and
// serially, not divided by p.
struct ValuesAndDerivatives {
  std::vector<Cplx> values;
  std::vector<Cplx> derivatives;
};
ValuesAndDerivatives stieltjes_with_derivative(std::span<const double> values, double eta);

}  // namespace quorvalen::stieltjes
