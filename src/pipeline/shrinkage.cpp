// Non-linear shrinkage of a spectrum from the empirical Stieltjes transform at its own
// eigenvalues: the RIE / Ledoit-Wolf value of every eigenvalue (with or without the
// trace-preserving rescale) and the direct shrinkage of the precision eigenvalues.
//
// All arithmetic is in the order written, without fused multiply-add; the per-eigenvalue
// loops vectorise across eigenvalues only, so every instruction set gives the same bits.
#include <algorithm>
#include <cmath>

#include "common/invariant.hpp"
#include "common/multiversion.hpp"
#include "common/pool.hpp"
#include "pipeline/pipeline.hpp"

namespace quorvalen::pipeline {
namespace {

using stieltjes::ParallelMode;

QV_ALWAYS_INLINE double rie_xi_of(double lambda, double re, double im, double c) {
  const double u = lambda * c;
  const double a = (1.0 - c) + u * re;
  const double b = u * im;
  const double den = b * b + a * a;
  // den <= 0 or NaN: the eigenvalue passes through unchanged.
  return den > 0.0 ? lambda / den : lambda;
}

QV_ALWAYS_INLINE double precision_delta_of(double lambda, double re, double c) {
  const double den = (1.0 - c) + ((c + c) * lambda) * re;
  return den > 0.0 ? lambda / den : lambda;
}

QV_MULTIVERSION void rie_xi_range(const double* values, const Cplx* s, double c, double* out,
                                  std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) out[i] = rie_xi_of(values[i], s[i].re, s[i].im, c);
}

QV_MULTIVERSION void precision_delta_range(const double* values, const Cplx* s, double c,
                                           double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = precision_delta_of(values[i], s[i].re, c);
}

// Left to right from -0.0, so that an all-negative-zero input sums to -0.0.
double plain_sum(std::span<const double> v) {
  double total = -0.0;
  for (const double x : v) total = total + x;
  return total;
}

struct Transform {
  std::vector<Cplx> s;
  std::size_t n;
};

// The transform at every value, regularised for p values unless the configuration fixes
// eta (the dispatcher resolves the method for p).
Transform transform_at_values(std::span<const double> values, const StieltjesConfig& config) {
  const std::size_t p = values.size();
  const double eta = config.eta ? *config.eta : stieltjes::default_eta(p);
  Transform t{stieltjes::evaluate_stieltjes(values, eta, config), 0};
  t.n = std::min(t.s.size(), p);
  return t;
}

}  // namespace

double rie_xi(double lambda, Cplx s, double c) { return rie_xi_of(lambda, s.re, s.im, c); }

double precision_delta(double lambda, Cplx s, double c) {
  return precision_delta_of(lambda, s.re, c);
}

std::vector<double> shrink_rie(std::span<const double> values, double c,
                               const StieltjesConfig& config) {
  if (values.empty()) return {};
  const double trace = plain_sum(values);
  const Transform t = transform_at_values(values, config);

  std::vector<double> xi(t.n);
  if (config.parallel == ParallelMode::on) {
    pool::parallel_for(t.n, 1, [&](std::size_t begin, std::size_t end) {
      multiversioned(rie_xi_range)(values.data(), t.s.data(), c, xi.data(), begin, end);
    });
  } else {
    multiversioned(rie_xi_range)(values.data(), t.s.data(), c, xi.data(), 0, t.n);
  }

  const double total = plain_sum(xi);
  const double factor = total > 0.0 ? trace / total : 1.0;
  for (double& x : xi) x = factor * x;
  return xi;
}

std::vector<double> shrink_ledoit_wolf(std::span<const double> values, double c,
                                       const StieltjesConfig& config) {
  if (values.empty()) return {};
  const Transform t = transform_at_values(values, config);
  std::vector<double> xi(t.n);
  multiversioned(rie_xi_range)(values.data(), t.s.data(), c, xi.data(), 0, t.n);
  return xi;
}

std::vector<double> shrink_precision_direct(std::span<const double> values, double c) {
  if (values.empty()) return {};
  const Transform t = transform_at_values(
      values, stieltjes::stieltjes_config(stieltjes::StieltjesMethod::blocked, ParallelMode::off));
  std::vector<double> delta(t.n);
  multiversioned(precision_delta_range)(values.data(), t.s.data(), c, delta.data(), t.n);
  return delta;
}

}  // namespace quorvalen::pipeline
