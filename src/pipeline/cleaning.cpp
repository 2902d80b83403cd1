// Correlation-matrix cleaning: eigen-decomposition, descending order, RIE shrinkage of
// the eigenvalues, overlaps, and the overlap-weighted rebuild of the covariance.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/invariant.hpp"
#include "common/multiversion.hpp"
#include "pipeline/cleaning.hpp"
#include "pipeline/ordering.hpp"
#include "pipeline/pipeline.hpp"
#include "spiked/spiked.hpp"

namespace quorvalen::pipeline {
namespace {

constexpr double kOverlapCap = 0.999999999999999;
constexpr double kOverlapMinGap = 1e-12;

std::vector<std::size_t> iota(std::size_t n) {
  std::vector<std::size_t> idx(n);
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  return idx;
}

// The noise level: mean of the xi without overlap, else the smallest xi.
double noise_level(std::span<const double> xi, std::span<const double> w) {
  std::size_t count = 0;
  double sum = 0.0;
  for (std::size_t i = 0; i < xi.size(); ++i) {
    if (w[i] == 0.0) {
      ++count;
      sum = sum + xi[i];
    }
  }
  if (count > 0) {
    const double mean = sum / static_cast<double>(count);
    if (std::isfinite(mean)) return mean;
    // The values are finite, so only their sum overflowed.
    std::vector<double> noise;
    for (std::size_t i = 0; i < xi.size(); ++i)
      if (w[i] == 0.0) noise.push_back(xi[i]);
    return mean_without_overflow(noise);
  }
  double smallest = std::numeric_limits<double>::infinity();
  for (double x : xi) smallest = x < smallest ? x : smallest;
  return smallest;
}

// Row i of m (n x n, zero) <- row i of noise * I + U diag(weight) U^T, ut being U^T (r x n):
// summed over s in ascending order, vectorised across the columns l > i, and copied to
// column i below the diagonal (no later row reads or writes there).
QV_MULTIVERSION void accumulate_outer_row(double* m, const double* ut, const double* weight,
                                          std::size_t n, std::size_t r, double noise,
                                          std::size_t i) {
  double* __restrict row = m + i * n;
  double d = noise;
  for (std::size_t s = 0; s < r; ++s) {
    const double u = ut[s * n + i];
    d = d + u * (u * weight[s]);
  }
  row[i] = d;
  for (std::size_t s = 0; s < r; ++s) {
    const double* __restrict us = ut + s * n;
    const double wi = weight[s] * us[i];
    for (std::size_t l = i + 1; l < n; ++l) row[l] = row[l] + wi * us[l];
  }
  for (std::size_t l = i + 1; l < n; ++l) m[l * n + i] = row[l];
}

}  // namespace

Matrix gather_columns(const Matrix& m, std::span<const std::size_t> idx, InterruptPoll& poll) {
  QV_ASSERT(idx.size() <= m.cols, "gather_columns: more indices than columns");
  for (std::size_t j : idx) QV_ASSERT(j < m.cols, "gather_columns: column index out of range");
  Matrix out(m.rows, m.cols);
  for (std::size_t k = 0; k < m.rows; ++k) {
    const double* src = m.row(k);
    double* dst = out.row(k);
    for (std::size_t i = 0; i < idx.size(); ++i) dst[i] = src[idx[i]];
    poll.throw_if_stopped();
  }
  return out;
}

double bbp_cleaned_overlap(double xi, double sigma2, double c) {
  const double cs2 = c * (sigma2 * sigma2);
  const double cs1 = c * sigma2;
  const double d = xi - sigma2;
  if (d > kOverlapMinGap) {
    double ratio2 = cs2 / (d * d);
    double ratio1 = cs1 / d;
    // Beyond about 1e154 both squares overflow and their ratio is inf / inf; as powers of
    // sigma2 / d the same ratios stay in range.
    if (!(cs2 <= DBL_MAX) || !(d * d <= DBL_MAX)) {
      const double r = sigma2 / d;
      ratio2 = c * (r * r);
      ratio1 = c * r;
    }
    const double a = 1.0 - ratio2;
    if (a > 0) return std::min(a / (ratio1 + 1.0), kOverlapCap);
  }
  return 0.0;
}

Matrix rebuild_covariance(const Matrix& v, std::span<const double> xi, std::span<const double> w,
                          InterruptPoll& poll) {
  const std::size_t n = v.rows;
  QV_ASSERT(v.cols == n && xi.size() == n && w.size() == n,
            "rebuild_covariance: eigenvectors, eigenvalues and overlaps differ in size");
  const double noise = noise_level(xi, w);
  std::vector<std::size_t> selected;
  for (std::size_t j = 0; j < n; ++j)
    if (w[j] > 0) selected.push_back(j);
  Matrix m(n, n);
  if (selected.empty()) {
    for (std::size_t i = 0; i < n; ++i) m(i, i) = noise;
    return m;
  }
  const std::size_t r = selected.size();
  std::vector<double> weight(r);
  Matrix ut(r, n);
  for (std::size_t s = 0; s < r; ++s) {
    const std::size_t j = selected[s];
    weight[s] = w[j] * (xi[j] - noise);
    for (std::size_t k = 0; k < n; ++k) ut(s, k) = v(k, j);
    poll.throw_if_stopped();
  }
  // About n^2 r / 2 multiply-adds, seconds to minutes at a few thousand rows: a poll after
  // every row (no exception may leave the instruction-set copies).
  for (std::size_t i = 0; i < n; ++i) {
    multiversioned(accumulate_outer_row)(m.data.data(), ut.data.data(), weight.data(), n, r,
                                         noise, i);
    poll.throw_if_stopped();
  }
  return m;
}

CleanedCorrelation run_cleaning_pipeline(const Matrix& r, double c, const StieltjesConfig& config,
                                         InterruptCheck interrupted) {
  const std::size_t n = r.rows;
  QV_ASSERT(r.cols == n, "the correlation matrix must be square");
  // One poll for every stage, so that the time between two checks stays short however the
  // call's time is shared among them.
  InterruptPoll poll(interrupted);
  Matrix a = r;
  Matrix v = Matrix::identity(n);
  poll.throw_if_stopped();
  jacobi_eigen(a, v, poll);

  std::vector<double> raw(n);
  for (std::size_t i = 0; i < n; ++i) raw[i] = a(i, i);
  // Finite entries can still have eigenvalues beyond the largest double (or rotations
  // that overflow on the way there): then there is no decomposition to order or shrink.
  const auto finite = [](double x) { return std::isfinite(x); };
  if (!std::all_of(raw.begin(), raw.end(), finite) ||
      !std::all_of(v.data.begin(), v.data.end(), finite))
    throw std::overflow_error(
        "correlation matrix values are too large for the eigen-decomposition");

  // Ascending, then descending: the net order is descending eigenvalue, and with the
  // ordering's rules equal eigenvalues keep the order these two passes give them.
  std::vector<std::size_t> idx = iota(n);
  unstable_sort(std::span(idx),
                [&](std::size_t i, std::size_t j) { return ascending(raw[i], raw[j]); });
  std::vector<double> asc = raw;
  unstable_sort(std::span(asc), ascending);
  Matrix v_asc = gather_columns(v, idx, poll);

  std::vector<std::size_t> idx2 = iota(n);
  unstable_sort(std::span(idx2),
                [&](std::size_t i, std::size_t j) { return descending(asc[i], asc[j]); });
  std::vector<double> desc(n);
  for (std::size_t i = 0; i < n; ++i) desc[i] = asc[idx2[i]];
  Matrix v_desc = gather_columns(v_asc, idx2, poll);

  std::vector<double> xi = shrink_rie(desc, c, config);
  QV_ASSERT(xi.size() == n, "shrink_rie returned the wrong number of values");
  const double sigma2 = spiked::estimate_sigma2(desc, c);
  std::vector<double> w(n);
  for (std::size_t i = 0; i < n; ++i) w[i] = bbp_cleaned_overlap(xi[i], sigma2, c);

  CleanedCorrelation out;
  out.covariance = rebuild_covariance(v_desc, xi, w, poll);
  out.eigenvectors = std::move(v_desc);
  out.eigenvalues = std::move(xi);
  out.overlaps = std::move(w);
  out.sigma2 = sigma2;
  return out;
}

}  // namespace quorvalen::pipeline
