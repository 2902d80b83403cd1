// Spiked bulk deconvolution: the spikes are detected and debiased, the remaining bulk is
// deconvolved on a grid. At a grid point x, with z = x + i*eta and m the Stieltjes
// transform of the bulk at z, the El Karoui factor W = (1 - c) - c*z*m maps the sample
// transform to the population one, W*m, which belongs to the population point z/W; the
// density is Im(W*m)/pi.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <utility>

#include "common/invariant.hpp"
#include "deconvolution/deconvolution.hpp"
#include "spiked/spiked.hpp"

namespace quorvalen::deconvolution {
namespace {

constexpr double kPi = 3.14159265358979323846;

template <class T>
void release(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

}  // namespace

std::vector<double> build_bulk_grid(double min, double max, std::uint64_t n_points) {
  const double range = max - min;
  // A bulk of one value, or of equal values, gets an absolute pad.
  const double pad = range > 0.0 ? 0.2 * range : 0.2;
  const double lo = std::max(min - pad, 0.0);
  double hi = max + pad;
  // A bulk reaching near the largest double would pad past it, and an infinite end would
  // make every grid point infinite or not a number: the grid then ends at the largest
  // double, and no point is allowed beyond it.
  const bool capped = !std::isfinite(hi);
  if (capped) hi = std::numeric_limits<double>::max();
  const double step =
      n_points >= 2 ? (hi - lo) / (static_cast<double>(n_points) - 1.0) : 0.0;
  std::vector<double> grid;
  grid.reserve(n_points);  // a byte count beyond any allocation throws std::length_error
  for (std::uint64_t i = 0; i < n_points; ++i) {
    const double x = lo + static_cast<double>(i) * step;
    grid.push_back(capped ? std::min(x, hi) : x);
  }
  return grid;
}

namespace {

// The inversion from m on, in T (double, or the x87 extended type for the wide range).
template <class T>
struct FromM {
  T density, w_re, pop_re, pop_im;
  T W_re, W_im, q;
};

// Each product, sum and difference rounded on its own, in this order.
template <class T>
FromM<T> invert_from_m(T x, T m_re, T m_im, T eta, T c) {
  const T zm_re = x * m_re - eta * m_im;
  const T zm_im = eta * m_re + x * m_im;
  const T W_re = (T(1) - c) - zm_re * c;
  const T W_im = (-c) * zm_im;
  const T q = W_im * W_im + W_re * W_re;
  // Where W vanishes (or q is not a number) the grid point stands for itself.
  const T w_re = q > T(0) ? (eta * W_im + x * W_re) / q : x;
  const T pop_re = m_re * W_re - m_im * W_im;
  const T pop_im = m_re * W_im + m_im * W_re;
  return FromM<T>{pop_im / T(kPi), w_re, pop_re, pop_im, W_re, W_im, q};
}

// Whether no step of the double inversion left the range: a finite result, and a squared
// modulus of W that neither overflowed (which makes w_re 0 or NaN) nor underflowed from a
// W that is not zero (which makes w_re the point itself).
bool within_range(const FromM<double>& f) {
  const bool finite = std::isfinite(f.density) && std::isfinite(f.w_re) &&
                      std::isfinite(f.pop_re) && std::isfinite(f.pop_im);
  const bool q_holds = (f.q >= DBL_MIN && f.q <= DBL_MAX) || (f.W_re == 0.0 && f.W_im == 0.0);
  return finite && q_holds;
}

}  // namespace

ElKarouiPoint invert_el_karoui(double x, double s_re, double s_im, double r, double eta,
                               double c) {
  // m = (1/N) * sum over the bulk of 1/(l - z): positive imaginary part.
  const double m_re = r * (-s_re);
  const double m_im = r * s_im;
  const FromM<double> f = invert_from_m(x, m_re, m_im, eta, c);
  if (within_range(f)) return ElKarouiPoint{f.density, f.w_re, m_re, m_im, f.pop_re, f.pop_im};
  // Far out (a bulk near 1e300 with its own small eta, say) z*m and with it W can pass the
  // largest double while the density, w_re and Im(W*m) stay finite: the same steps again in
  // the extended range, where no product of doubles overflows or underflows, each result
  // rounded once.
  using Wide = long double;
  const FromM<Wide> w = invert_from_m<Wide>(x, m_re, m_im, eta, c);
  return ElKarouiPoint{static_cast<double>(w.density), static_cast<double>(w.w_re), m_re, m_im,
                       static_cast<double>(w.pop_re), static_cast<double>(w.pop_im)};
}

SpikedDeconvolution deconvolve_spiked_spectrum(const DeconvolutionRequest& request) {
  SpikedDeconvolution out;
  if (request.eigenvalues.empty()) return out;

  spiked::SpikeAnalysis analysis =
      spiked::analyze_spiked_spectrum(request.eigenvalues, request.c, request.margin);
  std::reverse(analysis.spikes.begin(), analysis.spikes.end());
  std::reverse(analysis.spike_sample.begin(), analysis.spike_sample.end());
  out.spikes = std::move(analysis.spikes);
  out.spike_sample = std::move(analysis.spike_sample);
  out.k = analysis.k;
  out.bulk_edge = analysis.bulk_edge;
  out.sigma2 = analysis.sigma2;
  std::vector<double> bulk = std::move(analysis.bulk_sample);
  release(analysis.spike_indices);
  release(analysis.sorted_eigenvalues);
  if (bulk.empty()) return out;

  const std::uint64_t n_bulk = bulk.size();
  // Inferred from the number of values transformed: the bulk, not the whole spectrum.
  const double eta = request.eta ? *request.eta : stieltjes::default_eta(n_bulk);
  std::vector<double> grid = build_bulk_grid(bulk.front(), bulk.back(), request.n_points);

  // Every output is allocated before the sums run.
  BulkDeconvolution& b = out.bulk;
  for (std::vector<double>* v : {&b.density, &b.w_re, &b.sample_stieltjes_real,
                                 &b.sample_stieltjes_imag, &b.population_stieltjes_real,
                                 &b.population_stieltjes_imag})
    v->reserve(grid.size());

  // Unnormalised sums of the bulk at the grid points; an automatic method is resolved
  // for the bulk count.
  std::vector<Cplx> sums = stieltjes::evaluate_stieltjes_at(bulk, grid, eta, request.config);
  QV_ASSERT(sums.size() == grid.size(), "bulk sums do not cover the grid");

  const double r = 1.0 / static_cast<double>(n_bulk);
  // A point on a tied bulk with a tiny eta has sums beyond the double range although their
  // mean fits: that point's sums are divided by the bulk count in the wide range instead,
  // and its finite part as every other point's. The bulk is kept only for such points.
  auto overflowed = [](const Cplx& s) { return !(std::isfinite(s.re) && std::isfinite(s.im)); };
  const bool mend = eta > 0.0 && std::isfinite(eta) &&
                    std::any_of(sums.begin(), sums.end(), overflowed);
  if (!mend) release(bulk);
  for (std::size_t i = 0; i < grid.size(); ++i) {
    Cplx s = sums[i];
    double scale = r;
    if (mend && overflowed(s)) {
      const Cplx m = stieltjes::scaled_sum_at(bulk, grid[i], eta, request.config, r);
      s = Cplx{std::isfinite(s.re) ? r * s.re : m.re, std::isfinite(s.im) ? r * s.im : m.im};
      scale = 1.0;
    }
    const ElKarouiPoint e = invert_el_karoui(grid[i], s.re, s.im, scale, eta, request.c);
    b.density.push_back(e.density);
    b.w_re.push_back(e.w_re);
    b.sample_stieltjes_real.push_back(e.m_re);
    b.sample_stieltjes_imag.push_back(e.m_im);
    b.population_stieltjes_real.push_back(e.pop_re);
    b.population_stieltjes_imag.push_back(e.pop_im);
  }
  b.lambda_grid = std::move(grid);
  return out;
}

}  // namespace quorvalen::deconvolution
