// What Python cannot see of the cleaning pipeline: how many Jacobi sweeps run, that every
// entry of the decomposition has the bits of the method carried out rotation by rotation
// (the solver reorders independent updates), that a stop request ends it, the ordering's
// handling of equal keys beyond 20 elements, and the broken invariants of the ordering and
// of gather_columns.
//
// `test_cleaning --sweeps FILE` instead reads a square matrix of raw little-endian
// doubles (as numpy's tofile writes it) and prints the sweep count and the time of
// jacobi_eigen on it; bench/estimators.py uses it to report sweep counts.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <span>
#include <vector>

#include "check.hpp"
#include "common/invariant.hpp"
#include "pipeline/cleaning.hpp"
#include "pipeline/ordering.hpp"

namespace {

using namespace quorvalen;
using pipeline::ascending;
using pipeline::descending;
using pipeline::unstable_sort;

struct Keyed {
  double key;
  int tag;
};

// Sorts records by key with `before` on the keys and returns their tags.
template <class Before>
std::vector<int> order_of(std::vector<double> keys, Before before) {
  std::vector<Keyed> v;
  for (std::size_t i = 0; i < keys.size(); ++i) v.push_back({keys[i], static_cast<int>(i)});
  unstable_sort(std::span(v), [&](const Keyed& a, const Keyed& b) { return before(a.key, b.key); });
  std::vector<int> tags;
  for (const Keyed& k : v) tags.push_back(k.tag);
  return tags;
}

std::vector<int> iota_tags(std::size_t n, bool reverse = false) {
  std::vector<int> t(n);
  std::iota(t.begin(), t.end(), 0);
  if (reverse) std::reverse(t.begin(), t.end());
  return t;
}

template <class F>
bool breaks_invariant(F&& f) {
  try {
    f();
  } catch (const BrokenInvariant&) {
    return true;
  }
  return false;
}

void ordering_cases() {
  // Up to 20 elements: insertion, equal keys keep their order in either direction.
  CHECK((order_of({2, 1, 2, 1, 0}, ascending) == std::vector<int>{4, 1, 3, 0, 2}));
  CHECK((order_of({2, 1, 2, 1, 0}, descending) == std::vector<int>{0, 2, 1, 3, 4}));
  std::vector<double> twenty(20, 3.0);
  twenty[7] = 1.0;
  std::vector<int> expect{7};
  for (int i = 0; i < 20; ++i)
    if (i != 7) expect.push_back(i);
  CHECK(order_of(twenty, ascending) == expect);

  // More: in order with ties stays as it is (also all equal, in both directions).
  std::vector<double> steps(40);
  for (std::size_t i = 0; i < steps.size(); ++i) steps[i] = static_cast<double>(i / 4);
  CHECK(order_of(steps, ascending) == iota_tags(40));
  std::vector<double> down(steps.rbegin(), steps.rend());
  CHECK(order_of(down, descending) == iota_tags(40));
  CHECK(order_of(std::vector<double>(33, 1.0), ascending) == iota_tags(33));
  CHECK(order_of(std::vector<double>(33, 1.0), descending) == iota_tags(33));

  // Strictly reversed is reversed as a whole.
  std::vector<double> rising(30);
  for (std::size_t i = 0; i < rising.size(); ++i) rising[i] = static_cast<double>(i);
  CHECK(order_of(rising, descending) == iota_tags(30, true));
  std::vector<double> falling(rising.rbegin(), rising.rend());
  CHECK(order_of(falling, ascending) == iota_tags(30, true));

  // Otherwise sorted (ties in any order).
  std::vector<double> mixed(50);
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<double>((i * 37) % 11);
  std::vector<double> sorted = mixed;
  unstable_sort(std::span(sorted), ascending);
  CHECK(std::is_sorted(sorted.begin(), sorted.end()));
  std::vector<double> counts(11, 0.0);
  for (double x : sorted) counts[static_cast<std::size_t>(x)] += 1;
  CHECK(std::count(counts.begin(), counts.end(), 0.0) == 0);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  CHECK(breaks_invariant([&] { order_of({1.0, nan}, ascending); }));
  std::vector<double> long_nan(25, 1.0);
  long_nan[24] = nan;
  CHECK(breaks_invariant([&] { order_of(long_nan, descending); }));
  // A single value is never compared.
  CHECK(order_of({nan}, ascending) == iota_tags(1));
}

Matrix from_rows(std::size_t n, std::initializer_list<double> values) {
  Matrix m(n, n);
  std::copy(values.begin(), values.end(), m.data.begin());
  return m;
}

unsigned sweeps_of(Matrix a) {
  Matrix v = Matrix::identity(a.rows);
  return pipeline::jacobi_eigen(a, v);
}

Matrix sample_correlation(std::size_t n, double c, std::uint32_t seed) {
  const auto t = static_cast<std::size_t>(std::llround(static_cast<double>(n) / c));
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal;
  std::vector<double> x(n * t);
  for (double& e : x) e = normal(gen);
  Matrix cov(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i; j < n; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < t; ++k) s += x[i * t + k] * x[j * t + k];
      cov(i, j) = cov(j, i) = s;
    }
  Matrix r(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) r(i, j) = cov(i, j) / std::sqrt(cov(i, i) * cov(j, j));
  return r;
}

