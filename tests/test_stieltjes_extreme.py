"""Finite input with a positive finite eta gives a finite transform on every road, also
where plain double arithmetic would overflow (tiny or huge eta, values near the ends of
the double range, denominators beyond the double range)."""
import numpy as np
import pytest

import quorvalen as qv
from helpers import METHODS

# Roads whose answer does not depend on a grid resolution: where the sums can be
# represented, they stay close to the exact transform at any scale.
SCALE_FREE = {"naive", "autovec", "blocked", "blocked_autovec", "blocked_tiled", "blocked_windowed",
              "blocked_hybrid", "treecode", "chebcode", "chebcode_fast", "chebcode_xtreme",
              "chebcode_balanced", "auto", "hodlr", "speed_auto", "accuracy_auto"}
TOLERANCE = {"treecode": 1e-4}

CASES = {
    "tiny_eta": (np.linspace(0.0, 1.0, 300), 1e-160),
    "tinier_eta": (np.linspace(0.0, 1.0, 300), 1e-300),
    "huge_eta": (np.linspace(0.0, 1.0, 300), 1e160),
    "wide_values": (np.array([-1.7e308, -1e300, 0.0, 3.0, 1e300, 1.7e308]), 1.0),
    # Every value has terms whose d*d + eta*eta overflows while the sums stay finite; the
    # lost terms carry a good part of each sum. Too many values for the tree roads to sum
    # them one by one in the wide range.
    "lost_terms": (np.append(np.linspace(0.0, 2.0, 600), [1e154, 1.2e154]), 1e154),
}


def exact_long_double(values, eta):
    v = values.astype(np.longdouble)
    d = v[:, None] - v[None, :]
    e = np.longdouble(eta)
    den = d * d + e * e
    return (d / den).sum(axis=1) / v.size, (e / den).sum(axis=1) / v.size


@pytest.mark.parametrize("case", sorted(CASES))
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("parallel", [False, True])
def test_finite_and_close(case, method, parallel):
    values, eta = CASES[case]
    r = qv.stieltjes_transform(values, eta=eta, method=method, parallel=parallel)
    assert np.isfinite(r["real"]).all() and np.isfinite(r["imag"]).all()
    if method not in SCALE_FREE:
        return
    re, im = exact_long_double(values, eta)
    scale = float(np.max(np.hypot(re, im)))
    err = float(np.max(np.hypot(r["real"].astype(np.longdouble) - re, r["imag"].astype(np.longdouble) - im)))
    assert err <= TOLERANCE.get(method, 1e-6) * scale
