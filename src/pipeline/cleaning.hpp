// The pieces of correlation-matrix cleaning (run_cleaning_pipeline in pipeline.hpp puts
// them together). Matrices are row-major; "column" means the second index.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "common/interrupt.hpp"
#include "common/matrix.hpp"

namespace quorvalen::pipeline {

inline constexpr unsigned kJacobiMaxSweeps = 100;
// The sweeps stop once no entry above the diagonal reaches it: as it stands where the
// largest entry exceeds 1/2 (a correlation matrix's is 1), otherwise in units of the
// smallest power of two at or above that entry, so that a matrix on a small scale is
// decomposed as finely as on unit scale (jacobi_tolerance).
inline constexpr double kJacobiTolerance = 1e-15;

// The stopping tolerance for a matrix whose largest entry magnitude is `largest`.
double jacobi_tolerance(double largest);

// Cyclic threshold Jacobi: rotates the square matrix a towards diagonal form in place and
// applies every rotation to the columns of v, so that a_in = v diag(a) v^T up to rounding
// when v is the identity on entry. Rows are visited p = 0 .. n-2, q = p+1 .. n-1; a pair
// is rotated when |a[p][q]| reaches a tenth of the sweep's largest entry above the
// diagonal. Stops when that largest entry is below jacobi_tolerance or after
// kJacobiMaxSweeps sweeps, whichever comes first (no error either way). Only the entries
// above the diagonal and the diagonal choose the rotations; the rotation itself reads
// columns p and q on both sides of the diagonal. Returns the number of sweeps begun,
// the one that found convergence included. The poll is asked as it goes; when its check
// says stop, jacobi_eigen throws Interrupted and leaves a and v in an unspecified state.
unsigned jacobi_eigen(Matrix& a, Matrix& v, InterruptPoll& poll);
// The same with a poll of its own.
unsigned jacobi_eigen(Matrix& a, Matrix& v, InterruptCheck interrupted = kNeverInterrupted);

// A matrix of m's shape, zero-filled, whose column i is column idx[i] of m. More indices
// than columns, or an index that is not a column, is a broken invariant. Polls by rows.
Matrix gather_columns(const Matrix& m, std::span<const std::size_t> idx, InterruptPoll& poll);

// The squared overlap of a cleaned eigenvalue's eigenvector with its population
// eigenvector: with l = xi / sigma2, (1 - c/(l-1)^2) / (1 + c/(l-1)) while the gap
// xi - sigma2 exceeds 1e-12 and the numerator is positive, capped at 0.999999999999999;
// exactly 0 otherwise.
double bbp_cleaned_overlap(double xi, double sigma2, double c);

// noise * I + U diag(weight) U^T over the columns j of v with w[j] > 0, weight = w[j] *
// (xi[j] - noise), where noise is the mean of the xi whose overlap is exactly 0 (the
// smallest xi when there is none). Polls by rows.
Matrix rebuild_covariance(const Matrix& v, std::span<const double> xi, std::span<const double> w,
                          InterruptPoll& poll);

}  // namespace quorvalen::pipeline
