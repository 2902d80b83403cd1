// The FFT layer and the grid pieces that Python cannot see: transforms against a direct
// DFT, the packed-spectrum split, the spectrum product, the per-thread plan caches, the
// grid sizes, the spreading weights and the gather at and beyond the grid points.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "check.hpp"
#include "common/invariant.hpp"
#include "stieltjes/grids/ewald.hpp"
#include "stieltjes/grids/fft_grid.hpp"
#include "stieltjes/grids/fftplan.hpp"

namespace {

using namespace quorvalen;
using namespace quorvalen::stieltjes;

std::vector<Cplx> random_signal(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<Cplx> z(n);
  for (Cplx& c : z) c = Cplx{dist(gen), dist(gen)};
  return z;
}

// The DFT by its definition, in long double: sign -1 forward, +1 inverse.
std::vector<Cplx> direct_dft(const std::vector<Cplx>& z, int sign) {
  const std::size_t n = z.size();
  const long double two_pi = 6.283185307179586476925286766559L;
  std::vector<Cplx> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    long double re = 0.0L, im = 0.0L;
    for (std::size_t j = 0; j < n; ++j) {
      const long double ang = sign * two_pi * static_cast<long double>((j * k) % n) / n;
      const long double c = std::cos(ang), s = std::sin(ang);
      re += z[j].re * c - z[j].im * s;
      im += z[j].re * s + z[j].im * c;
    }
    out[k] = Cplx{static_cast<double>(re), static_cast<double>(im)};
  }
  return out;
}

double max_abs_diff(const std::vector<Cplx>& a, const std::vector<Cplx>& b) {
  double err = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k)
    err = std::fmax(err, std::hypot(a[k].re - b[k].re, a[k].im - b[k].im));
  return err;
}

bool same_bits(const std::vector<Cplx>& a, const std::vector<Cplx>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (std::memcmp(&a[k], &b[k], sizeof(Cplx)) != 0) return false;
  return true;
}

void transforms_match_the_definition() {
  for (std::size_t n : {1u, 2u, 8u, 64u, 1024u, 17u, 1009u, 12u, 1000u}) {
    const std::vector<Cplx> z = random_signal(n, static_cast<std::uint32_t>(n));
    for (const auto dir : {FftDirection::forward, FftDirection::inverse}) {
      std::vector<Cplx> w = z;
      fft_in_place(w, dir);
      const std::vector<Cplx> ref = direct_dft(z, dir == FftDirection::forward ? -1 : 1);
      // Rounding of a length-n transform of unit-sized entries: a few ulps times sqrt(n) log n.
      CHECK(max_abs_diff(w, ref) < 1e-14 * std::sqrt(static_cast<double>(n)) * (1.0 + std::log2(n)) * 4);
    }
    // Unnormalised both ways: the round trip multiplies by n.
    std::vector<Cplx> w = z;
    fft_in_place(w, FftDirection::forward);
    fft_in_place(w, FftDirection::inverse);
    for (Cplx& c : w) c = Cplx{c.re / static_cast<double>(n), c.im / static_cast<double>(n)};
    CHECK(max_abs_diff(w, z) < 1e-14 * (1.0 + std::log2(n)));
  }
  std::vector<Cplx> empty;
  fft_in_place(empty, FftDirection::forward);  // nothing to do, nothing planned
  CHECK(empty.empty());
}

void split_matches_separate_transforms() {
  for (std::size_t n : {1u, 2u, 7u, 64u, 1000u}) {
    const std::vector<Cplx> z = random_signal(n, 99 + static_cast<std::uint32_t>(n));
    std::vector<Cplx> u(n), v(n);
    for (std::size_t k = 0; k < n; ++k) {
      u[k] = Cplx{z[k].re, 0.0};
      v[k] = Cplx{z[k].im, 0.0};
    }
    std::vector<Cplx> packed = z;
    fft_in_place(packed, FftDirection::forward);
    fft_in_place(u, FftDirection::forward);
    fft_in_place(v, FftDirection::forward);
    const SplitSpectrum s = split_packed_spectrum(packed);
    CHECK(s.x.size() == n && s.y.size() == n);
    CHECK(max_abs_diff(s.x, u) < 1e-12);
    CHECK(max_abs_diff(s.y, v) < 1e-12);
  }
  // A real signal: X is its transform, Y vanishes.
  std::vector<Cplx> real = random_signal(32, 5);
  for (Cplx& c : real) c.im = 0.0;
  fft_in_place(real, FftDirection::forward);
  const SplitSpectrum s = split_packed_spectrum(real);
  CHECK(max_abs_diff(s.x, real) < 1e-15);
  CHECK(max_abs_diff(s.y, std::vector<Cplx>(32, Cplx{0.0, 0.0})) < 1e-15);
  const SplitSpectrum none = split_packed_spectrum({});
  CHECK(none.x.empty() && none.y.empty());
}

