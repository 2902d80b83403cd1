// FFT grid convolution.
//
// The density of unit charges is packed with the samples of the odd kernel
// kr(d) = d/(d^2 + eta^2) into one complex signal, so one forward transform gives both
// spectra; the Lorentzian kl(d) = eta/(d^2 + eta^2) needs no transform, its spectrum on
// the periodic grid is written down, (pi/h) * exp(-2 pi eta |k| / (h N)).
//
// Units: the packed signal holds the dimensionless density next to kernel samples of
// size up to 1/h, and the transform's rounding of the larger part leaks into the smaller.
// With the padded range L near 1 the leak is far below the method's error; it grows as L
// moves away (at L = 2^-40 the errors reach 1e-2, at 2^60 the real parts are lost), and
// further out squares underflow or ranges overflow. A spectrum with L outside
// [2^-16, 2^16] is therefore gridded in coordinates multiplied by 2^k, chosen so that L
// lies in [1, 2) there, and its sums are scaled back by 2^k, an exact operation;
// ordinary spectra take k = 0 and the plain arithmetic.
#include "stieltjes/grids/fft_grid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/invariant.hpp"
#include "common/multiversion.hpp"
#include "stieltjes/grids/fftplan.hpp"

namespace quorvalen::stieltjes {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr std::uint64_t kGridCap = std::uint64_t{1} << 20;
constexpr double kPlainLow = 0x1p-16;
constexpr double kPlainHigh = 0x1p16;
// Beyond 2^62 grid steps every position is an integer, so clamping there keeps f = 0 and
// the index arithmetic inside 64 bits.
constexpr double kPositionLimit = 0x1p62;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
    return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// The grid cell of a position: g = floor(u) (not-a-number gives 0) and f = u - g.
struct Cell {
  std::int64_t g;
  double f;
};

QV_ALWAYS_INLINE Cell cell_of(double u) {
  if (u > kPositionLimit) u = kPositionLimit;
  if (u < -kPositionLimit) u = -kPositionLimit;
  const double fl = std::floor(u);
  const std::int64_t g = fl == fl ? static_cast<std::int64_t>(fl) : 0;
  return Cell{g, u - static_cast<double>(g)};
}

QV_ALWAYS_INLINE std::uint64_t clamped_index(std::int64_t i, std::uint64_t n) {
  if (i < 0) return 0;
  const auto u = static_cast<std::uint64_t>(i);
  return u >= n ? n - 1 : u;
}

QV_ALWAYS_INLINE std::array<double, 8> lagrange8(double f) {
  const double p3 = f + 3.0, p2 = f + 2.0, p1 = f + 1.0;
  const double m1 = f - 1.0, m2 = f - 2.0, m3 = f - 3.0, m4 = f - 4.0;
  return {
      -(p2 * p1 * f * m1 * m2 * m3 * m4) / 5040.0,
      (p3 * p1 * f * m1 * m2 * m3 * m4) / 720.0,
      -(p3 * p2 * f * m1 * m2 * m3 * m4) / 240.0,
      (p3 * p2 * p1 * m1 * m2 * m3 * m4) / 144.0,
      -(p3 * p2 * p1 * f * m2 * m3 * m4) / 144.0,
      (p3 * p2 * p1 * f * m1 * m3 * m4) / 240.0,
      -(p3 * p2 * p1 * f * m1 * m2 * m4) / 720.0,
      (p3 * p2 * p1 * f * m1 * m2 * m3) / 5040.0,
  };
}

struct GridFrame {
  int k;          // coordinates are multiplied by 2^k
  double eta;     // eta in those coordinates
  double origin;
  double length;  // the padded range L
};

GridFrame grid_frame(double a, double b, double eta, const FftGridParams& params, int k) {
  const double as = scaled(a, k), bs = scaled(b, k), es = scaled(eta, k);
  const double pad = std::max(params.pad_eta_factor * es, params.pad_range_factor * (bs - as));
  double origin = as - pad;
  double length = (bs + pad) - origin;
  if (length == 0.0) {
    // The padding is below half a unit in the last place of the values (a spectrum
    // without spread and an eta far below its spacing): widen to the neighbouring doubles.
    origin = std::nextafter(as, -std::numeric_limits<double>::infinity());
    length = std::nextafter(bs, std::numeric_limits<double>::infinity()) - origin;
  }
  return GridFrame{k, es, origin, length};
}

QV_MULTIVERSION
void spread_charges(std::span<const double> sources, const GridPlan& frame, double h,
                    std::vector<double>& density) {
  const std::uint64_t n = density.size();
  for (double v : sources) {
    const Cell c = cell_of((scaled(v, frame.k) - frame.origin) / h);
    const std::array<double, 8> w = lagrange8(c.f);
    for (int j = 0; j < 8; ++j) {
      const std::uint64_t idx = clamped_index(c.g - 3 + j, n);
      density[idx] = density[idx] + w[j];
    }
  }
}

QV_MULTIVERSION
void gather_samples(const GridConvolution& conv, std::span<const double> queries,
                    std::vector<Cplx>& out) {
  const std::uint64_t n = conv.size;
  const double inv_n = 1.0 / static_cast<double>(n);
  const int k = conv.scale_exponent;
  for (std::size_t q = 0; q < queries.size(); ++q) {
    const Cell c = cell_of((scaled(queries[q], k) - conv.origin) / conv.spacing);
    const std::array<double, 8> w = lagrange8(c.f);
    double sre = 0.0, sim = 0.0;
    for (int j = 0; j < 8; ++j) {
      const Cplx s = conv.samples[clamped_index(c.g - 3 + j, n)];
      sre = sre + w[j] * s.re;
      sim = sim + w[j] * s.im;
    }
    // The real part of the samples carries Im s and the imaginary part Re s.
    double re = sim * inv_n;
    double im = sre * inv_n;
    if (k != 0) {
      re = std::ldexp(re, k);
      im = std::ldexp(im, k);
    }
    out[q] = Cplx{re, im};
  }
}

// The images' bound for 0 <= d < L/2, where the nearest image is farther than the source.
double near_images_bound(double d, double length, double eta) {
  double sum = 0.0;
  for (int m = 1; m <= 4; ++m) {
    const double near = m * length - d;
    const double far = m * length + d;
    sum = sum + (1.0 / (near * near) + 1.0 / (far * far));
  }
  const double tail = 4.5 * length;
  sum = sum + (1.0 / (tail - d) + 1.0 / (tail + d)) / length;
  return eta * sum;
}

}  // namespace

