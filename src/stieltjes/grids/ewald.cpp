// Ewald split evaluation.
//
// K(d) = (d + i*eta)/(d^2 + eta^2) = K*g + K*(1 - g) with g(d) = exp(-alpha^2 d^2) and
// alpha = 0.07/eta. The near part K*g is summed pair by pair over the window |d| <= rc =
// 3/alpha (pairs beyond it drop at most exp(-9) of their kernel); the far part K*(1 - g)
// is smooth and goes through a linear deposit, an FFT convolution with its samples and a
// linear gather, on a grid over the range widened five times on each side.
//
// Scale: every step is homogeneous in (values, eta), so a power-of-two change of units
// gives the same bits, scaled. The near part runs in units with eta in [1, 2) when eta
// leaves [2^-300, 2^300] (where eta^2 or alpha^2 would overflow or underflow), the far part
// in units with the spread in [1, 2) when the padded range leaves that interval; both are
// added in the near part's units. Ordinary spectra use the plain arithmetic throughout.
#include "stieltjes/grids/ewald.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/invariant.hpp"
#include "common/multiversion.hpp"
#include "stieltjes/detail/sums.hpp"
#include "stieltjes/grids/fftplan.hpp"

namespace quorvalen::stieltjes {
namespace {

constexpr std::uint64_t kGridCap = std::uint64_t{1} << 20;
constexpr double kSafeLow = 0x1p-300;
constexpr double kSafeHigh = 0x1p300;
// Far-part eta is capped here in scaled units: any larger eta gives kernel samples of 0.
constexpr double kEtaCap = 0x1p1000;

struct Split {
  double eta;
  double alpha;
  double nalpha2;
  double eta2;
};

Split split_parameters(double eta) {
  const double alpha = 0.07 / eta;
  return Split{eta, alpha, alpha * (-alpha), eta * eta};
}

// Target minus source in near units. Scaling up (tiny eta) takes the difference first, so
// no value overflows; scaling down takes it afterwards, so no difference overflows.
QV_ALWAYS_INLINE double near_offset(double target, double source, int k) {
  if (k == 0) return target - source;
  if (k > 0) return std::ldexp(target - source, k);
  return std::ldexp(target, k) - std::ldexp(source, k);
}

struct PairWeight {
  double w;  // 1/(d^2 + eta^2)
  double g;  // exp(-alpha^2 d^2)
};

// The same for d and -d: fma(-d, -d, e) = fma(d, d, e) and (-d) * (nalpha2 * (-d)) =
// d * (nalpha2 * d), so one exponential serves both directions of a pair.
QV_ALWAYS_INLINE PairWeight pair_weight(double d, const Split& s) {
  return PairWeight{1.0 / std::fma(d, d, s.eta2), std::exp(d * (s.nalpha2 * d))};
}

// Every source adds (d*w)*g and (w*eta)*g, d = target - source, to each target of its
// window [x - rc, x + rc], and each target receives its sources in input order. For
// ascending values a target's sources are then: the earlier ones, itself, the later ones;
// so when source i is reached, its own row still lacks exactly the later sources k whose
// window holds it, l_k - rc <= l_i, and those are added here in ascending k, together with
// i's contribution to the k inside its own window, l_k <= rc + l_i, from one weight per
// pair. The two conditions differ only by rounding at the edge of the window.
QV_MULTIVERSION
void near_field(std::span<const double> values, const Split& s, double rc, int k,
                std::vector<double>& near_re, std::vector<double>& near_im) {
  const std::size_t p = values.size();
  for (std::size_t i = 0; i < p; ++i) {
    const double x = values[i];
    const std::size_t ahead = count_at_most(values, rc + x);  // i's window ends here
    std::size_t behind = std::max(ahead, i + 1);              // sources whose window holds i
    while (behind < p && values[behind] - rc <= x) ++behind;
    while (behind > i + 1 && !(values[behind - 1] - rc <= x)) --behind;
    const std::size_t end = std::max(ahead, behind);

    double re = near_re[i];
    double im = near_im[i];
    {
      const PairWeight self = pair_weight(0.0, s);
      re = re + (0.0 * self.w) * self.g;
      im = im + (self.w * s.eta) * self.g;
    }
    for (std::size_t t = i + 1; t < end; ++t) {
      const double d = near_offset(values[t], x, k);
      const PairWeight pw = pair_weight(d, s);
      const double tre = (d * pw.w) * pw.g;
      const double tim = (pw.w * s.eta) * pw.g;
      if (t < ahead) {
        near_re[t] = near_re[t] + tre;
        near_im[t] = near_im[t] + tim;
      }
      if (t < behind) {
        re = re + (-tre);
        im = im + tim;
      }
    }
    near_re[i] = re;
    near_im[i] = im;
  }
}

struct FarPart {
  std::vector<double> a;  // far part of the real sums (imaginary parts of the convolution)
  std::vector<double> b;  // far part of the imaginary sums (its real parts)
  int k = 0;              // units: coordinates multiplied by 2^k
};

// The far part's grid: its units, the kernel's split there, the padded range and the
// number of points, sized before anything is deposited.
struct FarGrid {
  int k;  // coordinates are multiplied by 2^k
  Split s;
  double origin;
  double length;
  std::uint64_t target;  // ceil(2 alpha L): the points that keep alpha h <= 1/2
  std::uint64_t m;
};

FarGrid far_grid(double a0, double b0, double eta, std::size_t p,
                 std::optional<std::uint64_t> grid_size) {
  int k = 0;
  {
    const double r5 = (b0 - a0) * 5.0;
    const double length = (b0 + r5) - (a0 - r5);
    if (!(length >= kSafeLow && length <= kSafeHigh)) {
      const double spread = b0 - a0;
      k = std::isfinite(spread) ? -std::ilogb(spread) : -std::ilogb(b0 * 0.5 - a0 * 0.5) - 1;
    }
  }
  const double a = scaled(a0, k);
  const double b = scaled(b0, k);
  const Split s = split_parameters(k == 0 ? eta : std::min(std::ldexp(eta, k), kEtaCap));

  const double r5 = (b - a) * 5.0;
  const double origin = a - r5;
  const double length = (b + r5) - (a - r5);

  const std::uint64_t t = to_count(std::ceil(s.alpha * (length + length)));
  const std::uint64_t m =
      grid_size ? *grid_size : next_power_of_two(std::min(std::max<std::uint64_t>(t, p), kGridCap));
  return FarGrid{k, s, origin, length, t, m};
}

// The far part, or nothing for a spectrum without spread (every kernel sample is 0 there).
std::optional<FarPart> far_field(std::span<const double> values, double eta,
                                 std::optional<std::uint64_t> grid_size) {
  const std::size_t p = values.size();
  QV_ASSERT(!grid_size || *grid_size >= 1, "the Ewald grid needs at least one point");
  const double a0 = values.front();
  const double b0 = values.back();
  if (a0 == b0) return std::nullopt;

  const FarGrid grid = far_grid(a0, b0, eta, p, grid_size);
  const int k = grid.k;
  const Split s = grid.s;
  const double origin = grid.origin;
  const std::uint64_t m = grid.m;
  const double md = static_cast<double>(m);
  const double h = grid.length / md;

  // Linear deposit.
  std::vector<Cplx> z(m, Cplx{0.0, 0.0});
  for (double v : values) {
    const double u = (scaled(v, k) - origin) / h;
    const std::uint64_t c = to_count(u);
    if (c < m - 1) {
      const double f = u - static_cast<double>(c);
      z[c].re = (1.0 - f) + z[c].re;
      z[c + 1].re = f + z[c + 1].re;
    } else {
      z[m - 1].re = 1.0 + z[m - 1].re;
    }
  }

  // Far-kernel samples at the wrapped offsets; 0 at offset 0.
  std::vector<Cplx> kernel(m, Cplx{0.0, 0.0});
  for (std::uint64_t j = 1; j < m; ++j) {
    const double sj = j > m / 2 ? static_cast<double>(static_cast<std::int64_t>(j - m))
                                : static_cast<double>(j);
    const double d = sj * h;
    const double den = d * d + s.eta2;
    const double g = std::exp(d * (d * s.nalpha2));
    const double one_minus_g = 1.0 - g;
    kernel[j] = Cplx{(s.eta / den) * one_minus_g, (d / den) * one_minus_g};
  }

  fft_in_place(z, FftDirection::forward);
  fft_in_place(kernel, FftDirection::forward);
  SplitSpectrum xy = split_packed_spectrum(kernel);
  kernel = {};
  std::vector<Cplx> product = multiply_spectrum(z, xy.x, xy.y);
  z = {};
  xy = {};
  fft_in_place(product, FftDirection::inverse);

  // Linear gather.
  FarPart far;
  far.k = k;
  far.a.reserve(p);
  far.b.reserve(p);
  const double inv_m = 1.0 / md;
  for (double v : values) {
    const double u = (scaled(v, k) - origin) / h;
    const std::uint64_t c = to_count(u);
    if (c < m - 1) {
      const double f = u - static_cast<double>(c);
      far.a.push_back(inv_m * ((1.0 - f) * product[c].im + f * product[c + 1].im));
      far.b.push_back(inv_m * ((1.0 - f) * product[c].re + f * product[c + 1].re));
    } else {
      far.a.push_back(inv_m * product[m - 1].im);
      far.b.push_back(product[m - 1].re * inv_m);
    }
  }
  return far;
}

}  // namespace

bool ewald_grid_capped(double lowest, double highest, double eta, std::size_t p) {
  if (lowest == highest) return false;
  return far_grid(lowest, highest, eta, p, std::nullopt).target > kGridCap;
}

std::vector<Cplx> ewald_evaluate(std::span<const double> ascending, double eta,
                                 std::optional<std::uint64_t> grid_size) {
  const std::size_t p = ascending.size();
  QV_ASSERT(p >= 1, "the Ewald split needs at least one value");

  const int kn = (eta >= kSafeLow && eta <= kSafeHigh) ? 0 : -std::ilogb(eta);
  const Split s = split_parameters(scaled(eta, kn));
  const double rc = scaled(3.0 / s.alpha, -kn);

  std::vector<double> near_re(p, 0.0);
  std::vector<double> near_im(p, 0.0);
  multiversioned(near_field)(ascending, s, rc, kn, near_re, near_im);

  std::optional<FarPart> far = far_field(ascending, eta, grid_size);

  std::vector<Cplx> out(p);
  for (std::size_t i = 0; i < p; ++i) {
    double re = near_re[i];
    double im = near_im[i];
    if (far) {
      re = re + scaled(far->a[i], far->k - kn);
      im = im + scaled(far->b[i], far->k - kn);
    }
    out[i] = Cplx{scaled(re, kn), scaled(im, kn)};
  }
  return out;
}

}  // namespace quorvalen::stieltjes
