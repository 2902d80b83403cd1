// What Python cannot see of the shrinkage formulas: rie_xi and precision_delta at any
// (lambda, S, c), where the squares or products of the plain form leave the double range.
// Their values are checked against exact rationals (the table) and against the formula in
// extended precision, whose exponent range holds every intermediate (random inputs over the
// whole range); where the plain denominator stays in the normal range, the plain bits.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <random>

#include "check.hpp"
#include "pipeline/pipeline.hpp"

namespace {

using namespace quorvalen;

struct Case {
  double lambda, re, im, c, want;
};

// want: the exact quotient rounded to the nearest double (computed with rationals).
constexpr Case kRieXi[] = {
    {1e300, -3e-301, 10.0, 0.5, 0x1.b6e3d22865634p-1002},
    {1.7e308, 1e-300, 2.0, 1.0, 0x0.10eb620b8841fp-1022},
    {1e-170, 0.5, 10.0, 1.0, 0x1.0ea7fdae8258bp+558},
    {1e200, 1e-200, 1e-3, 0.5, 0x1.75c1508da432bp-643},
};
constexpr Case kPrecisionDelta[] = {
    {1.5e308, 1e-10, 0.0, 1.0, 0x1.2a05f20000000p+32},
    {1e-200, 1e-120, 0.0, 1.0, 0x1.8c8dac6a0342ap+397},
    {1e300, 1e10, 0.0, 0.5, 0x1.b7cdfd9d7bdbbp-34},
};

// Within four roundings of want, or, below the normal range, two of its spacing there.
bool close(double got, double want) {
  const double tol = std::fmax(std::fabs(want) * 0x1p-50, 0x1p-1073);
  return std::fabs(got - want) <= tol;
}

long double wide_rie_xi(double lambda, double re, double im, double c) {
  const long double u = static_cast<long double>(lambda) * c;
  const long double a = (1.0L - c) + u * re;
  const long double b = u * im;
  const long double den = b * b + a * a;
  return den > 0 ? lambda / den : lambda;
}

long double wide_precision_delta(double lambda, double re, double c) {
  const long double den = (1.0L - c) + 2.0L * c * lambda * re;
  return den > 0 ? lambda / den : lambda;
}

// The wide value as a double: inf where it overflows.
double rounded(long double v) { return static_cast<double>(v); }

void check_table() {
  for (const Case& k : kRieXi) {
    const double got = pipeline::rie_xi(k.lambda, Cplx{k.re, k.im}, k.c);
    if (!close(got, k.want)) std::fprintf(stderr, "rie_xi(%g): %a, want %a\n", k.lambda, got, k.want);
    CHECK(close(got, k.want));
  }
  for (const Case& k : kPrecisionDelta) {
    const double got = pipeline::precision_delta(k.lambda, Cplx{k.re, 0.0}, k.c);
    if (!close(got, k.want))
      std::fprintf(stderr, "precision_delta(%g): %a, want %a\n", k.lambda, got, k.want);
    CHECK(close(got, k.want));
  }
}

double log_uniform(std::mt19937_64& gen, double lo_exp, double hi_exp) {
  std::uniform_real_distribution<double> e(lo_exp, hi_exp);
  return std::pow(10.0, e(gen));
}

// Random inputs over the whole range; Re S of either sign only with c = 1, where the
// denominator has no cancellation to amplify the roundings.
void check_random() {
  std::mt19937_64 gen(15);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double cs[] = {1.0, 0.5, 1e-3};
  int scaled = 0;
  for (int n = 0; n < 20000; ++n) {
    const double lambda = log_uniform(gen, -300.0, 308.0);
    double re = log_uniform(gen, -300.0, 308.0);
    const double im = log_uniform(gen, -300.0, 308.0);
    const double c = n % 4 == 3 ? unit(gen) : cs[n % 3];
    if (c == 1.0 && n % 2 == 0) re = -re;

    const double u = lambda * c;
    const double a = (1.0 - c) + u * re;
    const double b = u * im;
    const double plain_den = b * b + a * a;
    const double xi = pipeline::rie_xi(lambda, Cplx{re, im}, c);
    const double want_xi = rounded(wide_rie_xi(lambda, re, im, c));
    if (plain_den >= DBL_MIN && plain_den <= DBL_MAX) {
      CHECK(xi == lambda / plain_den);
    } else {
      ++scaled;
      const bool ok = std::isinf(want_xi) ? xi == want_xi : close(xi, want_xi);
      if (!ok) std::fprintf(stderr, "rie_xi(%a, %a, %a, %a): %a, want %a\n", lambda, re, im, c, xi, want_xi);
      CHECK(ok);
    }

    const double pden = (1.0 - c) + ((c + c) * lambda) * re;
    const double delta = pipeline::precision_delta(lambda, Cplx{re, im}, c);
    if (pden < 0.0 || (pden >= DBL_MIN && pden <= DBL_MAX)) {
      CHECK(delta == (pden > 0.0 ? lambda / pden : lambda));
    } else {
      const double want = rounded(wide_precision_delta(lambda, re, c));
      const bool ok = std::isinf(want) ? delta == want : close(delta, want);
      if (!ok) std::fprintf(stderr, "precision_delta(%a, %a, %a): %a, want %a\n", lambda, re, c, delta, want);
      CHECK(ok);
    }
  }
  // The draw must reach the scaled form often, or the loop checks little.
  CHECK(scaled > 5000);
}

}  // namespace

int main() {
  check_table();
  check_random();
  return TEST_EXIT_CODE();
}