std::array<double, 8> spreading_weights(double f) { return lagrange8(f); }

GridPlan plan_grid(std::span<const double> ascending, double eta, const FftGridParams& params) {
  QV_ASSERT(!ascending.empty(), "the grid convolution needs at least one source");
  const double a = ascending.front();
  const double b = ascending.back();

  GridFrame frame = grid_frame(a, b, eta, params, 0);
  if (!(frame.length >= kPlainLow && frame.length <= kPlainHigh)) {
    // First units in which nothing overflows (the largest of |a|, |b| and eta in [1, 2)),
    // then the ones that bring L itself to [1, 2); the mend above keeps L > 0 in both.
    const double largest = std::max({std::fabs(a), std::fabs(b), eta});
    const int k = -std::ilogb(largest);
    const GridFrame first = grid_frame(a, b, eta, params, k);
    frame = grid_frame(a, b, eta, params, k - std::ilogb(first.length));
  }
  QV_ASSERT(std::isfinite(frame.length) && frame.length > 0.0, "grid range out of bounds");

  std::uint64_t n0;
  if (params.grid_size) {
    n0 = *params.grid_size;
  } else {
    const std::uint64_t per_eta = to_count(std::ceil(8.0 * frame.length / frame.eta));
    const std::uint64_t per_source = saturating_mul(8, ascending.size());
    n0 = next_power_of_two(std::min(std::max(per_eta, per_source), kGridCap));
  }
  const std::uint64_t n = n0 >= 3 ? n0 : 2;
  return GridPlan{frame.k, frame.eta, frame.origin, frame.length, n,
                  frame.length / static_cast<double>(n)};
}

GridConvolution convolve_on_grid(std::span<const double> ascending, double eta,
                                 const FftGridParams& params) {
  const GridPlan frame = plan_grid(ascending, eta, params);
  const std::uint64_t n = frame.size;
  const double nd = static_cast<double>(n);
  const double h = frame.spacing;

  std::vector<Cplx> z(n);
  {
    std::vector<double> density(n, 0.0);
    multiversioned(spread_charges)(ascending, frame, h, density);
    const double eta2 = frame.eta * frame.eta;
    const std::uint64_t half = n / 2;
    z[0] = Cplx{density[0], 0.0};  // kr(0) = 0, also where eta^2 underflows
    for (std::uint64_t k = 1; k < n; ++k) {
      const double d = k <= half ? h * static_cast<double>(k)
                                 : h * (static_cast<double>(k) - nd);
      z[k] = Cplx{density[k], d / (d * d + eta2)};
    }
  }

  fft_in_place(z, FftDirection::forward);
  SplitSpectrum dk = split_packed_spectrum(z);
  z = {};

  std::vector<Cplx> lorentz(n);
  {
    const double r = std::exp(-2.0 * kPi * frame.eta / (h * nd));
    const double c = kPi / h;
    const std::uint64_t half = n / 2;
    double factor = 1.0;
    for (std::uint64_t k = 0; k <= half; ++k) {
      lorentz[k] = Cplx{c * factor, 0.0};
      factor = factor * r;
    }
    factor = r;
    for (std::uint64_t k = n - 1; k > half; --k) {
      lorentz[k] = Cplx{c * factor, 0.0};
      factor = factor * r;
    }
  }

  std::vector<Cplx> product = multiply_spectrum(dk.x, lorentz, dk.y);
  dk = {};
  lorentz = {};
  fft_in_place(product, FftDirection::inverse);

  GridConvolution conv;
  conv.samples = std::move(product);
  conv.origin = frame.origin;
  conv.spacing = h;
  conv.size = n;
  conv.scale_exponent = frame.k;
  return conv;
}

double lorentzian_images_bound(double d, double length, double eta) {
  const double half = 0.5 * length;
  if (d < half) return near_images_bound(d, length, eta);
  // An image is as near as the source. The peak of the whole periodic sum,
  // (pi/L) coth(pi eta / L), bounds the images at every distance; the term-by-term bound's
  // value just below L/2 keeps it from falling where eta is not small against L.
  const double peak = (kPi / length) / std::tanh(kPi * eta / length);
  return std::max(peak, near_images_bound(std::nextafter(half, 0.0), length, eta));
}

bool gathers_inside(const GridPlan& plan, double query) {
  const Cell c = cell_of((scaled(query, plan.k) - plan.origin) / plan.spacing);
  return c.g >= 3 && static_cast<std::uint64_t>(c.g) + 4 < plan.size;
}

std::vector<Cplx> gather_from_grid(const GridConvolution& conv, std::span<const double> queries) {
  QV_ASSERT(conv.size >= 1 && conv.samples.size() == conv.size,
            "a grid convolution must hold its samples");
  std::vector<Cplx> out(queries.size());
  multiversioned(gather_samples)(conv, queries, out);
  return out;
}

}  // namespace quorvalen::stieltjes
