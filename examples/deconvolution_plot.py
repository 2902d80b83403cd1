"""Draw the deconvolved bulk density against the population it came from.

The population covariance is the identity with two spikes. The sample bulk spreads over the
Marchenko-Pastur interval; deconvolve_spiked removes the spikes and inverts the
Marchenko-Pastur map on a grid, and its density concentrates where the population bulk lies.

Needs matplotlib (pip install matplotlib) to draw; saves deconvolution.png (or the path
given as the first argument).
"""
import sys

import numpy as np

import quorvalen as qv

rng = np.random.default_rng(1)
p, n = 800, 4000
c = p / n
population = np.ones(p)
population[:2] = [25.0, 15.0]
X = rng.standard_normal((n, p)) * np.sqrt(population)
eigenvalues = np.linalg.eigvalsh(X.T @ X / n)

result = qv.deconvolve_spiked(eigenvalues, c, n_points=600, eta=0.05)
bulk = result["bulk"]
grid, density = bulk["lambda_grid"], bulk["density"]
print(f"spikes found: {result['k']}, debiased {np.round(result['spikes'], 2)} (truth 25, 15)")
mass = float(np.sum(0.5 * (density[1:] + density[:-1]) * np.diff(grid)))
print(f"bulk density mass on the grid: {mass:.3f}")

try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    print("matplotlib is not installed; nothing drawn")
    sys.exit(0)

fig, ax = plt.subplots(figsize=(8, 4.5))
bulk_values = np.sort(eigenvalues)[: p - result["k"]]
ax.hist(bulk_values, bins=80, density=True, alpha=0.35, label="sample bulk eigenvalues")
ax.plot(grid, density, lw=2, label="deconvolved density (sample axis)")
# the population points paired with each grid point, with the same density weights
ax.plot(bulk["w_re"], density, lw=2, ls="--", label="deconvolved density (population axis)")
ax.axvline(1.0, color="k", lw=0.8, ls=":")
ax.set_xlabel("eigenvalue")
ax.set_ylabel("density")
ax.set_title("quorvalen.deconvolve_spiked: population bulk variance 1 (dotted)")
ax.legend()
out = sys.argv[1] if len(sys.argv) > 1 else "deconvolution.png"
fig.tight_layout()
fig.savefig(out, dpi=120)
print(f"saved {out}")
