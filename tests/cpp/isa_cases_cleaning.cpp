// Agreement cases of correlation-matrix cleaning: the Jacobi rotations (symmetric and
// not), the rebuild of the covariance and the whole pipeline.
#include <cmath>
#include <string>
#include <vector>

#include "common/matrix.hpp"
#include "isa_cases.hpp"
#include "pipeline/cleaning.hpp"
#include "pipeline/pipeline.hpp"

namespace quorvalen::testing {
namespace {

// Reports the matrix's raw storage, so any difference in any entry shows up.
void report_matrix(const std::string& name, const Matrix& m) { report_vector(name, m.data); }

// Entries are uniform in [-1, 1): a spread of 2 shifted down by 1.
Matrix square_from(std::size_t n, std::uint32_t seed, bool symmetric) {
  const std::vector<double> u = random_spectrum(n * n, seed, 2.0);
  Matrix m(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) m(i, j) = u[i * n + j] - 1.0;
  // When symmetric, each entry below the diagonal copies its mirror above it, so the upper
  // triangle decides the matrix.
  if (symmetric)
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < i; ++j) m(i, j) = m(j, i);
  return m;
}

// A correlation matrix: Gram matrix of random rows, scaled to a unit diagonal.
Matrix correlation_from(std::size_t n, std::size_t t, std::uint32_t seed) {
  // Draws n rows of t samples in [0, 1), centred below by subtracting 0.5.
  const std::vector<double> x = random_spectrum(n * t, seed, 1.0);
  Matrix g(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0.0;
      // The sum is spelled out as one add per term, in a fixed order from k = 0 upward.
      for (std::size_t k = 0; k < t; ++k) s = s + (x[i * t + k] - 0.5) * (x[j * t + k] - 0.5);
      g(i, j) = s;
    }
  Matrix r(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) r(i, j) = g(i, j) / std::sqrt(g(i, i) * g(j, j));
  return r;
}

void cleaning_cases() {
  struct Input {
    const char* name;
    Matrix m;
  };
  // The three inputs are a symmetric 70x70, a non-symmetric 25x25 and a 64x64 correlation matrix
  // built from 128 samples per row.
  const Input inputs[] = {{"sym70", square_from(70, 21, true)},
                          {"nonsym25", square_from(25, 22, false)},
                          {"corr64", correlation_from(64, 128, 23)}};
  for (const Input& in : inputs) {
    const std::string name = std::string("jacobi_eigen/") + in.name;
    run_case(name, [&] {
      // jacobi_eigen updates a and v in place, so it works on a copy of the input and on a fresh
      // identity for the eigenvectors.
      Matrix a = in.m;
      Matrix v = Matrix::identity(a.rows);
      pipeline::jacobi_eigen(a, v);
      report_matrix(name + "/a", a);
      report_matrix(name + "/v", v);
    });
  }

  run_case("rebuild_covariance", [] {
    const std::size_t n = 50;
    const Matrix v = square_from(n, 24, false);
    std::vector<double> xi = random_spectrum(n, 25, 3.0);
    std::vector<double> w = random_spectrum(n, 26, 1.0);
    // Zeroes every third weight (indices 0, 3, ..., 48), so zero and non-zero weights are mixed.
    for (std::size_t i = 0; i < n; i += 3) w[i] = 0.0;
    // The poll never asks for a stop, so the rebuild runs to its end.
    InterruptPoll poll(kNeverInterrupted);
    report_matrix("rebuild_covariance", pipeline::rebuild_covariance(v, xi, w, poll));
  });

  run_case("run_cleaning_pipeline", [] {
    // A default config, so the pipeline uses whatever method the config selects by default.
    stieltjes::StieltjesConfig config;
    const pipeline::CleanedCorrelation out =
        pipeline::run_cleaning_pipeline(correlation_from(48, 96, 27), 0.5, config);
    report_matrix("run_cleaning_pipeline/covariance", out.covariance);
    report_matrix("run_cleaning_pipeline/eigenvectors", out.eigenvectors);
    report_vector("run_cleaning_pipeline/eigenvalues", out.eigenvalues);
    report_vector("run_cleaning_pipeline/overlaps", out.overlaps);
  });
}

const CaseGroup cleaning("cleaning", cleaning_cases);

}  // namespace
}  // namespace quorvalen::testing
