// Method names, the configuration of a call and its resolution by the automatic-method
// table.
#include <cmath>
#include <utility>

#include "stieltjes/stieltjes.hpp"

namespace quorvalen::stieltjes {
namespace {

using M = StieltjesMethod;

// Several spellings share one method ("fmm" and "treecode" both give treecode, "speed" and
// "speed_auto" both give speed_auto); method_from_name scans this array in order and returns the
// first exact, case-sensitive match.
constexpr std::pair<std::string_view, M> kMethodNames[] = {
    {"naive", M::naive},
    {"autovec", M::autovec},
    {"blocked", M::blocked},
    {"blocked_autovec", M::blocked_autovec},
    {"blocked_tiled", M::blocked_tiled},
    {"blocked_windowed", M::blocked_windowed},
    {"blocked_hybrid", M::blocked_hybrid},
    {"adaptive", M::adaptive},
    {"fft5", M::fft5},
    {"fft3", M::fft3},
    {"fft2", M::fft2},
    {"treecode", M::treecode},
    {"fmm", M::treecode},
    {"chebcode", M::chebcode},
    {"chebyshev", M::chebcode},
    {"chebcode_fast", M::chebcode_fast},
    {"chebf", M::chebcode_fast},
    {"chebcode_xtreme", M::chebcode_xtreme},
    {"chebx", M::chebcode_xtreme},
    {"chebcode_balanced", M::chebcode_balanced},
    {"chebb", M::chebcode_balanced},
    {"ewald", M::ewald},
    {"dst", M::dst},
    {"auto", M::auto_},
    {"hodlr", M::hodlr},
    {"speed_auto", M::speed_auto},
    {"speed", M::speed_auto},
    {"accuracy_auto", M::accuracy_auto},
    {"accuracy", M::accuracy_auto},
};
// Adding or removing a name without updating this count fails the build.
static_assert(std::size(kMethodNames) == 29);

// Returns the first row, in table order, whose max_p is at least p; a p above every row's bound
// falls through to the last row.
const AutoMethodRow& row_for(std::uint64_t p) {
  for (const AutoMethodRow& row : AUTO_METHOD_TABLE)
    if (row.max_p >= p) return row;
  return AUTO_METHOD_TABLE.back();
}

}  // namespace

std::optional<StieltjesMethod> method_from_name(std::string_view name) {
  for (const auto& [text, method] : kMethodNames)
    if (text == name) return method;
  return std::nullopt;
}

// Leaves eta and grid size unset and the window chunk at 64, so later steps pick those values.
StieltjesConfig stieltjes_config(StieltjesMethod method, ParallelMode parallel,
                                 std::optional<double> cutoff) {
  StieltjesConfig config;
  config.eta = std::nullopt;
  config.grid_size = std::nullopt;
  config.cutoff = cutoff;
  config.window_chunk = 64;
  config.parallel = parallel;
  config.method = method;
  return config;
}

// Shrinks with the square root of the count: 100 values give 0.01, 10000 give 0.001.
double default_eta(std::uint64_t count) { return 0.1 / std::sqrt(static_cast<double>(count)); }

StieltjesConfig resolve_stieltjes_config(const StieltjesConfig& config, std::uint64_t p) {
  StieltjesConfig out = config;
  // Done before the table lookup, so an unspecified mode picks the serial column of the row.
  if (out.parallel == ParallelMode::unspecified) out.parallel = ParallelMode::off;
  if (out.window_chunk == 0) out.window_chunk = 1;
  // Only the two table-driven choices are replaced; every other method, auto_ included, passes
  // through unchanged.
  if (out.method == M::speed_auto || out.method == M::accuracy_auto) {
    const AutoMethodRow& row = row_for(p);
    const bool parallel = out.parallel == ParallelMode::on;
    if (out.method == M::accuracy_auto)
      out.method = parallel ? row.accuracy_parallel : row.accuracy_serial;
    else
      out.method = parallel ? row.speed_parallel : row.speed_serial;
  }
  return out;
}

}  // namespace quorvalen::stieltjes
