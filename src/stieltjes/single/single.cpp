// The single-precision road: "blocked", "blocked_tiled" and "auto" natively in single
// precision, every other method through the double dispatcher on widened copies. Always
// serial.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "stieltjes/detail/units.hpp"
#include "stieltjes/single/single_kernels.hpp"
#include "stieltjes/stieltjes.hpp"

namespace quorvalen::stieltjes {
namespace {

bool runs_natively(StieltjesMethod method) {
  return method == StieltjesMethod::blocked || method == StieltjesMethod::blocked_tiled ||
         method == StieltjesMethod::auto_;
}

// Narrowing can leave what the double kernels require: an eta below the smallest single
// arrives as 0, a value or an eta beyond the largest single as an infinity.
bool dispatcher_accepts(std::span<const float> values, float eta) {
  if (!(eta > 0.0f && eta <= FLT_MAX)) return false;
  for (float v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

// When eta*eta overflows, or is so small that the self pair's weight 1/(eta*eta)
// overflows, no target's single-precision sums can be used.
bool weights_lost(float e2) { return !(e2 <= FLT_MAX) || !(1.0f / e2 <= FLT_MAX); }

bool finite_pair(float re, float im) { return std::isfinite(re) && std::isfinite(im); }

// Target t's normalised sums evaluated in double precision, where the differences, their
// squares, eta^2 and the weights of any finite singles stay in range; rounded once. The
// same pairs count as in the single-precision loop. With eta = 0 (an eta below the
// smallest single), a pair of equal values is the pole 1/(0 - 0i): it adds nothing to the
// real part and makes the imaginary part infinite, the limit as eta -> 0.
CplxF wide_at(std::span<const float> x, std::size_t t, float eta, bool windowed, float c,
              double inv_p) {
  const double e = eta;
  const double e2 = e * e;
  double re = 0.0, im = 0.0;
  for (std::size_t j = 0; j < x.size(); ++j) {
    if (windowed && !(std::fabs(x[t] - x[j]) <= c)) continue;
    const double d = static_cast<double>(x[t]) - static_cast<double>(x[j]);
    const double den = d * d + e2;
    if (den == 0.0) {
      im = std::numeric_limits<double>::infinity();
      continue;
    }
    const double w = 1.0 / den;
    re += d * w;
    im += e * w;
  }
  return CplxF{static_cast<float>(re * inv_p), static_cast<float>(im * inv_p)};
}

// The single-precision squares and weights hold while the distances and eta stay below
// 2^63 and eta above 2^-63, with room for many self weights to be summed.
constexpr units::Range kSingleRange{-56, 60, -60};

// A spectrum and eta beyond that range run in units divided by a power of two 2^k
// (units.hpp), the window's half-width with them (formed from the divided eta, it is
// exactly 2^-k times the caller's), and the results are multiplied back. The units only
// ever shrink, and only as far as every value stays a normal number, so no part of a
// result becomes smaller there than it is and no difference changes; an eta too small for
// its square is left to the wide sums. Where a spread is too wide against eta
// for any one power of two, eta ends at the bottom of the range or below it, and the far
// pairs that drop out are dwarfed by each target's own term, as before. Targets whose
// single-precision sums came out non-finite are summed in double precision in the caller's
// units.
std::vector<CplxF> native_transform(std::span<const float> x, float eta,
                                    std::optional<double> cutoff) {
  const std::size_t p = x.size();
  const bool windowed = cutoff.has_value();
  const int k = units::keeping_every_value(x, units::exponent(x, eta, kSingleRange));
  std::vector<float> moved;
  if (k != 0) moved = units::divided(x, k);
  const std::span<const float> v = k != 0 ? std::span<const float>(moved) : x;
  const float e = std::ldexp(eta, -k);
  // The cut-off is formed in double from the single eta and rounded once.
  const auto half_width = [&](float of) {
    return windowed ? static_cast<float>(*cutoff * static_cast<double>(of))
                    : std::numeric_limits<float>::infinity();
  };
  const float c = half_width(e);
  const float e2 = e * e;
  const bool all_wide = weights_lost(e2);
  std::vector<float> re(p, 0.0f), im(p, 0.0f);
  if (!all_wide) single::all_pairs(v.data(), p, e, e2, windowed, c, re.data(), im.data());
  const float inv = 1.0f / static_cast<float>(p);
  const double inv_p = 1.0 / static_cast<double>(p);
  std::vector<CplxF> out(p);
  for (std::size_t t = 0; t < p; ++t) {
    if (!all_wide && finite_pair(re[t], im[t])) {
      out[t] = CplxF{std::ldexp(re[t] * inv, -k), std::ldexp(im[t] * inv, -k)};
    } else {
      out[t] = wide_at(x, t, eta, windowed, half_width(eta), inv_p);
    }
  }
  return out;
}

std::vector<CplxF> through_dispatcher(std::span<const float> x, float eta,
                                      StieltjesMethod method, std::optional<double> cutoff) {
  const std::vector<double> wide(x.begin(), x.end());
  const std::vector<Cplx> s = evaluate_stieltjes(
      wide, static_cast<double>(eta), stieltjes_config(method, ParallelMode::off, cutoff));
  std::vector<CplxF> out(s.size());
  for (std::size_t k = 0; k < s.size(); ++k)
    out[k] = CplxF{static_cast<float>(s[k].re), static_cast<float>(s[k].im)};
  return out;
}

}  // namespace

std::vector<CplxF> evaluate_stieltjes_f32(std::span<const float> values, float eta,
                                          StieltjesMethod method, std::optional<double> cutoff) {
  if (values.empty()) return {};
  // Input the double kernels cannot take is answered by the exact single-precision sums.
  if (runs_natively(method) || !dispatcher_accepts(values, eta))
    return native_transform(values, eta, cutoff);
  return through_dispatcher(values, eta, method, cutoff);
}

}  // namespace quorvalen::stieltjes