// The method written out entry by entry, as plainly as possible.
unsigned literal_jacobi(Matrix& a, Matrix& v) {
  const std::size_t n = a.rows;
  unsigned sweeps = 0;
  for (;;) {
    ++sweeps;
    double amax = 0.0;
    for (std::size_t p = 0; p < n; ++p)
      for (std::size_t q = p + 1; q < n; ++q)
        if (std::fabs(a(p, q)) > amax) amax = std::fabs(a(p, q));
    if (amax < 1e-15) break;
    const double thr = amax * 0.1;
    for (std::size_t p = 0; p + 1 < n; ++p)
      for (std::size_t q = p + 1; q < n; ++q) {
        const double x0 = a(p, q);
        if (thr > std::fabs(x0)) continue;
        const double theta = ((a(q, q) - a(p, p)) * 0.5) / x0;
        double t = 1.0 / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        if (theta < 0) t = -t;
        a(p, p) = a(p, p) - x0 * t;
        a(q, q) = x0 * t + a(q, q);
        a(p, q) = 0.0;
        a(q, p) = 0.0;
        const double cs = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * cs;
        const double tau = s / (cs + 1.0);
        for (std::size_t k = 0; k < n; ++k) {
          if (k == p || k == q) continue;
          const double x = a(k, p), y = a(k, q);
          a(k, p) = x - s * (tau * x + y);
          a(k, q) = y + s * (x - tau * y);
          a(p, k) = a(k, p);
          a(q, k) = a(k, q);
        }
        for (std::size_t k = 0; k < n; ++k) {
          const double x = v(k, p), y = v(k, q);
          v(k, p) = x - s * (tau * x + y);
          v(k, q) = y + s * (x - tau * y);
        }
      }
    if (sweeps == 100) break;
  }
  return sweeps;
}

bool same_bits(const Matrix& x, const Matrix& y) {
  return x.rows == y.rows && x.cols == y.cols &&
         std::memcmp(x.data.data(), y.data.data(), x.data.size() * sizeof(double)) == 0;
}

Matrix random_matrix(std::size_t n, std::uint32_t seed, bool symmetric, double scale = 1.0) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-scale, scale);
  Matrix m(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) m(i, j) = u(gen);
  if (symmetric)
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < i; ++j) m(i, j) = m(j, i);
  return m;
}

// The rotations touch only the entries the method reads and writes: every entry of the
// final matrix and of the eigenvectors has the bits of the literal method.
void agrees_with_literal(const Matrix& input) {
  Matrix a = input, v = Matrix::identity(input.rows);
  Matrix a_ref = input, v_ref = Matrix::identity(input.rows);
  const unsigned sweeps = pipeline::jacobi_eigen(a, v);
  const unsigned sweeps_ref = literal_jacobi(a_ref, v_ref);
  CHECK(sweeps == sweeps_ref);
  CHECK(same_bits(a, a_ref));
  CHECK(same_bits(v, v_ref));
}

// Symmetric, with many equal entries: pivots with theta = 0 and equal diagonals.
Matrix tied_matrix(std::size_t n, std::uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_int_distribution<int> pick(-2, 2);
  Matrix m(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i; j < n; ++j) m(i, j) = m(j, i) = i == j ? 1.0 : 0.25 * pick(gen);
  return m;
}

// The rounding asymmetry of a correlation matrix computed as a product (a[i][j] and a[j][i]
// differ in the last bit here and there): the first sweep runs on a matrix that is not
// symmetric.
Matrix nearly_symmetric(std::size_t n, std::uint32_t seed) {
  Matrix m = sample_correlation(n, 0.5, seed);
  std::mt19937_64 gen(seed + 1);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (gen() % 3 == 0) m(i, j) = std::nextafter(m(i, j), 2.0);
  return m;
}