void spectrum_product() {
  // (1 + 2i) * ((3 + 4i) + i*(5 + 6i)) = (1 + 2i) * (-3 + 9i) = -21 + 3i, exactly.
  const std::vector<Cplx> a{{1.0, 2.0}}, b{{3.0, 4.0}, {0.0, 0.0}}, c{{5.0, 6.0}};
  const std::vector<Cplx> r = multiply_spectrum(a, b, c);
  CHECK(r.size() == 1 && r[0].re == -21.0 && r[0].im == 3.0);
  bool caught = false;
  try {
    multiply_spectrum(b, a, c);
  } catch (const BrokenInvariant&) {
    caught = true;
  }
  CHECK(caught);
}

void plans_are_cached_per_thread() {
  const std::size_t mine = fft_thread_plan_count();
  const std::uint64_t live = fft_live_plan_count();
  std::vector<Cplx> z = random_signal(4096 + 3, 1);
  fft_in_place(z, FftDirection::forward);
  CHECK(fft_thread_plan_count() == mine + 1);
  CHECK(fft_live_plan_count() == live + 1);
  for (int r = 0; r < 5; ++r) fft_in_place(z, FftDirection::forward);
  CHECK(fft_thread_plan_count() == mine + 1);  // the repeated size planned nothing new
  CHECK(fft_live_plan_count() == live + 1);
  fft_in_place(z, FftDirection::inverse);
  CHECK(fft_thread_plan_count() == mine + 2);

  // Another thread plans for itself and drops its plans when it ends.
  std::size_t in_thread_before = 99, in_thread_after = 0;
  std::uint64_t live_in_thread = 0;
  std::thread worker([&] {
    in_thread_before = fft_thread_plan_count();
    std::vector<Cplx> w = random_signal(4096 + 3, 2);
    fft_in_place(w, FftDirection::forward);
    fft_in_place(w, FftDirection::forward);
    in_thread_after = fft_thread_plan_count();
    live_in_thread = fft_live_plan_count();
  });
  worker.join();
  CHECK(in_thread_before == 0);
  CHECK(in_thread_after == 1);
  CHECK(live_in_thread == live + 3);
  CHECK(fft_live_plan_count() == live + 2);
  CHECK(fft_thread_plan_count() == mine + 2);
}

