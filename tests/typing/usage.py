"""Checked by mypy against the installed stub (not collected by pytest)."""
from typing import assert_type

import numpy as np
import numpy.typing as npt

import quorvalen as qv

x = np.linspace(0.5, 2.0, 50)
s = qv.stieltjes_transform(x, eta=0.1, method="chebcode", parallel=True)
assert_type(s["real"], npt.NDArray[np.float64] | npt.NDArray[np.float32])
d = qv.stieltjes_transform_with_deriv(x)
assert_type(d["deriv_imag"], npt.NDArray[np.float64])
assert_type(qv.shrink_eigenvalues(x, 0.5, method="auto", parallel=None), npt.NDArray[np.float64])
assert_type(qv.ledoit_wolf_shrinkage(x, 0.5), npt.NDArray[np.float64])
assert_type(qv.direct_precision_shrinkage(x, 0.5)["precision_eigenvalues"], npt.NDArray[np.float64])
det = qv.detect_spikes_bema(x, 0.5, margin=1.2)
assert_type(det["k"], int)
assert_type(det["spike_indices"], npt.NDArray[np.uint64])
assert_type(qv.detect_spikes_tracy_widom(x, 0.5, sigma2="inferred")["bulk_edge"], float)
assert_type(qv.inverse_bbp(4.5, 1.0), float)
assert_type(qv.inverse_bbp([4.5, 5.0], 1.0), npt.NDArray[np.float64])
assert_type(qv.analyze_spikes(x, 0.5)["overlaps"], npt.NDArray[np.float64])
assert_type(qv.estimate_population_eigenvalues(x, 0.5)["bulk_population"], npt.NDArray[np.float64])
r = qv.deconvolve_spiked(x, 0.5, 100, None, 1.0, method="fft5", cutoff=None)
assert_type(r["bulk"]["density"], npt.NDArray[np.float64])
assert_type(qv.clean_correlation_matrix(np.eye(3), 0.5)["sigma2"], float)
assert_type(qv.__version__, str)

# NumPy's own outputs are accepted (floating[Any] from eigvalsh under NumPy 2), and so is `...`
# where the signatures show it; the results stay float64.
lam = np.linalg.eigvalsh(np.eye(3))
assert_type(qv.shrink_eigenvalues(np.sort(lam), 0.5), npt.NDArray[np.float64])
assert_type(qv.clean_correlation_matrix(np.eye(3) / np.float64(2.0), 0.5)["covariance"],
            npt.NDArray[np.float64])
assert_type(qv.stieltjes_transform(lam, ..., "blocked", "f64", ...)["imag"],
            npt.NDArray[np.float64] | npt.NDArray[np.float32])
assert_type(qv.stieltjes_transform_with_deriv(lam, eta=...)["real"], npt.NDArray[np.float64])
assert_type(qv.deconvolve_spiked(lam, 0.5, 100, ..., cutoff=...)["k"], int)
assert_type(qv.detect_spikes_tracy_widom(lam, 0.5, ...)["sigma2"], float)
# what the module refuses at run time and the stub can tell
qv.shrink_eigenvalues(np.arange(3), 0.5)  # type: ignore[arg-type]
z = np.zeros(3, dtype=np.complex128)
qv.shrink_eigenvalues(z, 0.5)  # type: ignore[arg-type]
qv.shrink_eigenvalues([1.0, 2.0], 0.5)  # type: ignore[arg-type]
qv.detect_spikes_bema(lam, ...)  # type: ignore[arg-type]
qv.inverse_bbp(4.5, 1.0, ...)  # type: ignore[call-overload]
