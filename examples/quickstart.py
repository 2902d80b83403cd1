"""quorvalen quickstart: an end-to-end analysis of a simulated spiked covariance sample.

A population covariance with a flat bulk (variance 1) and three spikes is sampled n times;
from the sample we detect the spikes, debias them, shrink the spectrum, estimate the
population eigenvalues, deconvolve the bulk and clean the correlation matrix, and compare
each estimate with the truth. Every one of the module's twelve functions is called.
"""
import time

import numpy as np

import quorvalen as qv

rng = np.random.default_rng(0)
p, n = 400, 1000
c = p / n
spikes = np.array([12.0, 6.0, 3.0])
population = np.ones(p)
population[: spikes.size] = spikes

# n observations of a p-dimensional Gaussian with that population covariance
X = rng.standard_normal((n, p)) * np.sqrt(population)
sample_cov = X.T @ X / n
eigenvalues = np.linalg.eigvalsh(sample_cov)  # ascending

print(f"quorvalen {qv.__version__}: p = {p}, n = {n}, c = p/n = {c:.2f}")
print(f"population spikes {spikes}, bulk variance 1")
print(f"largest sample eigenvalues {np.round(eigenvalues[-4:][::-1], 3)}")

# 1. Spike detection: two edge tests.
bema = qv.detect_spikes_bema(eigenvalues, c)
tw = qv.detect_spikes_tracy_widom(eigenvalues, c)
print(f"\nBEMA: k = {bema['k']}, bulk edge {bema['bulk_edge']:.3f}, sigma2 {bema['sigma2']:.3f}")
print(f"Tracy-Widom (5%): k = {tw['k']}, indices into the sorted spectrum {tw['spike_indices']}")

# 2. Debiasing: the inverse BBP map and the eigenvector overlaps.
analysis = qv.analyze_spikes(eigenvalues, c)
print("\nspike   sample   debiased   overlap")
for truth, sample, est, ov in zip(spikes, eigenvalues[::-1], analysis["spikes"], analysis["overlaps"]):
    print(f"{truth:5.1f}  {sample:7.3f}   {est:7.3f}    {ov:.3f}")
top = qv.inverse_bbp(float(eigenvalues[-1]), c, analysis["sigma2"])
print(f"inverse BBP of the largest sample eigenvalue: {top:.3f} (truth {spikes[0]:.1f})")
population_estimate = qv.estimate_population_eigenvalues(eigenvalues, c)
print(f"population estimate: k = {population_estimate['k']}, spikes "
      f"{np.round(population_estimate['spikes'], 3)}, bulk mean "
      f"{population_estimate['bulk_population'].mean():.3f} (truth 1)")

# 3. Non-linear shrinkage of the whole spectrum (trace preserved).
t0 = time.perf_counter()
shrunk = qv.shrink_eigenvalues(eigenvalues, c)
elapsed = time.perf_counter() - t0
bulk = slice(0, p - spikes.size)
print(f"\nRIE shrinkage ({elapsed * 1e3:.2f} ms): bulk spread {np.ptp(eigenvalues[bulk]):.3f} "
      f"-> {np.ptp(shrunk[bulk]):.3f} (truth 0), trace {eigenvalues.sum():.3f} -> {shrunk.sum():.3f}")

raw = qv.ledoit_wolf_shrinkage(eigenvalues, c)
print(f"raw Ledoit-Wolf shrinkage: the same up to one factor, {np.mean(shrunk / raw):.4f} "
      f"(spread {np.ptp(shrunk / raw):.1e})")
precision = qv.direct_precision_shrinkage(eigenvalues, c)["precision_eigenvalues"]
print(f"precision shrinkage: bulk values {precision[bulk].min():.3f} .. {precision[bulk].max():.3f}"
      f" (sample {eigenvalues[bulk].min():.3f} .. {eigenvalues[bulk].max():.3f}, truth 1)")

# 4. The Stieltjes transform itself, exact and by a fast approximate method, and the
#    unnormalised sums with their derivatives.
exact = qv.stieltjes_transform(eigenvalues, method="blocked")
fast = qv.stieltjes_transform(eigenvalues, method="chebcode_fast")
err = np.max(np.abs((fast["real"] - exact["real"]) + 1j * (fast["imag"] - exact["imag"])))
print(f"\nStieltjes transform: chebcode_fast vs exact, max abs difference {err:.1e}")
deriv = qv.stieltjes_transform_with_deriv(eigenvalues)
gap = np.max(np.abs(deriv["imag"] / p - exact["imag"]))
print(f"with derivatives: sums / p vs the transform {gap:.1e}, largest |derivative| "
      f"{np.max(np.hypot(deriv['deriv_real'], deriv['deriv_imag'])):.3e}")

# 5. Bulk deconvolution: the population density of the bulk.
dec = qv.deconvolve_spiked(eigenvalues, c, n_points=400)
grid, density = dec["bulk"]["lambda_grid"], dec["bulk"]["density"]
mass = np.sum(0.5 * (density[1:] + density[:-1]) * np.diff(grid))
mean = np.sum(0.5 * (density[1:] * dec["bulk"]["w_re"][1:] + density[:-1] * dec["bulk"]["w_re"][:-1])
              * np.diff(grid)) / mass
print(f"\ndeconvolution: k = {dec['k']}, spikes {np.round(dec['spikes'], 3)}, "
      f"bulk density mass {mass:.3f}, mean population value {mean:.3f} (truth 1)")

# 6. Cleaning the correlation matrix.
sd = np.sqrt(np.diag(sample_cov))
corr = sample_cov / np.outer(sd, sd)
clean = qv.clean_correlation_matrix(corr, c)
true_corr = np.diag(population) / np.sqrt(np.outer(population, population))
for name, m in (("sample", corr), ("cleaned", clean["covariance"])):
    print(f"{name:>8} correlation: Frobenius distance to the truth {np.linalg.norm(m - true_corr):.3f}")