void concurrent_transforms_agree() {
  const std::vector<Cplx> z = random_signal(3000, 7);
  std::vector<Cplx> serial = z;
  fft_in_place(serial, FftDirection::forward);
  std::vector<std::vector<Cplx>> results(6, z);
  std::vector<std::thread> threads;
  for (auto& r : results)
    threads.emplace_back([&r] {
      for (int rep = 0; rep < 20; ++rep) {
        std::vector<Cplx> w = r;
        fft_in_place(w, FftDirection::forward);
        if (rep == 19) r = w;
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& r : results) CHECK(same_bits(r, serial));
}

std::uint64_t grid_size_for(std::vector<double> values, double eta,
                            std::optional<std::uint64_t> given = std::nullopt) {
  FftGridParams params;
  params.grid_size = given;
  return convolve_on_grid(values, eta, params).size;
}

void grid_sizes() {
  CHECK(grid_size_for({0.3}, 0.01) == 16384);     // L = 2000 eta: 16000 points per eta
  CHECK(grid_size_for({0.3}, 1e-12) == 16384);
  CHECK(grid_size_for({0.0, 1.0}, 1e-9) == (std::uint64_t{1} << 20));  // the cap
  CHECK(grid_size_for({-1e6, 1e6}, 0.1) == (std::uint64_t{1} << 20));
  std::vector<double> many(5000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<double>(i) / 5000.0;
  CHECK(grid_size_for(many, 0.1) == 65536);  // eight points per source: 40000
  for (std::uint64_t given : {0u, 1u, 2u}) CHECK(grid_size_for({0.0, 1.0}, 0.1, given) == 2);
  CHECK(grid_size_for({0.0, 1.0}, 0.1, 3) == 3);
  CHECK(grid_size_for({0.0, 1.0}, 0.1, 1000) == 1000);
  const GridConvolution conv = convolve_on_grid(std::vector<double>{0.0, 1.0}, 0.1, FftGridParams{1000});
  CHECK(conv.samples.size() == 1000 && conv.scale_exponent == 0);
  CHECK(conv.origin == -100.0 && conv.spacing == 201.0 / 1000.0);
}

void spreading_weights_interpolate() {
  for (int i = 0; i < 1000; ++i) {
    const double f = i / 1000.0;
    const std::array<double, 8> w = spreading_weights(f);
    double sum = 0.0;
    for (double x : w) sum += x;
    CHECK(std::fabs(sum - 1.0) < 4e-15);
    // Exact for polynomials up to degree seven on the nodes -3 .. 4.
    double cubic = 0.0, septic = 0.0;
    for (int j = 0; j < 8; ++j) {
      const double node = j - 3.0;
      cubic += w[j] * (node * node * node - 2.0 * node);
      septic += w[j] * std::pow(node, 7);
    }
    CHECK(std::fabs(cubic - (f * f * f - 2.0 * f)) < 1e-13);
    CHECK(std::fabs(septic - std::pow(f, 7)) < 1e-11);
  }
  const std::array<double, 8> at0 = spreading_weights(0.0);
  const std::array<double, 8> at1 = spreading_weights(1.0);
  for (int j = 0; j < 8; ++j) {
    CHECK(at0[j] == (j == 3 ? 1.0 : 0.0));  // the whole charge on the grid point
    CHECK(at1[j] == (j == 4 ? 1.0 : 0.0));
  }
  const std::array<double, 8> mid = spreading_weights(0.5);
  for (int j = 0; j < 8; ++j) CHECK(mid[j] == mid[7 - j]);
}

void gather_on_and_beyond_grid_points() {
  GridConvolution conv;
  conv.size = 16;
  conv.origin = 0.5;
  conv.spacing = 0.25;
  for (int k = 0; k < 16; ++k) conv.samples.push_back(Cplx{1.0 + k, -3.0 * k + 0.125});
  std::vector<double> on_points;
  for (int k = 0; k < 16; ++k) on_points.push_back(0.5 + 0.25 * k);
  const std::vector<Cplx> got = gather_from_grid(conv, on_points);
  for (int k = 0; k < 16; ++k) {
    CHECK(got[k].re == conv.samples[k].im / 16.0);  // parts swapped, divided by the size
    CHECK(got[k].im == conv.samples[k].re / 16.0);
  }
  const std::vector<double> outside{0.5 - 100 * 0.25, 0.5 - 2.3, 0.5 + 15 * 0.25 + 7.1, 1e300, -1e300};
  const std::vector<Cplx> ends = gather_from_grid(conv, outside);
  for (std::size_t q = 0; q < outside.size(); ++q) {
    const Cplx end = conv.samples[outside[q] < 0.5 ? 0 : 15];
    CHECK(std::fabs(ends[q].re - end.im / 16.0) < 1e-14 * 64);
    CHECK(std::fabs(ends[q].im - end.re / 16.0) < 1e-14 * 64);
  }
  CHECK(gather_from_grid(conv, {}).empty());
}

// The periodic images' bound holds at every distance, also far beyond the grid: never
// negative or decreasing, and above the images' sum (the periodic Lorentzian in closed
// form less the source's own term).
void images_bound_holds_at_every_distance() {
  const long double pi = 3.141592653589793238462643383279502884L;
  const double eta = 1e-3;
  for (const double ratio : {2000.0, 100.0, 4.0, 1.0, 0.25}) {  // L / eta
    const double length = ratio * eta;
    const long double a = pi * eta / length;
    double last = 0.0;
    for (int i = 0; i <= 4000; ++i) {
      const double d = length * i / 200.0;  // up to 20 L
      const double bound = lorentzian_images_bound(d, length, eta);
      CHECK(bound >= last);
      last = bound;
      const long double dl = d;
      const long double periodic = (pi / length) * std::sinh(2 * a) /
                                   (std::cosh(2 * a) - std::cos(2 * pi * dl / length));
      const long double images = periodic - eta / (dl * dl + static_cast<long double>(eta) * eta);
      CHECK(bound >= images * (1 - 1e-12L));
    }
  }
}

// A query gathers inside the grid when its eight samples are all on it.
void queries_inside_the_grid() {
  const GridPlan plan = plan_grid(std::vector<double>{0.3}, 0.01, {});
  const double h = plan.spacing;
  const auto at = [&](double k) { return plan.origin + (k + 0.5) * h; };
  const double n = static_cast<double>(plan.size);
  CHECK(plan.size == 16384);
  CHECK(gathers_inside(plan, 0.3) && gathers_inside(plan, at(3)) && gathers_inside(plan, at(n - 5)));
  for (const double x : {at(2), at(-1), at(n - 4), at(n), at(100 * n), 1e300, -1e300, HUGE_VAL,
                         std::nan("")})
    CHECK(!gathers_inside(plan, x));
}

// Spectra far from unit scale are gridded in units where their padded range lies in
// [1, 2): a spectrum whose range already lies there, scaled by 2^e, gives the same sums
// scaled by 2^-e, to the bit. Near unit scale the plain arithmetic runs and the sums
// agree far below the method's error.
void far_scales_are_gridded_in_other_units() {
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> dist(0.01, 0.61);
  std::vector<double> v(300);
  for (double& x : v) x = dist(gen);
  std::sort(v.begin(), v.end());
  const double eta = 0x1p-13;
  std::vector<double> queries{-1.0, 0.0, 0.37, 1.0, 1.99, 3.5};
  queries.insert(queries.end(), v.begin(), v.begin() + 20);
  const GridConvolution plain = convolve_on_grid(v, eta, {});
  CHECK(plain.scale_exponent == 0);
  CHECK(plain.size * plain.spacing >= 1.0 && plain.size * plain.spacing < 2.0);
  const std::vector<Cplx> base = gather_from_grid(plain, queries);
  const double size = max_abs_diff(base, std::vector<Cplx>(base.size(), Cplx{0, 0}));
  for (int e : {-1000, -900, -400, -20, -5, 5, 15, 20, 400, 1000}) {
    std::vector<double> vs(v.size()), qs(queries.size());
    for (std::size_t i = 0; i < v.size(); ++i) vs[i] = std::ldexp(v[i], e);
    for (std::size_t i = 0; i < queries.size(); ++i) qs[i] = std::ldexp(queries[i], e);
    const GridConvolution conv = convolve_on_grid(vs, std::ldexp(eta, e), {});
    const bool other_units = e < -16 || e > 15;
    CHECK(conv.scale_exponent == (other_units ? -e : 0));
    std::vector<Cplx> got = gather_from_grid(conv, qs);
    for (Cplx& c : got) c = Cplx{std::ldexp(c.re, e), std::ldexp(c.im, e)};
    if (other_units) {
      CHECK(same_bits(got, base));
    } else {
      // The packed transform's rounding leak grows as the range leaves 1 (measured
      // 1.4e-11 at L = 1.5/32); the method's own error is above 1e-7.
      CHECK(max_abs_diff(got, base) < 1e-9 * size);
    }
  }
}

// The far part of the Ewald split is second order in the grid step: quadrupling the grid
// cuts the error by about sixteen (measured 13 and 17), down to the Gaussian cut's floor.
void ewald_far_part_converges() {
  const std::size_t p = 1000;
  std::vector<double> v(p);
  for (std::size_t i = 0; i < p; ++i) v[i] = 0.0858 + 2.83 * (static_cast<double>(i) + 0.5) / p;
  const double eta = 0.1 / std::sqrt(static_cast<double>(p));
  std::vector<Cplx> exact(p);
  for (std::size_t i = 0; i < p; ++i) {
    long double re = 0.0L, im = 0.0L;
    for (std::size_t j = 0; j < p; ++j) {
      const long double d = static_cast<long double>(v[i]) - v[j];
      re += d / (d * d + static_cast<long double>(eta) * eta);
      im += eta / (d * d + static_cast<long double>(eta) * eta);
    }
    exact[i] = Cplx{static_cast<double>(re), static_cast<double>(im)};
  }
  std::vector<double> errors;
  for (std::uint64_t m : {4096u, 16384u, 65536u}) errors.push_back(max_abs_diff(ewald_evaluate(v, eta, m), exact));
  CHECK(errors[0] > 8.0 * errors[1]);
  CHECK(errors[1] > 8.0 * errors[2]);
  // The automatic grid (2048 points here) sits between the first two.
  const double automatic = max_abs_diff(ewald_evaluate(v, eta, std::nullopt), exact);
  CHECK(automatic > errors[0] && automatic < 8.0 * errors[0]);

  // One grid point: every charge on it and every kernel sample 0, so only the near part.
  const std::vector<Cplx> one = ewald_evaluate(v, eta, 1);
  CHECK(one.size() == p && std::isfinite(one[0].re) && std::isfinite(one[p - 1].im));
  for (const std::vector<double>& values : {v, std::vector<double>(3, 1.0)}) {
    bool caught = false;
    try {
      ewald_evaluate(values, eta, 0);
    } catch (const BrokenInvariant&) {
      caught = true;
    }
    CHECK(caught);
  }
}

}  // namespace

int main() {
  transforms_match_the_definition();
  split_matches_separate_transforms();
  spectrum_product();
  plans_are_cached_per_thread();
  concurrent_transforms_agree();
  grid_sizes();
  spreading_weights_interpolate();
  gather_on_and_beyond_grid_points();
  images_bound_holds_at_every_distance();
  queries_inside_the_grid();
  far_scales_are_gridded_in_other_units();
  ewald_far_part_converges();
  return TEST_EXIT_CODE();
}
