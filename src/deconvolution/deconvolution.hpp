// Spiked bulk deconvolution: detect and debias the spikes, remove them, and deconvolve
// the remaining bulk on a grid by the El Karoui inversion.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/cplx.hpp"
#include "stieltjes/stieltjes.hpp"

namespace quorvalen::deconvolution {

using stieltjes::StieltjesConfig;

struct DeconvolutionRequest {
  std::span<const double> eigenvalues;  // validated, input order, possibly empty
  double c;
  std::uint64_t n_points;               // >= 1
  std::optional<double> eta;            // absent: default_eta of the bulk count
  double margin;
  StieltjesConfig config;               // unresolved; the engine resolves it for the bulk
};

struct BulkDeconvolution {
  std::vector<double> lambda_grid;
  std::vector<double> density;
  std::vector<double> w_re;
  std::vector<double> sample_stieltjes_real;
  std::vector<double> sample_stieltjes_imag;
  std::vector<double> population_stieltjes_real;
  std::vector<double> population_stieltjes_imag;
};

struct SpikedDeconvolution {
  std::vector<double> spikes;        // descending
  std::vector<double> spike_sample;  // descending
  BulkDeconvolution bulk;
  std::uint64_t k = 0;
  double bulk_edge = 0.0;
  double sigma2 = 0.0;
};

SpikedDeconvolution deconvolve_spiked_spectrum(const DeconvolutionRequest& request);

std::vector<double> build_bulk_grid(double min, double max, std::uint64_t n_points);

struct ElKarouiPoint {
  double density;
  double w_re;
  double m_re;
  double m_im;
  double pop_re;
  double pop_im;
};
ElKarouiPoint invert_el_karoui(double x, double s_re, double s_im, double r, double eta,
                               double c);

}  // namespace quorvalen::deconvolution