void jacobi_cases() {
  // Sizes around the solver's blocks of 8 and 16 columns, and beyond its log of 64
  // rotations per row, which is then replayed several times per sweep (also mid-row).
  for (std::size_t n : {1, 2, 3, 5, 8, 9, 15, 16, 17, 31, 33, 64, 100, 150, 257}) {
    const auto seed = static_cast<std::uint32_t>(n);
    agrees_with_literal(random_matrix(n, seed, true));
    agrees_with_literal(random_matrix(n, seed + 1000, false));
  }
  for (std::size_t n : {40, 130}) {
    agrees_with_literal(tied_matrix(n, 3));
    agrees_with_literal(nearly_symmetric(n, 4));
  }
  Matrix constant(50, 50);  // every pair tied: theta = 0 throughout the first sweep
  for (double& x : constant.data) x = 0.5;
  for (std::size_t i = 0; i < 50; ++i) constant(i, i) = 1.0;
  agrees_with_literal(constant);
  Matrix blocks = random_matrix(60, 8, true);  // two independent blocks: rows that stay zero
  for (std::size_t i = 0; i < 60; ++i)
    for (std::size_t j = 0; j < 60; ++j)
      if ((i < 30) != (j < 30)) blocks(i, j) = 0.0;
  agrees_with_literal(blocks);
  agrees_with_literal(sample_correlation(120, 0.5, 5));
  agrees_with_literal(sample_correlation(300, 0.5, 6));
  agrees_with_literal(random_matrix(12, 7, true, 1e200));  // runs all 100 sweeps
  Matrix upper_only = random_matrix(20, 9, false);
  for (std::size_t i = 0; i < 20; ++i)
    for (std::size_t j = 0; j < i; ++j) upper_only(i, j) = 0.0;
  agrees_with_literal(upper_only);

  CHECK(sweeps_of(Matrix(0, 0)) == 1);
  CHECK(sweeps_of(from_rows(1, {3.0})) == 1);
  CHECK(sweeps_of(Matrix::identity(5)) == 1);
  // One rotation, then a sweep that finds nothing left.
  CHECK(sweeps_of(from_rows(2, {1.0, 0.5, 0.5, 1.0})) == 2);
  // Entries so large that a tenth of the largest one per sweep cannot bring it below the
  // absolute tolerance in 100 sweeps.
  CHECK(sweeps_of(random_matrix(12, 7, true, 1e200)) == pipeline::kJacobiMaxSweeps);
  const unsigned typical = sweeps_of(sample_correlation(60, 0.5, 3));
  CHECK(typical > 2 && typical < pipeline::kJacobiMaxSweeps);
}

// A stop request ends the decomposition with Interrupted: asked after the first 200 ms.
void interrupt_cases() {
  Matrix a = sample_correlation(600, 0.5, 7);
  Matrix v = Matrix::identity(600);
  int asked = 0;
  const auto stop = [&] {
    ++asked;
    return true;
  };
  bool interrupted = false;
  try {
    pipeline::jacobi_eigen(a, v, stop);
  } catch (const Interrupted&) {
    interrupted = true;
  }
  CHECK(interrupted);
  CHECK(asked == 1);
  // A check that never stops leaves the result as it is without one.
  Matrix b = sample_correlation(100, 0.5, 8), vb = Matrix::identity(100);
  Matrix c = b, vc = Matrix::identity(100);
  int asked_b = 0;
  const auto go_on = [&] {
    ++asked_b;
    return false;
  };
  CHECK(pipeline::jacobi_eigen(b, vb, go_on) == pipeline::jacobi_eigen(c, vc));
  CHECK(same_bits(b, c));
  CHECK(same_bits(vb, vc));
}

void gather_cases() {
  Matrix m = from_rows(3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  InterruptPoll poll(kNeverInterrupted);
  const std::size_t idx[] = {2, 0};
  const Matrix g = pipeline::gather_columns(m, idx, poll);
  CHECK((g.data == std::vector<double>{3, 1, 0, 6, 4, 0, 9, 7, 0}));
  const std::size_t bad[] = {0, 3};
  CHECK(breaks_invariant([&] { pipeline::gather_columns(m, bad, poll); }));
  const std::size_t many[] = {0, 1, 2, 0};
  CHECK(breaks_invariant([&] { pipeline::gather_columns(m, many, poll); }));
}

int report_sweeps(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", path);
    return 2;
  }
  std::vector<double> values;
  double x = 0.0;
  while (std::fread(&x, sizeof x, 1, f) == 1) values.push_back(x);
  std::fclose(f);
  const auto n = static_cast<std::size_t>(std::llround(std::sqrt(static_cast<double>(values.size()))));
  if (n * n != values.size()) {
    std::fprintf(stderr, "%s does not hold a square matrix\n", path);
    return 2;
  }
  Matrix a(n, n);
  a.data = values;
  Matrix v = Matrix::identity(n);
  const auto t0 = std::chrono::steady_clock::now();
  const unsigned sweeps = pipeline::jacobi_eigen(a, v);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("n=%zu sweeps=%u jacobi_s=%.4f\n", n, sweeps, secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--sweeps") == 0)
    return report_sweeps(argv[2]);
  ordering_cases();
  jacobi_cases();
  interrupt_cases();
  gather_cases();
  return TEST_EXIT_CODE();
}
